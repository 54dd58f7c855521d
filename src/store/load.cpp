// The whole-intent load: every intent table in one read transaction, read by its
// description, then the run-time members worked out from caches and settings.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/displaytext.h"
#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "store/damage.h"
#include "store/each_row.h"
#include "store/meta.h"
#include "store/store.h"
#include "store/tables.h"

namespace brx::store {

namespace {

constexpr const char* kDefaultUpstream = "127.0.0.1:5353";

// The DNS half reads its settings leniently: a failed read is no value.
std::optional<std::string> MetaValueOrNone(SqlRunner& db, const char* key) {
  try {
    return ReadMeta(db, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One read transaction around the load, so a save that commits meanwhile (from this
// process or another) is seen entirely or not at all. Inside a caller's transaction the
// load simply reads within it.
class ReadTx {
 public:
  explicit ReadTx(SqlRunner& db) : db_(db), own_(!db.InTransaction()) {
    if (own_) db_.ExecScript("BEGIN");
  }
  ~ReadTx() {
    if (own_ && db_.InTransaction()) db_.Raw().tryExec("ROLLBACK");
  }
  void Commit() {
    if (own_) db_.ExecScript("COMMIT");
  }

 private:
  SqlRunner& db_;
  bool own_;
};

// "SELECT <columns> FROM t [WHERE id=1] [ORDER BY ...]"; NULL reads as "" or 0 on the way in.
std::string SelectSQL(const TableDesc& t) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ",";
    sql += t.columns[i].name;
  }
  sql += fmt::format(" FROM {}", t.name);
  if (t.single_row) sql += " WHERE id=1";
  if (!t.order_by.empty()) sql += fmt::format(" ORDER BY {}", t.order_by);
  return sql;
}

// Why a row does not fit the table's record, or "" when it does.
std::string RowProblem(const TableDesc& t, const SqlRow& row) {
  if (row.size() != t.columns.size())
    return fmt::format("sql: expected {} columns, got {}", t.columns.size(), row.size());
  return "";
}

bool IsPortColumn(const ColumnDesc& c) {
  return c.type == ColumnType::Int && (c.name == "port" || c.name.ends_with("_port"));
}

std::string ValueText(const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return Quote(std::get<std::string>(v));
}

// Which row a value is in, by the table's key: "row id 7", "row iface \"lan\"", or the
// row's place for a table keyed by several columns.
std::string RowName(const TableDesc& t, const SqlRow& row, size_t place) {
  if (!t.key.empty())
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i].name == t.key) return fmt::format("row {} {}", t.key, ValueText(row[i]));
  return fmt::format("row {}", place);
}

// Why a value cannot be what its column holds, or "" when every value can: text in a
// number, NULL where a value must be, a value outside the column's choices, a port out of
// range. Such a value is damage (a flipped bit, a hand edit), never a state of the box.
std::string ValueProblem(const TableDesc& t, const SqlRow& row, size_t place) {
  for (size_t i = 0; i < row.size(); ++i) {
    const ColumnDesc& c = t.columns[i];
    const SqlValue& v = row[i];
    std::string why;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      if (c.not_null) why = "NULL where the column must hold a value";
    } else if (c.type != ColumnType::Text && !std::holds_alternative<int64_t>(v)) {
      why = "is not a whole number";
    } else if (IsPortColumn(c) && (AsInt(v) < 0 || AsInt(v) > 65535)) {
      why = "is not a port (0-65535)";
    } else if (!c.choices.empty() && !(c.Nullable() && AsText(v).empty()) &&
               std::find(c.choices.begin(), c.choices.end(), AsText(v)) == c.choices.end()) {
      why = "is not one of the column's choices";
    }
    if (why.empty()) continue;
    const std::string shown = why.starts_with("NULL") ? why : ValueText(v) + " " + why;
    return fmt::format("{}.{} in {}: {}", t.name, c.name, RowName(t, row, place), shown);
  }
  return "";
}

// Why the row cannot be read, or "" when it can.
std::string RowWhy(const TableDesc& t, const SqlRow& row, size_t place) {
  std::string problem = RowProblem(t, row);
  return problem.empty() ? ValueProblem(t, row, place) : problem;
}

// The rows of the lenient tables the last full read passed over, by table; a table read
// again replaces its list. Said once at warning when a table's list changes.
struct PassedOver {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> rows;
};
PassedOver& passedOver() {
  static PassedOver p;
  return p;
}
void notePassedOver(const TableDesc& t, std::vector<std::string> rows) {
  auto& p = passedOver();
  std::lock_guard lk(p.mu);
  auto& now = p.rows[std::string(t.name)];
  if (now == rows) return;
  for (const auto& r : rows)
    if (std::find(now.begin(), now.end(), r) == now.end())
      ProcessLog("store: a row that cannot be read is left out of the configuration (kept as stored): " + r,
                 "warning");
  now = std::move(rows);
}

// Whether the row is to be read: true when it fits; false when it does not and the table
// is lenient (the row is passed over, its problem added to skipped). Otherwise throws, a
// bad value as damage.
bool RowFits(const TableDesc& t, const SqlRow& row, size_t place, std::vector<std::string>* skipped = nullptr) {
  std::string problem = RowProblem(t, row);
  const bool ofAValue = problem.empty();
  if (ofAValue) problem = ValueProblem(t, row, place);
  if (problem.empty()) return true;
  if (t.lenient_load) {
    if (skipped) skipped->push_back(std::move(problem));
    return false;
  }
  if (ofAValue) throw DamagedError(problem);
  throw Error(problem);
}

void Fill(const TableDesc& t, const SqlRow& row, void* record) {
  for (size_t i = 0; i < row.size(); ++i) t.columns[i].set(record, row[i]);
}

// A failed query or a row that does not fit fails the load, for lists and single rows
// alike: a settings row read as zeros would render a box without its protections, so
// nothing is applied from a half-read intent. A missing single row leaves its record as it
// is; tables marked lenient keep what they can read.
void ReadTable(SqlRunner& db, const TableDesc& t, Intent& in) {
  const bool lenient = t.lenient_load;
  // Row by row into the records: a list of every row beside them would double a large table.
  try {
    size_t place = 0;
    std::vector<std::string> skipped;
    EachRow(db, SelectSQL(t), {}, [&](const SqlRow& row) {
      if (RowFits(t, row, ++place, &skipped)) Fill(t, row, t.intent.add(in));
    });
    if (lenient) notePassedOver(t, std::move(skipped));
  } catch (const std::exception&) {
    if (!lenient) throw;
    // A query that broke off part-way keeps nothing of it, as one that never ran.
    if (!t.single_row && t.intent.clear) t.intent.clear(in);
  }
}

// Each row of a table read into one scratch record in turn, with the load's checks: a row
// that does not fit fails, or is passed over in a lenient table.
void EachRecordOf(SqlRunner& db, const TableDesc& t, const std::function<void(const void*)>& fn) {
  Intent scratch;
  size_t place = 0;
  EachRow(db, SelectSQL(t), {}, [&](const SqlRow& row) {
    if (!RowFits(t, row, ++place)) return;
    t.intent.clear(scratch);
    void* record = t.intent.add(scratch);
    Fill(t, row, record);
    fn(record);
  });
}

const TableDesc& RuleTable() {
  static const TableDesc* t = FindTable("dns_rule");
  return *t;
}

void LoadDNSRunTime(SqlRunner& db, Intent& in) {
  auto upstream = MetaValueOrNone(db, "dns_upstream_url");
  in.DNSConfig.UpstreamURL = (upstream && !TrimSpace(*upstream).empty()) ? *upstream : kDefaultUpstream;
  if (auto hybrid = MetaValueOrNone(db, "dns_hybrid_blocks")) {
    std::string_view rest = *hybrid;
    while (true) {
      auto nl = rest.find('\n');
      auto piece = TrimSpace(rest.substr(0, nl));
      if (!piece.empty()) in.HybridBlocks.emplace_back(piece);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  int64_t enabled_out_feeds = 0;
  try {
    if (auto row = db.QueryRow(
            "SELECT COUNT(*) FROM threat_ip_feed WHERE enabled=1 AND direction IN ('outbound','both')"))
      enabled_out_feeds = AsInt((*row)[0]);
  } catch (const std::exception&) {
  }

  std::set<std::string, std::less<>> seen;
  auto take = [&](std::string_view raw) {
    auto c = TrimSpace(raw);
    if (c.empty() || c.find(':') != std::string_view::npos || seen.count(c)) return;
    seen.emplace(c);
    in.ThreatOutCIDRs.emplace_back(c);
  };
  try {
    for (const auto& row :
         db.Query("SELECT c.cidr FROM threat_ip_cidr c JOIN threat_ip_feed f ON f.id=c.feed_id "
                  "WHERE f.enabled=1 AND f.direction IN ('outbound','both')")) {
      take(AsText(row[0]));
    }
  } catch (const std::exception&) {
  }
  int64_t block_rules = 0;
  for (const auto& r : in.ThreatIPRules) {
    if (r.Enabled != 1) continue;
    if (r.Kind == "block" && (r.Direction == "outbound" || r.Direction == "both")) {
      ++block_rules;
      take(r.CIDR);
    }
  }
  in.ThreatEnabled = enabled_out_feeds > 0 || block_rules > 0;
}

void LoadRunTime(SqlRunner& db, Intent& in) {
  for (const auto& row : db.Query("SELECT g.cidr FROM geoip_cidr g JOIN geoip_country c ON c.cc=g.cc "
                                  "WHERE c.enabled=1 ORDER BY g.cidr"))
    in.GeoipCIDRs.push_back(AsText(row[0]));
  // A missing flag takes its default; one that cannot be read fails the load like a row.
  in.BlockPageEnabled = ReadMeta(db, "block_page_enabled") == std::optional<std::string>("1");
  in.SSHPasswordLogin = ReadMeta(db, "ssh_password_login") != std::optional<std::string>("0");
  auto open = db.QueryRow("SELECT COUNT(*) > 0 FROM vpn_pairing WHERE state='open' AND expires_utc > ?", {nowUTC()});
  in.PairingWindowOpen = open && AsInt((*open)[0]) != 0;
  LoadDNSRunTime(db, in);
}

}  // namespace

Intent Store::LoadIntent(const Ctx& ctx, IntentRules rules) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
  auto db = DB();
  ReadTx rtx(db);
  Intent in = loadIn(db, rules);
  rtx.Commit();
  return in;
}

Intent Store::loadIn(SqlRunner& db, IntentRules rules) {
  Intent in;
  const TableDesc* skipped = rules == IntentRules::LeftOut ? &RuleTable() : nullptr;
  for (const auto& t : AllTables())
    if (t.InIntent() && &t != skipped) ReadTable(db, t, in);
  in.DNSRulesLeftOut = skipped != nullptr;
  if (in.Geoip.ID == 0) in.Geoip = GeoipConfig{1, 0, "allow", "inbound"};
  LoadRunTime(db, in);
  return in;
}

IntentForApply Store::LoadIntentForApply(const Ctx& ctx) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
  auto db = DB();
  ReadTx rtx(db);
  IntentForApply out{loadIn(db, IntentRules::LeftOut), {}};
  out.json = IntentJSONText(out.in, &RuleTable(), [&](const std::function<void(const void*)>& each) {
    EachRecordOf(db, RuleTable(), each);
  });
  rtx.Commit();
  return out;
}

std::vector<std::string> PassedOverRows() {
  auto& p = passedOver();
  std::lock_guard lk(p.mu);
  std::vector<std::string> out;
  for (const auto& [table, rows] : p.rows) out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

std::vector<SqlRow> UnreadableRows(SqlRunner& db, const TableDesc& t) {
  std::vector<SqlRow> out;
  size_t place = 0;
  EachRow(db, SelectSQL(t), {}, [&](const SqlRow& row) {
    if (!RowWhy(t, row, ++place).empty()) out.push_back(row);
  });
  return out;
}

void EachDNSRuleRecord(SqlRunner& db, const std::function<void(const DNSRule&)>& fn) {
  EachRecordOf(db, RuleTable(), [&](const void* record) { fn(*static_cast<const DNSRule*>(record)); });
}

}  // namespace brx::store
