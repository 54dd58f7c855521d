// A lowered priority is the thread's alone and always comes back; it never raises one.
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

}  // namespace
}  // namespace brx
