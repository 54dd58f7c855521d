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

// tailLines on a thread of its own, for the cancellation test.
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

  size_t Lines() {
    std::lock_guard lk(mu_);
    return lines_.size();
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

// A LineFollower driven from the test's own thread in short windows: what it hands over
// depends only on the file, never on how fast the machine is.
class Synced {
 public:
  explicit Synced(std::string path) : f_(std::move(path)) {}

  // One short window of following.
  void Step() {
    f_.Follow(Ctx().WithTimeout(50ms), [this](std::string_view l) { lines_.emplace_back(l); });
  }
  // Follows until n lines have arrived (or a generous deadline passed); returns them all.
  const std::vector<std::string>& Until(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         lines_.size() < n && std::chrono::steady_clock::now() < until;)
      Step();
    return lines_;
  }

 private:
  LineFollower f_;
  std::vector<std::string> lines_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// A follower that has opened an empty nflog-100.log in a temporary directory.
struct OnEmptyFile {
  brx::testing::TempDir tmp;
  std::string path = tmp.File("nflog-100.log");
  Synced f{path};
  OnEmptyFile() {
    Append(path, "");
    f.Step();
  }
};

TEST(TailLines, ReadsOnlyNewCompleteLines) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("nflog-100.log");
  Append(path, "old line\n");
  Synced f(path);
  f.Step();  // opened at the end: the old line lies before the start point
  Append(path, "one\r\ntw");
  f.Step();  // the half line is held back
  Append(path, "o\nthree\n");
  EXPECT_EQ(f.Until(3), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(TailLines, StartsOverOnTruncationAndOnANewFile) {
  OnEmptyFile t;
  const std::string& path = t.path;
  Synced& f = t.f;
  Append(path, "a long first line that moves the offset\n");
  ASSERT_EQ(f.Until(1).size(), 1u);
  std::filesystem::resize_file(path, 0);
  f.Step();
  Append(path, "after truncation\n");
  ASSERT_EQ(f.Until(2).size(), 2u);
  EXPECT_EQ(f.Until(2)[1], "after truncation");

  // Rotated away and created anew: the new file is read from its start.
  std::filesystem::rename(path, path + ".1");
  Append(path + ".1", "late line in the old file\n");
  Append(path, "in the new file\n");
  auto lines = f.Until(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "late line in the old file");
  EXPECT_EQ(lines[3], "in the new file");
}

TEST(TailLines, WaitsForAMissingFileAndStopsOnCancel) {
  brx::testing::TempDir tmp;
  const std::string path = tmp.File("later.log");
  Synced f(path);
  f.Step();  // nothing to open yet
  Append(path, "written before it was opened\n");  // lies before the start point
  f.Step();
  Append(path, "seen\n");
  EXPECT_EQ(f.Until(1), (std::vector<std::string>{"seen"}));

  Follower bg(path);
  bg.Stop();
  EXPECT_TRUE(bg.Done()) << "a cancelled follower returns";
  EXPECT_EQ(bg.Lines(), 0u);
}

TEST(TailLines, OverlongLinesAreDroppedNotHeld) {
  OnEmptyFile t;
  const std::string& path = t.path;
  Synced& f = t.f;
  Append(path, std::string(200 * 1024, 'z') + "\nshort\n");
  EXPECT_EQ(f.Until(1), (std::vector<std::string>{"short"}));
}

TEST(TailLines, AFollowerGoesOnWhereItStopped) {
  OnEmptyFile t;
  const std::string& path = t.path;
  Synced& f = t.f;
  Append(path, "first\n");
  ASSERT_EQ(f.Until(1).size(), 1u);
  // Written while nobody follows (the ingestion is trying netlink): not lost.
  Append(path, "between\n");
  EXPECT_EQ(f.Until(2), (std::vector<std::string>{"first", "between"}));
}

}  // namespace
}  // namespace brx::logstore
