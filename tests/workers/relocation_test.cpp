// A relocation of the log store killed part way, its record in a real intent database:
// the next start finishes it or takes it back, no row is left out of view, and nothing
// blocks the next relocation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "logstore/files.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "support/tempdir.h"
#include "workers/maintenance.h"

namespace brx::workers {
namespace {

using namespace std::chrono_literals;

const SysTime kToday = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());

std::unique_ptr<logstore::Store> OpenLogs(const std::string& dir) {
  logstore::Options o;
  o.MinFreeBytes = 0;
  return logstore::Store::Open(dir, o);
}

size_t Rows(const logstore::Store& logs) {
  return logs.Search(logstore::kTraffic, "", kToday - std::chrono::days(10), kToday + std::chrono::days(1), 100000)
      .size();
}

// Ends this process at once when the statement writing logs_dir starts (SQLITE_TRACE_STMT)
// or has finished (SQLITE_TRACE_PROFILE): no destructor, no clean-up runs.
int KillAtLogsDirWrite(unsigned, void*, void* p, void*) {
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  const bool hit = sql && std::strstr(sql, "INSERT") && std::strstr(sql, "'logs_dir'");
  sqlite3_free(sql);
  if (hit) ::raise(SIGKILL);
  return 0;
}

TEST(RelocationKilled, TheNextStartFinishesOrTakesItBack) {
  struct Case {
    const char* name;
    unsigned trace;   // when the kill comes
    bool tookEffect;  // whether logs_dir names the new place afterwards
  } cases[] = {
      {"killed before logs_dir is written", SQLITE_TRACE_STMT, false},
      {"killed once logs_dir is written", SQLITE_TRACE_PROFILE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brx::testing::TempDir tmp;
    const std::string data = tmp.File("data"), db = tmp.File("intent.db");
    const std::string from = data + "/logs", to = tmp.File("disk2/logs");
    constexpr size_t kRows = 300;
    {
      store::Store::Open(db);
      auto logs = OpenLogs(from);
      for (size_t i = 0; i < kRows; ++i)
        logs->WriteTraffic({kToday - std::chrono::days(i % 3) + std::chrono::seconds(i), "DROP", "203.0.113.7", 1,
                            "198.51.100.2", 22, "TCP", "brx-DROP"});
      logs->Close();
    }

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto st = store::Store::Open(db);
      sqlite3_trace_v2(st->DB().Raw().getHandle(), c.trace, KillAtLogsDirWrite, nullptr);
      auto logs = OpenLogs(from);
      try {
        logstore::RelocateLogs(*logs, to, *SettingsJournal(*st));
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);  // the kill never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    auto st = store::Store::Open(db);
    ASSERT_EQ(st->GetMeta("logs_dir").value_or(""), c.tookEffect ? to : "");
    std::vector<std::string> lines;
    const std::string dir = SettledLogStoreDir(*st, data, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(dir, c.tookEffect ? to : from);
    EXPECT_FALSE(st->GetMeta(kLogsRelocationKey));
    ASSERT_EQ(lines.size(), 1u);
    // Every row is where the start looks, and none is left in the other place.
    auto logs = OpenLogs(dir);
    EXPECT_EQ(Rows(*logs), kRows);
    const std::string other = c.tookEffect ? from : to;
    EXPECT_TRUE(logstore::ListLogFiles(other).empty());
    for (const auto& e : std::filesystem::directory_iterator(other))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();

    // The next relocation goes through, to the place the killed one left.
    const size_t files = logstore::ListLogFiles(dir).size();
    EXPECT_EQ(logstore::RelocateLogs(*logs, other, *SettingsJournal(*st)), files);
    EXPECT_EQ(st->GetMeta("logs_dir").value_or(""), other);
    EXPECT_EQ(Rows(*logs), kRows);
  }
}

}  // namespace
}  // namespace brx::workers
