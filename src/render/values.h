// Checked values for the service renderers: everything taken from the intent is parsed
// here before it is printed into a file or a script, so a stray newline or shell word in a
// stored text can never add a line of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace brx::render {

// The one check every renderer runs on a text before printing it: false when it holds a
// control character, which (a line feed above all) would add a line, key or rule of its own.
bool Printable(std::string_view s);

// The address in its canonical dotted form, or nothing when s is not a plain IPv4 address.
std::optional<std::string> IPv4Text(std::string_view s);

// "a.b.c.d" or "a.b.c.d/n", as given, or nothing when s is neither.
std::optional<std::string> IPv4OrPrefixText(std::string_view s);

// A WireGuard key: 32 bytes in standard base64 (44 characters, one "=" of padding).
bool IsWGKey(std::string_view s);

// An endpoint host: an IPv4 or IPv6 address or a DNS host name.
bool IsEndpointHost(std::string_view s);

// A comma-separated list of IPv4/IPv6 addresses or prefixes, split, trimmed and parsed.
// Blank items are dropped without notice; items that do not parse land in bad.
struct SubnetList {
  std::vector<std::string> ok;
  std::vector<std::string> bad;
};
SubnetList SplitSubnets(std::string_view list);

// A word safe to print unquoted into a shell script; anything else comes back in single
// quotes with embedded quotes escaped.
std::string ShellWord(std::string_view s);

// Logs through log when it is set.
void LogLine(const LogFn& log, const std::string& line);

}  // namespace brx::render
