/*
 * Builds a DayPart by hand, turns it into bytes and back, and compares the two. The same bytes are
 * then damaged in several ways, and each time the reader must return nothing rather than a partial
 * part. A separate test covers a product that does not exist.
 */
#include "run/outputs/day_part.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace roedp {
namespace {

DayPart sample() {
  DayPart p;
  p.product = {12345, 77, -3};
  // The three values differ in form: a number, a text without numbers, and a NaN.
  p.values = {{"", "time", {NC_DOUBLE, "", {1.5e9}}},
              {"", "profile_id", {NC_STRING, "L001_G07", {}}},
              {"", "NmF2", {NC_DOUBLE, "", {std::nan("")}}}};
  p.levels = {{"altitude", NC_DOUBLE, {100, 200.5, 300}}};
  p.var_atts = {{"altitude", "units", {NC_STRING, "km", {}}}};
  p.settings = {{"", "method_x", {NC_DOUBLE, "", {1, 2}}}};
  p.left_out = {"attribute y: cut"};
  return p;
}

// A part's bytes give it back; bytes cut short, grown or of another kind give none.
TEST(DayPart, BytesRoundTripAndDamage) {
  const DayPart p = sample();
  const std::string b = day_part_bytes(p);
  const std::optional<DayPart> q = day_part_from_bytes(b);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->product, p.product);
  EXPECT_EQ(q->values.size(), 3u);
  EXPECT_EQ(q->values[1].value, p.values[1].value);
  // NaN is unequal to itself, so this value is tested with isnan and not by comparison.
  EXPECT_TRUE(std::isnan(q->values[2].value.numbers.at(0)));
  EXPECT_EQ(q->levels.at(0).values, p.levels[0].values);
  EXPECT_EQ(q->settings.at(0).value, p.settings[0].value);
  EXPECT_EQ(q->left_out, p.left_out);
  // time() must agree with the "time" entry among the values.
  EXPECT_EQ(q->time(), 1.5e9);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, b.size() / 2, b.size() - 1})
    EXPECT_FALSE(day_part_from_bytes(b.substr(0, cut))) << cut;
  // One byte too many is refused as well, so a part must end exactly where its bytes do.
  EXPECT_FALSE(day_part_from_bytes(b + "x"));
  std::string huge = b;
  huge[b.find("altitude") - 8] = '\x7f';  // a string length far beyond the bytes
  EXPECT_FALSE(day_part_from_bytes(huge));
}

// A product that cannot be found is reported in the unusable text of the returned part, not by an
// exception.
TEST(DayPart, MissingProductIsUnusable) {
  const DayPart p = read_day_part("/nonexistent/profile.nc");
  EXPECT_NE(p.unusable.find("no product"), std::string::npos) << p.unusable;
}

}  // namespace
}  // namespace roedp
