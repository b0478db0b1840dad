#include "run/verdict/profile_quantities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace roedp {
namespace {

// Levels every dz km from z0 with the density f(z); levels from model_km up are modelled.
template <class F>
ExtProfile profile(double z0, double dz, int n, double model_km, F f) {
  ExtProfile e;
  for (int i = 0; i < n; ++i) {
    const double z = z0 + dz * i;
    e.ext_alt.push_back(z);
    e.ext_ne.push_back(f(z));
    e.ext_sigma.push_back(1e9);
    if (e.ntop == 0 && z >= model_km) e.ntop = i + 1;
  }
  e.next = n;
  return e;
}

double chapman(double nm, double hm, double h, double z) {
  const double x = (z - hm) / h;
  return nm * std::exp(0.5 * (1 - x - std::exp(-x)));
}

TEST(e_peak, TheEMaximumAtItsLevelOrVertexAndNoneWithoutOne) {
  const auto day = [](double z) { return chapman(1e12, 300, 50, z) + chapman(1.5e11, 111, 10, z); };
  const ExtProfile e = profile(61, 3, 200, 440, day);  // levels at 109 and 112 km
  const auto level = e_peak(e, false);
  ASSERT_TRUE(level);
  EXPECT_TRUE(level->hme == 109 || level->hme == 112) << level->hme;
  EXPECT_NEAR(level->nme, day(level->hme), 1);
  // The vertex lies nearer the true peak (111 km) than the level and is denser.
  const auto vertex = e_peak(e, true);
  ASSERT_TRUE(vertex);
  EXPECT_NEAR(vertex->hme, 111, 0.3);
  EXPECT_GT(vertex->nme, level->nme);
  EXPECT_LT(vertex->nme, 1.01 * day(111));

  // A night profile whose density only grows up to 150 km has no E peak; nor has a peak at
  // 160 km, nor one of negative densities.
  for (const auto& f :
       {+[](double z) { return chapman(3e11, 330, 50, z); },
        +[](double z) { return chapman(1e11, 160, 8, z) + chapman(1e12, 300, 50, z); },
        +[](double z) { return -chapman(1e11, 110, 8, z); }}) {
    EXPECT_FALSE(e_peak(profile(60, 3, 200, 440, f), false));
  }
  // A peak among the model levels is not a retrieved E peak.
  EXPECT_FALSE(e_peak(profile(60, 3, 200, 100, day), false));
}

TEST(vertical_tec, TrapezoidOverAllLevelsAndTheModelPart) {
  // 1e12 m-3 over 100 km: 1e12 * 1e5 m = 1e17 el/m2 = 10 TECU.
  ExtProfile box = profile(100, 1, 101, 150, [](double) { return 1e12; });
  EXPECT_NEAR(*vertical_tec(box), 10.0, 1e-12);
  // The model part starts at the highest retrieved level (149 km).
  EXPECT_NEAR(*vertical_tec_model(box), 5.1, 1e-12);
  // A Chapman layer's content is e^(1/2) sqrt(2 pi) ... approximately 4.13 nm H.
  const ExtProfile day =
      profile(0, 1, 1001, 440, [](double z) { return chapman(1e12, 300, 50, z); });
  EXPECT_NEAR(*vertical_tec(day), 1e12 * 50e3 * 4.1327 / 1e16, 0.05);
  ExtProfile one = box;
  one.next = 1;
  EXPECT_FALSE(vertical_tec(one));
  box.ext_ne[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(vertical_tec(box));
}

TEST(sporadic_e_levels, RetrievedLevelsNearTheLayer) {
  const ExtProfile e = profile(90, 3, 10, 105, [](double) { return 1e11; });  // model from 105
  EXPECT_EQ(sporadic_e_levels(e, std::nullopt, 10), std::vector<signed char>(10, 0));
  EXPECT_EQ(sporadic_e_levels(e, 96.5, 4),
            (std::vector<signed char>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sporadic_e_levels(e, 104, 2), (std::vector<signed char>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace roedp
