// A lowered or raised priority is the thread's alone and always comes back; neither moves it
// the other way.
#include "common/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace brx {
namespace {

int NiceOfThisThread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

TEST(LowerPriority, LowersOnlyThisThreadAndComesBack) {
  std::thread([] {
    const int own = NiceOfThisThread();
    int other = 0;
    {
      LowerPriority low(own + 3);
      const int during = NiceOfThisThread();
      // Lowered where the thread may raise it back, else left alone.
      EXPECT_TRUE(during == own + 3 || during == own) << during;
      std::thread([&other] { other = NiceOfThisThread(); }).join();
      EXPECT_EQ(other, during) << "a thread started meanwhile inherits it";
      {
        LowerPriority higher(own + 1);  // never raises a lowered one
        EXPECT_EQ(NiceOfThisThread(), during);
      }
      EXPECT_EQ(NiceOfThisThread(), during);
    }
    EXPECT_EQ(NiceOfThisThread(), own);
  }).join();
}

// Whether a thread of this process may take a higher priority, asked on a thread of its own.
bool MayRaise() {
  bool yes = false;
  std::thread([&yes] {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    const int own = NiceOfThisThread();
    yes = ::setpriority(PRIO_PROCESS, tid, own - 1) == 0;
    if (yes) ::setpriority(PRIO_PROCESS, tid, own);
  }).join();
  return yes;
}

TEST(RaisePriority, RaisesOnlyThisThreadWhereAllowedAndComesBack) {
  std::thread([] {
    const int own = NiceOfThisThread();
    {
      RaisePriority high(own - 2);
      const int during = NiceOfThisThread();
      // Raised where the process may (root here), else left alone.
      EXPECT_TRUE(during == own - 2 || during == own) << during;
      if (MayRaise()) {
        EXPECT_EQ(during, own - 2);
      }
      {
        RaisePriority lower(own + 1);  // never lowers
        EXPECT_EQ(NiceOfThisThread(), during);
      }
    }
    EXPECT_EQ(NiceOfThisThread(), own);
  }).join();
}

}  // namespace
}  // namespace brx
