#include "common/csv.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

TEST(CsvTest, CellsThatASpreadsheetWouldRunAreNeutralised) {
  struct Case {
    const char* in;
    const char* field;   // AppendCSVField
    const char* quoted;  // CSVQuotedCell
  } cases[] = {
      {"", "", "\"\""},
      {"plain", "plain", "\"plain\""},
      {"=1+1", "'=1+1", "\"'=1+1\""},
      {"+x", "'+x", "\"'+x\""},
      {"-x", "'-x", "\"'-x\""},
      {"@x", "'@x", "\"'@x\""},
      {"\tx", "'\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\"", "\"'\rx\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\"", "\" lead\""},
      {"x=1", "x=1", "\"x=1\""},
  };
  for (const auto& c : cases) {
    std::string f;
    AppendCSVField(f, c.in);
    EXPECT_EQ(f, c.field) << c.in;
    EXPECT_EQ(CSVQuotedCell(c.in), c.quoted) << c.in;
  }
  std::string n;
  AppendCSVPlainField(n, "-5");
  EXPECT_EQ(n, "-5");  // numbers stay numbers
}

}  // namespace
}  // namespace brx
