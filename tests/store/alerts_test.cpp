// The alert, audit and integration reads and writes against a real database file.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "store/alerts.h"
#include "store/audit.h"
#include "store/integration.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, AlertRulesAndTargetsReadInTheirOrderAndFilterTheEnabled) {
  // The seed holds five rules, which the test expects read back in event-name order; this turns
  // two of them on.
  Exec("UPDATE alert_rule SET enabled=1 WHERE event IN ('wan_down','disk_high')");
  // Ids are inserted out of order with mixed flags, so the reads below show both the id ordering
  // and the enabled filter.
  Exec(
      "INSERT INTO alert_target(id,kind,address,enabled) VALUES(7,'email','b@example.com',1),"
      "(3,'webhook','https://h.example/x',0),(5,'webhook','https://h.example/y',1)");

  const auto rules = AlertRules(*st);
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules.front(), (AlertRule{"autoblock_spike", 0}));
  EXPECT_EQ(rules[2], (AlertRule{"disk_high", 1}));
  EXPECT_EQ(rules.back(), (AlertRule{"wan_down", 1}));
  auto events = EnabledAlertEvents(*st);
  // The events are sorted before comparing, so the test fixes no order for EnabledAlertEvents.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"disk_high", "wan_down"}));

  EXPECT_EQ(AlertTargets(*st), (std::vector<AlertTarget>{{3, "webhook", "https://h.example/x", 0},
                                                         {5, "webhook", "https://h.example/y", 1},
                                                         {7, "email", "b@example.com", 1}}));
  // The filtered list keeps id order: 5, then 7.
  const auto enabled = EnabledAlertTargets(*st);
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].Address, "https://h.example/y");
  EXPECT_EQ(enabled[1].Kind, "email");
}

TEST_F(StoreTest, AlertSwitchBoardAddsSwitchesAndDeletesTargets) {
  auto conn = st->DB();
  // AddAlertTarget returns the new row id; two inserts in a row give consecutive ids.
  const int64_t a = AddAlertTarget(conn, "webhook", "https://h.example/a", 1);
  const int64_t b = AddAlertTarget(conn, "email", "ops@example.com", 0);
  EXPECT_EQ(b, a + 1);
  // All four switches run inside one transaction given by WithTx.
  st->WithTx(Ctx(), [&](Tx& tx) {
    SetAlertRuleEnabled(tx, "wan_down", 1);
    // An unknown event name raises no error and leaves no enabled rule behind.
    SetAlertRuleEnabled(tx, "no_such_event", 1);
    SetAlertTargetEnabled(tx, a, 0);
    SetAlertTargetEnabled(tx, b, 1);
  });
  EXPECT_EQ(EnabledAlertEvents(*st), (std::vector<std::string>{"wan_down"}));
  EXPECT_EQ(AlertTargets(*st),
            (std::vector<AlertTarget>{{a, "webhook", "https://h.example/a", 0}, {b, "email", "ops@example.com", 1}}));
  // The id arrives as path text.
  DeleteAlertTarget(conn, std::to_string(a) + " OR 1=1");
  // Text that is not a bare number deletes nothing, not even row a.
  EXPECT_EQ(AlertTargets(*st).size(), 2u);
  // The plain decimal id deletes exactly that row.
  DeleteAlertTarget(conn, std::to_string(a));
  ASSERT_EQ(AlertTargets(*st).size(), 1u);
  EXPECT_EQ(AlertTargets(*st)[0].ID, b);
}

TEST_F(StoreTest, AlertEventsRecordAndReadNewestFirstWithTheLastFiringPerEvent) {
  // Three events are recorded in time order, so their ids grow with each insert.
  RecordAlertEvent(*st, {.TsUTC = "2026-03-01T10:00:00Z",
                         .Event = "wan_down",
                         .Detail = "{}",
                         .Target = "email a@b.c",
                         .Status = "delivered"});
  RecordAlertEvent(*st, {.TsUTC = "2026-03-01T11:00:00Z",
                         .Event = "disk_high",
                         .Detail = "{\"pct\":95}",
                         .Target = "(no targets configured)",
                         .Status = "no-targets"});
  RecordAlertEvent(*st, {.TsUTC = "2026-03-01T12:00:00Z",
                         .Event = "wan_down",
                         .Detail = "{}",
                         .Target = "webhook x",
                         .Status = "failed"});

  // The limit caps the row count and the newest comes first, so 2 yields the third and the second
  // records.
  const auto two = AlertHistory(*st, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].TsUTC, "2026-03-01T12:00:00Z");
  EXPECT_EQ(two[0].Status, "failed");
  EXPECT_EQ(two[1].Detail, "{\"pct\":95}");
  // Newest first holds for ids as well as timestamps.
  EXPECT_GT(two[0].ID, two[1].ID);
  // A limit above the row count returns every row.
  EXPECT_EQ(AlertHistory(*st, 200).size(), 3u);

  // Only the latest timestamp per event is kept, so wan_down maps to its second firing, not its
  // first.
  EXPECT_EQ(LastFiredByEvent(*st), (std::map<std::string, std::string>{{"disk_high", "2026-03-01T11:00:00Z"},
                                                                       {"wan_down", "2026-03-01T12:00:00Z"}}));
}

TEST_F(StoreTest, AuditTrailAnswersItsReadersAndTrimsByAge) {
  // An empty audit log reports 0 as its last id.
  EXPECT_EQ(LastAuditID(*st), 0);
  struct Row {
    const char* ts;
    const char* action;
  } rows[] = {{"2026-01-01T00:00:00Z", "auth.login_failed"},
              {"2026-02-01T00:00:00Z", "auth.login"},
              {"2026-02-01T00:05:00Z", "auth.login_failed"},
              {"2026-02-01T00:06:00Z", "auth.login_failed"}};
  for (const auto& r : rows)
    Exec("INSERT INTO audit_log(ts_utc,username,action,detail,src_ip) VALUES(?,'ops',?,'{}','192.0.2.9')",
         {std::string(r.ts), std::string(r.action)});

  // The four inserts take ids 1 to 4.
  EXPECT_EQ(LastAuditID(*st), 4);
  // Returns up to two rows with ids above 1, lowest id first: ids 2 and 3.
  const auto after = AuditEntriesAfter(*st, 1, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].ID, 2);
  EXPECT_EQ(after[0].Action, "auth.login");
  EXPECT_EQ(after[1].Username, "ops");
  EXPECT_EQ(after[1].SrcIP, "192.0.2.9");

  // Only auth.login_failed rows count; the row stamped exactly at the cutoff is left out, leaving
  // the one after it.
  EXPECT_EQ(CountFailedLoginsSince(*st, "2026-02-01T00:05:00Z"), 1) << "later than, not at";
  // From before the first row, all three failed logins count and the successful login does not.
  EXPECT_EQ(CountFailedLoginsSince(*st, "2025-12-31T00:00:00Z"), 3);

  // Removes only rows stamped before the cutoff; the cutoff equals the second row's stamp, so one
  // row goes and the lowest id left is 2.
  EXPECT_EQ(TrimAuditBefore(*st, "2026-02-01T00:00:00Z"), 1);
  EXPECT_EQ(Int("SELECT MIN(id) FROM audit_log"), 2);
}

TEST_F(StoreTest, AuditRowsAreRecordedAndReadNewestFirstWithAbsentFieldsEmpty) {
  // One row recorded from named fields; the raw insert after it stores SQL NULL detail and address
  // to show how absent values read back.
  RecordAudit(Ctx(), *st,
              {.Username = "ops",
               .Action = "auth.login",
               .SrcIP = "192.0.2.9",
               .TsUTC = "2026-02-01T00:00:00Z",
               .Detail = "{\"role\":\"admin\"}"});
  Exec(
      "INSERT INTO audit_log(ts_utc,username,action,detail,src_ip) VALUES('2026-02-01T00:01:00Z','ops','x',NULL,NULL)");
  // The detail here is the literal text null, which reads back as that text, unlike the SQL NULL
  // in the row before.
  RecordAudit(Ctx(), *st,
              {.Username = "view",
               .Action = "auth.login_failed",
               .SrcIP = "",
               .TsUTC = "2026-02-01T00:02:00Z",
               .Detail = "null"});

  // Rows come back by descending id, so the last one recorded comes first.
  const auto rows = NewestAuditEntries(*st, 500);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, 3);
  EXPECT_EQ(rows[0].Username, "view");
  EXPECT_EQ(rows[0].Detail, "null");
  EXPECT_EQ(rows[1].Detail, "") << "NULL detail";
  EXPECT_EQ(rows[1].SrcIP, "") << "NULL address";
  EXPECT_EQ(rows[2].TsUTC, "2026-02-01T00:00:00Z");
  EXPECT_EQ(rows[2].Action, "auth.login");
  EXPECT_EQ(rows[2].Detail, "{\"role\":\"admin\"}");
  EXPECT_EQ(rows[2].SrcIP, "192.0.2.9");
  // A limit of 1 returns only the newest row, id 3.
  EXPECT_EQ(NewestAuditEntries(*st, 1).size(), 1u);
  EXPECT_EQ(NewestAuditEntries(*st, 1)[0].ID, 3);
}

TEST_F(StoreTest, IntegrationSettingsReadTheSyslogTargetAndTheExport) {
  // The seed already holds a config row, so the read returns a value before any update.
  EXPECT_EQ(SyslogTarget(*st)->SyslogHost, "") << "the seeded row has no host";
  Exec(
      "UPDATE integration_config SET syslog_enabled=1, syslog_host='log.example', syslog_port=1514, "
      "export_enabled=1, export_path='/srv/export', export_keep=4 WHERE id=1");
  const auto sys = SyslogTarget(*st);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->SyslogEnabled, 1);
  EXPECT_EQ(sys->SyslogHost, "log.example");
  EXPECT_EQ(sys->SyslogPort, 1514);
  const auto exp = ExportSettings(*st);
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->ExportEnabled, 1);
  EXPECT_EQ(exp->ExportPath, "/srv/export");
  EXPECT_EQ(exp->ExportKeep, 4);

  // With no config row, both reads return nothing rather than defaults.
  Exec("DELETE FROM integration_config");
  EXPECT_FALSE(SyslogTarget(*st));
  EXPECT_FALSE(ExportSettings(*st));
}

}  // namespace
}  // namespace brx::store::testing
