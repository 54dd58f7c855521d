/*
 * Reads the DNS rules of one kind and client, either a page at a time or in pattern order behind a
 * cursor, and imports new patterns inside a caller's transaction. DNSRuleImport fills a temporary
 * table with the lowered patterns that the kind and client already have. Add then inserts a
 * pattern only when its lowered form is new there. The Tx must outlive the import, since its
 * destructor drops the table through it.
 */
#include "store/dnsrules.h"

#include <string_view>

namespace brx::store {

namespace {

// instr of an empty search is 1: every row of the kind and client.
constexpr std::string_view kPageWhere =
    " FROM dns_rule WHERE kind=? AND COALESCE(client_id,0)=? AND instr(lower(pattern),?)>0";

}  // namespace

DNSRulePage DNSRulesPage(Store& st, const std::string& kind, int64_t client, const std::string& search,
                         int64_t page, int64_t size) {
  DNSRulePage out;
  auto db = st.DB();
  // Total counts every match while the rows hold one page. The pattern is lowered but the search
  // is not, so only lowercase search text matches.
  if (auto n = db.QueryRow("SELECT COUNT(*)" + std::string(kPageWhere), {kind, client, search}))
    out.Total = AsInt((*n)[0]);
  const auto rows = db.Query(
      "SELECT id,kind,match_type,pattern,COALESCE(client_id,0),enabled,COALESCE(note,''),created_utc,hits" +
          std::string(kPageWhere) + " ORDER BY id DESC LIMIT ? OFFSET ?",
      {kind, client, search, size, (page - 1) * size});
  out.Rows.reserve(rows.size());
  for (const auto& r : rows)
    out.Rows.push_back({AsInt(r.at(0)), AsText(r.at(1)), AsText(r.at(2)), AsText(r.at(3)), AsInt(r.at(4)),
                        AsInt(r.at(5)), AsText(r.at(6)), AsText(r.at(7)), AsInt(r.at(8))});
  return out;
}

int64_t DNSRulePatternsAfter(Store& st, const std::string& kind, int64_t client, DNSRulePatternCursor& cursor,
                             int64_t limit, const std::function<void(const std::string&)>& fn) {
  auto db = st.DB();
  // The row-value comparison resumes after the last pattern and id seen, so equal patterns are
  // neither skipped nor repeated. With limit 2 over (a,1), (a,5), (b,2), the first call yields the
  // two a rows and the second resumes at (b,2).
  SQLite::Statement q(db.Raw(), cursor.started ? "SELECT pattern,id FROM dns_rule WHERE kind=? AND COALESCE(client_id,0)=? "
                                                 "AND (pattern,id)>(?,?) ORDER BY pattern,id LIMIT ?"
                                               : "SELECT pattern,id FROM dns_rule WHERE kind=? AND COALESCE(client_id,0)=? "
                                                 "ORDER BY pattern,id LIMIT ?");
  int k = 1;
  q.bind(k++, kind);
  q.bind(k++, client);
  if (cursor.started) {
    q.bind(k++, cursor.pattern);
    q.bind(k++, cursor.id);
  }
  // limit is the last placeholder, the third or the fifth depending on whether the cursor was
  // bound.
  q.bind(k, limit);
  int64_t n = 0;
  while (q.executeStep()) {
    cursor.started = true;
    cursor.pattern = q.getColumn(0).getString();
    cursor.id = q.getColumn(1).getInt64();
    fn(cursor.pattern);
    ++n;
  }
  return n;
}

DNSRuleImport::DNSRuleImport(Tx& tx, const std::string& kind, const std::string& matchType, int64_t client,
                             const std::string& createdUTC)
    : tx_(tx) {
  tx.Exec("DROP TABLE IF EXISTS temp.rule_import_seen");
  tx.Exec("CREATE TEMP TABLE rule_import_seen(p TEXT PRIMARY KEY) WITHOUT ROWID");
  // lower() makes the seen set case-blind: Example.com and example.com count as one pattern.
  seen_.emplace(tx.Raw(), "INSERT OR IGNORE INTO temp.rule_import_seen(p) VALUES(lower(?))");
  {
    SQLite::Statement existing(tx.Raw(), "SELECT pattern FROM dns_rule WHERE kind=? AND COALESCE(client_id,0)=?");
    existing.bind(1, kind);
    existing.bind(2, client);
    while (existing.executeStep()) {
      seen_->bind(1, existing.getColumn(0).getText());
      seen_->exec();
      seen_->reset();
    }
  }
  insert_.emplace(tx.Raw(),
                  "INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,hits,created_utc) VALUES(?,?,?,?,1,0,?)");
  insert_->bind(1, kind);
  insert_->bind(2, matchType);
  if (client > 0) insert_->bind(4, client);
  else insert_->bind(4);
  insert_->bind(5, createdUTC);
}

DNSRuleImport::~DNSRuleImport() {
  // A statement still prepared on the table would keep it from being dropped.
  seen_.reset();
  insert_.reset();
  try {
    tx_.Exec("DROP TABLE IF EXISTS temp.rule_import_seen");
  } catch (const std::exception&) {
    // Rolled back with the import's transaction, or dropped by the next import.
  }
}

std::optional<int64_t> DNSRuleImport::Add(const std::string& pattern) {
  seen_->bind(1, pattern);
  // exec gives the number of rows changed: 0 when INSERT OR IGNORE met the lowered pattern
  // already, and then nothing is inserted.
  const int fresh = seen_->exec();
  seen_->reset();
  if (fresh == 0) return std::nullopt;
  insert_->bind(3, pattern);
  insert_->exec();
  insert_->reset();
  // Returns the new rule's id; the pattern is stored as given, not lowered.
  return tx_.LastInsertRowID();
}

}  // namespace brx::store
