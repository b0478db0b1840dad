#include "run/outputs/collect.hpp"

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
  EXPECT_THROW(parse_csv("a,\"b\n"), std::runtime_error);
}

}  // namespace
}  // namespace roedp
