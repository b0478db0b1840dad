#include "obs/truncateTiData.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/Mod_Const.hpp"

namespace roedp {
namespace {

std::unique_ptr<TiData> set_with_p(const std::vector<double>& p) {
  auto s = std::make_unique<TiData>();
  for (std::size_t i = 0; i < p.size(); ++i) {
    s->p[i] = p[i];
    s->lab1[i] = static_cast<std::int32_t>(i + 1);
    s->delay[i] = 10.0 + static_cast<double>(i);
  }
  s->count = static_cast<std::int32_t>(p.size());
  return s;
}

TEST(truncateTiData, KeepsRaysBelowTopPlusMargin) {
  struct Case {
    const char* name;
    std::vector<double> alt;
    double p;
    bool kept;
  };
  const Case cases[] = {
      {"top is the highest below 500", {100, 300, 499.9, 500, 650}, 6869.90, true},
      {"just above the threshold 6869.91", {100, 300, 499.9, 500, 650}, 6869.92, false},
      {"p equal to the threshold", {450}, (450 + RE) + 0.01, false},
      {"top 450 keeps 6820.0", {450}, 6820.0, true},
      {"top 450 drops 6820.02", {450}, 6820.02, false},
      {"nothing qualifies: top 0", {500, 650}, 6370.00, true},
      {"nothing qualifies: 6370.02 dropped", {500, 650}, 6370.02, false},
      {"no altitudes at all", {}, 6370.005, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = set_with_p({c.p});
    auto out = std::make_unique<TiData>();
    truncateTiData(*in, c.alt, static_cast<int>(c.alt.size()), *out);
    EXPECT_EQ(out->count, c.kept ? 1 : 0);
  }
}

TEST(truncateTiData, KeepsTheTailInOrderAndLeavesTheRestUntouched) {
  const auto in = set_with_p({7000, 6900, 6800, 6700});
  auto out = std::make_unique<TiData>();
  out->lab1[2] = 99;
  out->lab1[3] = 77;
  const std::vector<double> alt = {450, 300};
  truncateTiData(*in, alt, 2, *out);
  ASSERT_EQ(out->count, 2);
  EXPECT_EQ(out->lab1[0], 3);
  EXPECT_EQ(out->lab1[1], 4);
  EXPECT_EQ(out->delay[1], 13.0);
  EXPECT_EQ(out->p[0], 6800);
  EXPECT_EQ(out->lab1[2], 99) << "entries behind the count keep their values";
  EXPECT_EQ(out->lab1[3], 77);
  const auto empty = set_with_p({});
  truncateTiData(*empty, alt, 2, *out);
  EXPECT_EQ(out->count, 0);
}

}  // namespace
}  // namespace roedp
