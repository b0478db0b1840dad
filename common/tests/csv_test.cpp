/*
 * Checks the CSV reader against a table of texts with the rows they must give, then checks the
 * field writer by joining written fields into a line and parsing that line back.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace roedp {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(parse_csv, QuotesLineBreaksAndEmptyFields) {
  struct Case {
    const char* text;
    Rows rows;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,\r\n", {{"a", "b"}, {"1", ""}}},  // CR LF; an empty last field
      {"a\n\n,\n", {{"a"}, {"", ""}}},             // a blank line is no row
      {"x,\"q \"\"1\"\", 2\nline\",y", {{"x", "q \"1\", 2\nline", "y"}}},  // no final newline
      {"\"\"\n", {{""}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_csv(c.text), c.rows) << c.text;
  // An opening quote that is never closed is an error, while the missing final newline in the
  // table above is accepted.
  EXPECT_THROW(parse_csv("a,\"b\n"), std::runtime_error);
}

// What is written reads back as it was.
TEST(csv_field, QuotedWhereItMustBeAndReadBack) {
  const std::vector<std::string> fields = {
      "plain", "", "a,b", "say \"x\"", "two\nlines", " pad", "pad "};
  const std::vector<std::string> want = {
      "plain", "", "\"a,b\"", "\"say \"\"x\"\"\"", "\"two\nlines\"", "\" pad\"", "\"pad \""};
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(csv_field(fields[i]), want[i]);
    // The comma goes before each field but the first, so the empty second field leaves two commas
    // side by side and must come back as "".
    line.append(i > 0 ? "," : "").append(csv_field(fields[i]));
  }
  EXPECT_EQ(parse_csv(line + "\n"), Rows{fields});
  EXPECT_EQ(csv_quoted(""), "\"\"");
  EXPECT_EQ(parse_csv(csv_quoted("q\"\"") + "\n"), Rows{{"q\"\""}});
}

}  // namespace
}  // namespace roedp
