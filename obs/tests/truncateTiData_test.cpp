/*
 * Tests the cut of an observation set at a limit derived from profile altitudes. set_with_p builds
 * sets that differ only in p, with lab1 and delay numbered by position so that the survivors can
 * be told apart.
 */
#include "obs/truncateTiData.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/Mod_Const.hpp"

namespace roedp {
namespace {

TiData set_with_p(const std::vector<double>& p) {
  TiData s;
  for (std::size_t i = 0; i < p.size(); ++i) {
    Observation& o = s.obs.emplace_back();
    o.p = p[i];
    o.lab1 = static_cast<std::int32_t>(i + 1);
    o.delay = 10.0 + static_cast<double>(i);
  }
  return s;
}

TEST(truncateTiData, KeepsRaysBelowTopPlusMargin) {
  struct Case {
    const char* name;
    std::vector<double> alt;
    double p;
    bool kept;
  };
  // The limit is top + RE + 0.01: with 499.9 as top it is 6869.91, with 450 it is 6820.01, and
  // with no altitude below 500 it is 6370.01.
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
    EXPECT_EQ(truncateTiData(set_with_p({c.p}), c.alt).count(), c.kept ? 1 : 0);
  }
}

TEST(truncateTiData, KeepsTheTailInOrderWithEveryField) {
  const std::vector<double> alt = {450, 300};
  // Top is 450, so the limit of 6820.01 drops the first two rays; the fourth keeps its delay of 10
  // + 3.
  const TiData out = truncateTiData(set_with_p({7000, 6900, 6800, 6700}), alt);
  ASSERT_EQ(out.count(), 2);
  EXPECT_EQ(out.obs[0].lab1, 3);
  EXPECT_EQ(out.obs[1].lab1, 4);
  EXPECT_EQ(out.obs[1].delay, 13.0);
  EXPECT_EQ(out.obs[0].p, 6800);
  EXPECT_EQ(truncateTiData(set_with_p({}), alt).count(), 0);
}

}  // namespace
}  // namespace roedp
