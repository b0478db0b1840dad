/*
 * Lays out a small run directory with a summary and one event's product, then asks collect_main to
 * write its output over each of them. Each attempt must return 2 and say why on the error stream,
 * and both inputs must keep their text.
 */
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

// The day file never replaces its inputs: the summary, or an event's product.
TEST(collect_main, RefusesAnOutputThatIsAnInput) {
  testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  std::filesystem::create_directories(d / "events" / "a");
  testing::write_text(d / "summary.csv", "event,exit_status\na,0\n");
  testing::write_text(d / "events" / "a" / "profile.nc", "product");
  // The third path names the same file as the second by way of "..", so comparing the paths as
  // text would miss it.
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
