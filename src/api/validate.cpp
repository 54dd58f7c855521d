/*
 * Validates rows for the table engine and turns database and apply errors into operator sentences.
 * validateRow first parses each member through its table's column description, then hands the body
 * to checkRowRules, which checks the action override and then the resource's own checkRow hook
 * (checkRuleRow, checkExportRow or checkBandwidthRow). checkRequired is a separate pass over a
 * table's required columns. checkPortForward alone reads the database: it rebuilds the row as it
 * would be stored and compares it with the box's addresses and with other enabled forwards.
 * humanizeErr maps exceptions and error text, telling a ruleset refusal by the exception's type.
 */
#include "api/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "api/resources.h"
#include "api/tables.h"
#include "apply/refusal.h"
#include "common/displaytext.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/number.h"
#include "common/strings.h"
#include "store/store.h"
#include "store/table_guards.h"
#include "store/tables.h"

namespace brx::api {

namespace {

// The member's text form when present and not empty.
std::optional<std::string> nonEmpty(const Json& body, std::string_view name) {
  auto it = body.find(std::string(name));
  if (it == body.end() || it->is_null()) return std::nullopt;
  // An empty text form counts as missing, so a blank string is treated exactly like an absent
  // member.
  std::string t = TextForm(*it);
  if (t.empty()) return std::nullopt;
  return t;
}

// A member read as the number it is stored as; nothing when it is missing, null or none.
std::optional<int64_t> storedNumber(const Json& body, std::string_view name) {
  auto it = body.find(std::string(name));
  if (it == body.end() || it->is_null()) return std::nullopt;
  // Missing and null stop here; any other value is left to WholeNumber, whose empty result also
  // makes the member count as absent.
  return WholeNumber(*it);
}

}  // namespace

std::optional<std::string> checkRequired(std::string_view table, const Json& body) {
  const store::TableDesc* t = store::FindTable(table);
  // A table with no description has no required columns to check, so the body passes.
  if (!t) return std::nullopt;
  for (const auto& c : t->columns)
    if (c.required && !nonEmpty(body, c.name)) return c.RequiredSentence();
  return std::nullopt;
}

std::optional<std::string> checkRuleRow(const Json& body) {
  if (auto p = nonEmpty(body, "pattern")) {
    // A rule with no match_type is checked as exact, the domain form.
    std::string mt = nonEmpty(body, "match_type").value_or("exact");
    if (auto why = validateRulePattern(*p, mt); !why.empty()) return why;
  }
  return std::nullopt;
}

std::optional<std::string> checkExportRow(const Json& body) {
  if (auto t = nonEmpty(body, "export_path")) {
    // nonEmpty never returns an empty string, so front() always has a character to read.
    if (t->front() != '/') return fmt::format("export_path {} must be an absolute path (e.g. /mnt/exports)", Quote(*t));
    if (fs::IsSystemDirectory(*t)) return fmt::format("export_path {} is a system directory", Quote(*t));
  }
  return std::nullopt;
}

// Each cap's own range is on its column; a row needs at least one of them.
std::optional<std::string> checkBandwidthRow(const Json& body) {
  // A cap of 0 still counts as set; only a missing, null or unreadable cap counts as absent.
  if (!storedNumber(body, "up_kbit") && !storedNumber(body, "down_kbit"))
    return std::string("Set at least one of upload or download cap (kbit/s), or remove the row");
  return std::nullopt;
}

std::string validateRulePattern(std::string_view pattern, std::string_view matchType) {
  if (matchType == "regex") {
    std::string_view p = pattern;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    RE2::Options opts;
    // The compile error comes back through re.error() instead of RE2's log.
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(p.data(), p.size()), opts);
    if (!re.ok()) return "invalid regex: " + re.error();
    return "";
  }
  // One marker character is enough: "||ads.com^" passes, a bare word such as "ads" does not.
  if (matchType == "adblock")
    return pattern.find_first_of("|^@/*.") == std::string_view::npos ? "not adblock syntax" : "";
  if (matchType == "wildcard") return pattern.find('*') == std::string_view::npos ? "wildcard must contain *" : "";
  // Any other match type, exact included, is checked as a domain: it needs a dot and no space or
  // slash, so "example.com" passes while "example" and "a.com/x" do not.
  if (pattern.find('.') == std::string_view::npos || pattern.find_first_of(" /") != std::string_view::npos)
    return "not a valid domain";
  return "";
}

std::optional<std::string> validateRow(std::string_view table, const Json& body) {
  // A body that is not an object has no members to check and passes here.
  if (!body.is_object()) return std::nullopt;
  if (const store::TableDesc* t = store::FindTable(table))
    if (auto parsed = ParseRow(*t, body, KeepKey::Yes); parsed.refusal) return parsed.refusal;
  return checkRowRules(table, body);
}

std::optional<std::string> checkRowRules(std::string_view table, const Json& body) {
  if (!body.is_object()) return std::nullopt;
  // A missing or empty action is allowed; any other text than allow or block is refused, on every
  // table.
  if (auto t = nonEmpty(body, "action"); t && *t != "allow" && *t != "block")
    return std::string("Override action must be allow or block");
  const Resource* res = ResourceOfTable(table);
  // Only resources whose hooks set checkRow get a table check; others stop after the action check.
  if (res && res->hooks && res->hooks->checkRow)
    if (auto msg = res->hooks->checkRow(body)) return msg;
  return std::nullopt;
}

namespace {

// Singular only for one: 1 gives "1 port", 80 gives "80 ports".
std::string portCount(int64_t n) { return n == 1 ? "1 port" : fmt::format("{} ports", n); }

// Only the text "1" or "true" counts as on; "0", "" and "yes" do not.
bool truthy(const std::string& t) { return t == "1" || t == "true"; }

}  // namespace

std::optional<std::string> checkPortForward(store::SqlRunner& db, const Json& body, int64_t selfID) {
  if (!body.is_object()) return std::nullopt;
  static constexpr std::string_view kShape[] = {"wan_ip_id", "proto", "wan_port", "lan_host", "lan_port"};
  // A new row starts enabled, so a create without an enabled member is checked as an enabled
  // forward.
  std::map<std::string, std::string> row = {{"enabled", "1"}};
  if (selfID != 0) {
    bool touched = false;
    for (auto m : kShape) touched = touched || body.contains(std::string(m));
    // An update touching none of kShape and not setting enabled to 1 or true passes unchecked, so
    // an old conflicting row can still be switched off.
    if (!touched && !(body.contains("enabled") && truthy(TextForm(body["enabled"])))) return std::nullopt;
    auto stored = store::StoredForward(db, selfID);
    if (!stored) return std::nullopt;  // the update finds no row and changes nothing
    const char* names[] = {"wan_ip_id", "proto", "wan_port", "lan_host", "lan_port", "enabled"};
    // Fields are read by position, so names must stay in the order of StoredForward's columns.
    for (size_t i = 0; i < std::size(names); ++i) row[names[i]] = store::AsText((*stored)[i]);
  }
  // The body's members overwrite the stored ones, giving the row as it would be after the update.
  for (auto it = body.begin(); it != body.end(); ++it) row[it.key()] = TextForm(*it);

  // Sizes are compared only when both ports parse; a 10-port external range onto a 1-port internal
  // one is refused.
  const auto wan = net::ParsePortRange(row["wan_port"]), lan = net::ParsePortRange(row["lan_port"]);
  if (wan && lan && wan->Size() != lan->Size())
    return fmt::format("External port {} ({}) and internal port {} ({}) differ in size: a range forwards onto a "
                       "range of the same size",
                       Quote(row["wan_port"]), portCount(wan->Size()), Quote(row["lan_port"]), portCount(lan->Size()));

  const std::string host = row["lan_host"];
  if (!host.empty()) {
    // Each box address is trimmed of surrounding spaces before the compare; the host is compared
    // as stored.
    for (const auto& own : store::BoxAddresses(db))
      if (TrimSpace(own) == host)
        return fmt::format("Internal host {} is this box's own address: forward to a host on the LAN", Quote(host));
  }

  // The overlap check needs a parsed external port and a forward that will be enabled; a disabled
  // forward may overlap freely.
  if (!wan || !truthy(row["enabled"])) return std::nullopt;
  for (const auto& [otherID, otherPort] : store::EnabledForwardsOn(db, row["wan_ip_id"], row["proto"], selfID)) {
    const auto other = net::ParsePortRange(otherPort);
    // Only the first overlapping forward is reported; another forward whose port does not parse is
    // skipped.
    if (other && other->Overlaps(*wan))
      return fmt::format("External port {} ({}) overlaps port forward {} (port {}) on the same WAN address: only "
                         "one of them would ever get the traffic",
                         Quote(row["wan_port"]), row["proto"], otherID, Quote(otherPort));
  }
  return std::nullopt;
}

// dynamic_cast matches RulesetRefused and any type derived from it.
bool IsRulesetRefusal(const std::exception& e) { return dynamic_cast<const apply::RulesetRefused*>(&e) != nullptr; }

const char* const kValueNotTaken = "The change could not be stored: a value is not one the field takes.";

const char* const kRulesetRefusedText =
    "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected.";

std::string humanizeErr(const std::exception& e) {
  // A ruleset refusal gets the fixed sentence plus the rollback note; any other exception goes
  // through the text mapping of its what().
  if (IsRulesetRefusal(e))
    return std::string(kRulesetRefusedText) +
           " Your configuration was rolled back; nothing changed. Check the addresses/ports you entered.";
  return humanizeErr(std::string_view(e.what()));
}

std::string humanizeErr(std::string_view err) {
  // The checks run in order, so text naming both UNIQUE constraint and FOREIGN KEY is reported as
  // a duplicate.
  if (err.find("UNIQUE constraint") != std::string_view::npos) return "That entry already exists.";
  if (err.find("FOREIGN KEY") != std::string_view::npos)
    return "That references something that does not exist (check the linked item).";
  // Every value is parsed by its column before it is stored, so another constraint failing
  // is a gap in a parser: the reply keeps the schema's text to itself, the log has it.
  if (err.find("constraint failed") != std::string_view::npos) {
    ProcessLog("store: a write refused by the schema: " + std::string(err));
    return kValueNotTaken;
  }
  // Text without constraint wording reaches the operator unchanged.
  return std::string(err);
}

}  // namespace brx::api
