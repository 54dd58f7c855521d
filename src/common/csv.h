// CSV cells for the files operators download and open in a spreadsheet: a text that a
// spreadsheet would run as a formula is neutralised, and quoting follows the usual rules.
#pragma once

#include <string>
#include <string_view>

namespace brx {

// One field of a CSV record: neutralised, then quoted only when it holds a comma, a double
// quote, a carriage return or a line feed, or begins with white space (inner quotes doubled).
void AppendCSVField(std::string& out, std::string_view s);
// The same for a value that is not text (a number): quoting only, no neutralising.
void AppendCSVPlainField(std::string& out, std::string_view s);

// A cell that is always quoted: neutralised, inner quotes doubled, wrapped in double quotes
// (an empty value gives "").
std::string CSVQuotedCell(std::string_view s);

}  // namespace brx
