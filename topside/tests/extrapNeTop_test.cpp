#include "topside/extrapNeTop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::TestIo;

struct Ext {
  std::vector<double> alt, ne, sigma;
  int next = -1, ntop = -1;
};

/// Profile given highest level first, as the inversion returns it.
Ext extrapolate(TestIo& t,
                double slope,
                double intercept,
                double sigma_fit,
                const std::vector<double>& alt,
                const std::vector<double>& ne,
                const std::vector<double>& ne_sigma) {
  LineFit fit;
  fit.slope = slope;
  fit.intercept = intercept;
  fit.sigma_fit = sigma_fit;
  fit.slope_sigma = fit.intercept_sigma = -1;  // not used
  ExtProfile e = extrapNeTop(fit, Profile{alt, ne, ne_sigma}, t.io);
  return {std::move(e.ext_alt), std::move(e.ext_ne), std::move(e.ext_sigma), e.next, e.ntop};
}

TEST(extrapNeTop, LevelsUpToJustBelow800) {
  struct Case {
    const char* name;
    std::vector<double> alt;
    int ntop, next;
    double second, last;  // altitudes of level 2 and of the last level
  };
  const Case cases[] = {
      {"top 437.5 ends at 799.5", {437.5, 420}, 3, 2 + 362, 437.5, 799.5},
      {"top 437.0 ends at 799.0 (800 dropped)", {437.0, 420}, 3, 2 + 362, 437.0, 799.0},
      {"a level at 440 is a model level", {450, 440, 430}, 2, 3 + 349, 440, 799},
      {"top 799.5: nothing appended", {799.5, 430}, 2, 2, 799.5, 799.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const std::vector<double> ne(c.alt.size(), 1e11), sd(c.alt.size(), 1e9);
    const Ext e = extrapolate(t, 0.1, 10, 1, c.alt, ne, sd);
    EXPECT_EQ(e.ntop, c.ntop);
    EXPECT_EQ(e.next, c.next);
    ASSERT_EQ(e.alt.size(), static_cast<std::size_t>(c.next));
    EXPECT_EQ(e.ne.size(), e.alt.size());
    EXPECT_EQ(e.sigma.size(), e.alt.size());
    EXPECT_EQ(e.alt.front(), c.alt.back());
    EXPECT_EQ(e.alt[1], c.second);
    EXPECT_EQ(e.alt.back(), c.last);
    for (std::size_t i = 1; i < e.alt.size(); ++i) EXPECT_GT(e.alt[i], e.alt[i - 1]);
    EXPECT_EQ(t.out.str(), "");  // positive slope: no warning
  }
}

TEST(extrapNeTop, ModelDensityAndDeviation) {
  // The retrieved 440 km level is replaced by the model: H = 6 + 0.1 * 440 = 50, dz = 10,
  // N = 1e11 exp(-0.2), sigma = sqrt(10^2 * 5^2 / 50^4 + 0.1^2) N = sqrt(0.0104) N.
  TestIo t;
  const Ext e = extrapolate(t, 0.1, 6, 5, {440, 430}, {7e11, 1e11}, {7e10, 1e10});
  ASSERT_EQ(e.ntop, 2);
  EXPECT_EQ(e.ne[0], 1e11);
  EXPECT_EQ(e.sigma[0], 1e10);
  EXPECT_NEAR(e.ne[1], 81873075307.79819, 1e-4);
  EXPECT_NEAR(e.sigma[1], 8349448172.646291, 1e-5);
  // The next step starts from the model level, with H at its own altitude 441.
  EXPECT_NEAR(e.ne[2], e.ne[1] * std::exp(-1 / 50.1), 1e-4);
}

TEST(extrapNeTop, NonPositiveSlopeUsesTheScaleHeightAt380) {
  TestIo t;
  const Ext e = extrapolate(t, 0, 50, 1, {798.0, 430}, {1e11, 1e11}, {0, 0});
  ASSERT_EQ(e.ntop, 2);
  ASSERT_EQ(e.next, 3);  // 798, then 799
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 2u);  // one per model level
  for (const std::string& l : out)
    EXPECT_EQ(l,
              " WARNING: negative scale height gradient;assuming scale height at 380.0 : H= 50.0");
  EXPECT_NEAR(e.ne[1], 1e11 * std::exp(-368.0 / 50), 1e-4);
  EXPECT_NEAR(e.ne[2], e.ne[1] * std::exp(-1.0 / 50), 1e-4);
}

TEST(extrapNeTop, Stops) {
  struct Case {
    const char* name;
    std::vector<double> alt;
    const char* stop;
  };
  const Case cases[] = {
      {"no level below 440 km",
       {450, 440},
       "STOP ERROR: extrapNeTop: no retrieved level below 440 km to start the topside model"},
      // 1 km steps from far below the ground would grow the profile past any bound.
      {"a top far below the ground",
       {-1e300},
       "STOP ERROR: extrapNeTop: extrapolated profile exceeds 3000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const std::vector<double> ne(c.alt.size(), 1e11), sd(c.alt.size(), 0);
    expect_stop([&] { extrapolate(t, 0.1, 10, 1, c.alt, ne, sd); }, c.stop);
  }
}

// A top that 1 km steps never lift to 800 km (NaN) ends the loop instead of growing it.
TEST(extrapNeTop, NonFiniteTopEnds) {
  TestIo t;
  const Ext e = extrapolate(t, 0.1, 10, 1, {std::nan(""), 300}, {1e11, 2e11}, {0, 0});
  EXPECT_EQ(e.next, 2);
}

}  // namespace
}  // namespace roedp
