#include "run/outputs/collect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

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

// The day file never replaces its inputs: the summary, or an event's product.
TEST(collect_main, RefusesAnOutputThatIsAnInput) {
  testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  std::filesystem::create_directories(d / "events" / "a");
  testing::write_text(d / "summary.csv", "event,exit_status\na,0\n");
  testing::write_text(d / "events" / "a" / "profile.nc", "product");
  for (const std::string out : {"summary.csv", "events/a/profile.nc", "events/a/../a/profile.nc"}) {
    SCOPED_TRACE(out);
    std::ostringstream o, e;
    const std::vector<std::string> args = {
        "roedp-collect", "--output", (d / out).string(), d.string()};
    EXPECT_EQ(collect_main(args, o, e), 2);
    EXPECT_NE(e.str().find("refused, it would be overwritten"), std::string::npos) << e.str();
  }
  EXPECT_EQ(testing::read_text(d / "summary.csv"), "event,exit_status\na,0\n");
  EXPECT_EQ(testing::read_text(d / "events" / "a" / "profile.nc"), "product");
}

}  // namespace
}  // namespace roedp
