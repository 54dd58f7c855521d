// JSON text in the appliance's wire form: members in insertion order, '<', '>' and '&'
// escaped, invalid UTF-8 replaced, integers as integers, and the standard indented layout
// (one member per line, "key": value).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brx {

using Json = nlohmann::ordered_json;

// Compact form, as sent in API bodies.
std::string MarshalJSON(const Json& v);
// One string value in the compact form, appended to out (for replies written row by row).
void AppendJSONString(std::string& out, std::string_view s);
// Indented form (snapshots, exports): indent repeated per level, no prefix.
std::string MarshalIndentJSON(const Json& v, const std::string& indent = "  ");

// Parses text; throws brx::Error with the parser's message on malformed input.
Json ParseJSON(std::string_view text);

}  // namespace brx
