// What a column takes: each column names a datatype whose parser turns a JSON value into the
// value to store (trimmed, normalised) or refuses it with the field's own sentence. The API's
// table engine binds only what the parser returned, so no constraint of the schema ever has
// to decide about a value a client sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "store/store.h"

namespace brx::store {

struct ColumnDesc;

// The forms a column's value may take beyond its SQL type. Text forms unless told.
enum class Datatype : uint8_t {
  Plain,         // any one-line text, or any number of the column's type
  PortOrRange,   // "80" or "20000-20100" (an integer column: one port)
  IPAddress,     // an IPv4 or IPv6 address
  IPv4Address,   // an IPv4 address (the ruleset's sets are IPv4)
  IPv4OrCIDR,    // an IPv4 address or prefix (a prefix without its host bits)
  IPv4CIDR,      // an IPv4 prefix "a.b.c.d/n", stored without its host bits
  CIDRList,      // prefixes of either family separated by commas; blank items are skipped
  CountryCode,   // two ASCII letters
  FeedURL,       // an http:// or https:// address
  WireGuardKey,  // the base64 text of 32 bytes
};

// What the parser made of a value: the value to bind, or the sentence that refuses it.
struct ParsedValue {
  SqlValue value;
  std::string refusal;  // "" = taken
  bool Ok() const { return refusal.empty(); }
};

// The value of column c to store for the JSON value v, or the field's sentence:
// - a list or an object is refused;
// - text is trimmed and must hold no control characters (line breaks, tabs and the like);
//   a blank or null text is refused in a required column (ColumnDesc::RequiredSentence),
//   NULL in a nullable column and "" in another never-NULL one, except in a column of
//   choices or of country codes, which refuses it;
// - a column of choices takes exactly one of them (after trimming);
// - integer and boolean columns take whole numbers (their decimal text, true or false); a
//   blank or null value is NULL in a nullable column and refused as missing in a never-NULL
//   one; the
//   column's range rules (Within, AtLeast, Negative) apply;
// - then the column's datatype parses the text (a port range comes back in order, a prefix
//   without its host bits: the value stored is the one the ruleset holds).
ParsedValue ParseValue(const ColumnDesc& c, const Json& v);

// A JSON value as a whole number: an integer, a float without a fraction, a boolean as 1
// or 0, or the decimal text of one (trimmed, a leading "+" allowed); nothing otherwise.
std::optional<int64_t> WholeNumber(const Json& v);

// The text form of a JSON value: a whole number without a fraction, true or false, the
// text itself, trimmed; "" for null; a list or object as its compact JSON.
std::string TextForm(const Json& v);

// "Country code must be …", "note must not contain control characters …": the name of a
// member in a sentence, its "_" written as blanks.
std::string SpacedName(std::string_view member);

}  // namespace brx::store
