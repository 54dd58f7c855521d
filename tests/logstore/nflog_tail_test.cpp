#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ctx.h"
#include "logstore/nflog.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx::logstore {
namespace {

// tailLines on a thread of its own, collecting the lines it hands over.
class Follower {
 public:
  explicit Follower(std::string path)
      : thread_([this, path = std::move(path)](std::stop_token st) {
          tailLines(Ctx(st), path, [this](std::string_view l) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(l);
          });
          done_ = true;
        }) {}

  // Waits (up to 5 s) until n lines have arrived; returns all of them.
  std::vector<std::string> WaitFor(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        if (lines_.size() >= n) return lines_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  bool Done() const { return done_; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

TEST(TailLines, ReadsOnlyNewCompleteLines) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("nflog-100.log");
  Append(path, "old line\n");
  Follower f(path);
  std::this_thread::sleep_for(100ms);  // let it reach the end first
  Append(path, "one\r\ntw");
  std::this_thread::sleep_for(300ms);
  Append(path, "o\nthree\n");
  EXPECT_EQ(f.WaitFor(3), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(TailLines, StartsOverOnTruncationAndOnANewFile) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("nflog-100.log");
  Append(path, "");
  Follower f(path);
  std::this_thread::sleep_for(100ms);
  Append(path, "a long first line that moves the offset\n");
  ASSERT_EQ(f.WaitFor(1).size(), 1u);
  std::filesystem::resize_file(path, 0);
  std::this_thread::sleep_for(400ms);
  Append(path, "after truncation\n");
  ASSERT_EQ(f.WaitFor(2).size(), 2u);
  EXPECT_EQ(f.WaitFor(2)[1], "after truncation");

  // Rotated away and created anew: the new file is read from its start.
  std::filesystem::rename(path, path + ".1");
  Append(path + ".1", "late line in the old file\n");
  Append(path, "in the new file\n");
  auto lines = f.WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "late line in the old file");
  EXPECT_EQ(lines[3], "in the new file");
}

TEST(TailLines, WaitsForAMissingFileAndStopsOnCancel) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("later.log");
  Follower f(path);
  std::this_thread::sleep_for(700ms);
  Append(path, "written before it was opened\n");  // lies before the start point
  std::this_thread::sleep_for(700ms);
  Append(path, "seen\n");
  EXPECT_EQ(f.WaitFor(1), (std::vector<std::string>{"seen"}));
  auto t0 = std::chrono::steady_clock::now();
  f.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(f.Done());
}

TEST(TailLines, OverlongLinesAreDroppedNotHeld) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("nflog-100.log");
  Append(path, "");
  Follower f(path);
  std::this_thread::sleep_for(100ms);
  Append(path, std::string(200 * 1024, 'z') + "\nshort\n");
  EXPECT_EQ(f.WaitFor(1), (std::vector<std::string>{"short"}));
}

}  // namespace
}  // namespace brx::logstore
