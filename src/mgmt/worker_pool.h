// The worker threads of one kind of request (quick reads, changes): a fixed set of threads
// taking jobs in arrival order. At the stop a request must be answered or refused before any
// of its work starts, never left waiting for a worker the grace may not free: from Refuse()
// on, every job still queued and every later one that finds no worker free is refused at
// once instead of run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brx::mgmt {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(int workers);
  ~WorkerPool();  // Join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs serve on a worker. Once refusing, refuse runs instead, on the caller's thread, when
  // no worker is free for it. Without refuse the job is never refused (the rest of a reply
  // already begun).
  void Post(Job serve, Job refuse = nullptr);
  // Refuses what is queued beyond the free workers' next jobs (each refuse runs on the
  // calling thread) and what comes later while every worker is busy.
  void Refuse();
  // Jobs a worker is running now.
  std::size_t Running();
  // Waits for what the workers run and what is queued, then ends them. Safe to call twice.
  void Join();

 private:
  struct Queued {
    Job serve, refuse;
  };
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t idle_ = 0;     // workers waiting for a job
  std::size_t running_ = 0;  // workers running one
  bool refusing_ = false;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brx::mgmt
