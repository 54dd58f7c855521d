// The operator's DNS allow and block rules (dns_rule) as the rule endpoints read and write
// them: one page of a kind and client with a search, the patterns for an export, and the
// steps of a bulk import inside its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/store.h"

namespace brx::store {

struct DNSRuleRow {
  int64_t ID = 0;
  std::string Kind, MatchType, Pattern;
  int64_t ClientID = 0;  // 0: a global rule
  int64_t Enabled = 0;
  std::string Note, CreatedUTC;
  int64_t Hits = 0;
};

struct DNSRulePage {
  int64_t Total = 0;  // every row that matches, over all pages
  std::vector<DNSRuleRow> Rows;
};

// The rules of kind for client (0: the global ones) whose lower-cased pattern contains
// search (every one when it is empty), newest first: the page of size rows that starts at
// (page - 1) * size, with the count of all of them. Only that page is ever read.
DNSRulePage DNSRulesPage(Store& st, const std::string& kind, int64_t client, const std::string& search,
                         int64_t page, int64_t size);

// Where a walk of the patterns in byte order stands: after the row with this pattern and id
// (rows with the same pattern go by id, so equal patterns are neither lost nor repeated).
struct DNSRulePatternCursor {
  bool started = false;
  std::string pattern;
  int64_t id = 0;
};
// The next patterns of kind for client in byte order after the cursor, at most limit, each handed to fn;
// the cursor moves past them. Returns how many there were: fewer than limit at the end.
int64_t DNSRulePatternsAfter(Store& st, const std::string& kind, int64_t client, DNSRulePatternCursor& cursor,
                             int64_t limit, const std::function<void(const std::string&)>& fn);

// One bulk import of rules of one kind, match type and client inside the caller's
// transaction. The lower-cased patterns it has met, the stored ones of its kind and client
// first, are kept in a temporary table of that transaction, so a list of any length is
// checked in the database's pages and not in the process's memory (SQLite's lower() folds
// ASCII only, as the patterns are compared everywhere else).
class DNSRuleImport {
 public:
  DNSRuleImport(Tx& tx, const std::string& kind, const std::string& matchType, int64_t client,
                const std::string& createdUTC);
  ~DNSRuleImport();
  DNSRuleImport(const DNSRuleImport&) = delete;
  DNSRuleImport& operator=(const DNSRuleImport&) = delete;

  // Stores pattern unless it was stored or added before in any ASCII case: the new row's
  // id, or nullopt when it was there already.
  std::optional<int64_t> Add(const std::string& pattern);

 private:
  Tx& tx_;
  std::optional<SQLite::Statement> seen_;
  std::optional<SQLite::Statement> insert_;
};

}  // namespace brx::store
