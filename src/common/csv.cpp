#include "common/csv.h"

#include "common/strings.h"

namespace brx {

namespace {

bool formulaLead(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r':
      return true;
    default:
      return false;
  }
}

void appendQuoted(std::string& out, std::string_view lead, std::string_view s) {
  out += '"';
  out += lead;
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One pass over the field (an export writes hundreds of thousands of them).
bool holdsSeparator(std::string_view s) {
  for (char c : s)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

// With an apostrophe in front the field no longer begins with white space.
void appendField(std::string& out, std::string_view lead, std::string_view s) {
  bool quote = (lead.empty() && !s.empty() && IsASCIISpace(s.front())) || holdsSeparator(s);
  if (quote) {
    appendQuoted(out, lead, s);
    return;
  }
  out += lead;
  out += s;
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view s) { appendField(out, formulaLead(s) ? "'" : "", s); }

void AppendCSVPlainField(std::string& out, std::string_view s) { appendField(out, "", s); }

std::string CSVQuotedCell(std::string_view s) {
  std::string out;
  appendQuoted(out, formulaLead(s) ? "'" : "", s);
  return out;
}

}  // namespace brx
