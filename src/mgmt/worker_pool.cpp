#include "mgmt/worker_pool.h"

#include <algorithm>
#include <utility>

namespace brx::mgmt {

WorkerPool::WorkerPool(int workers) {
  const int n = std::max(1, workers);
  // Free from the start, so a job posted before a thread first waits counts it as free.
  idle_ = static_cast<std::size_t>(n);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Job serve, Job refuse) {
  {
    std::lock_guard lk(mu_);
    if (!refusing_ || !refuse || queue_.size() < idle_) {
      queue_.push_back({std::move(serve), std::move(refuse)});
      cv_.notify_one();
      return;
    }
  }
  refuse();
}

void WorkerPool::Refuse() {
  std::deque<Queued> refused;
  {
    std::lock_guard lk(mu_);
    refusing_ = true;
    // The first of the queue are the free workers' next jobs, about to start: they stay.
    std::size_t free = idle_;
    std::deque<Queued> kept;
    for (auto& q : queue_) {
      const bool starts = free > 0;
      if (starts) --free;
      (starts || !q.refuse ? kept : refused).push_back(std::move(q));
    }
    queue_.swap(kept);
  }
  for (auto& q : refused) q.refuse();
}

std::size_t WorkerPool::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

void WorkerPool::Join() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;
    Job serve = std::move(queue_.front().serve);
    queue_.pop_front();
    --idle_;
    ++running_;
    lk.unlock();
    serve();
    serve = nullptr;  // what the job holds goes before the worker waits again
    lk.lock();
    --running_;
    ++idle_;
  }
}

}  // namespace brx::mgmt
