#include "obs/sporadic_e.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/Mod_Const.hpp"

namespace roedp {
namespace {

// Delays of a smooth ionosphere at tangent altitudes falling 2.4 km per epoch from 800 km,
// plus a layer of constant density (m-3) between bottom and top (km), or a slip below slip_km.
struct Event {
  std::vector<double> z, y;
};
Event event(double layer_ne,
            double bottom_km,
            double top_km,
            double slip_m = 0,
            double slip_km = 0,
            double noise_m = 0) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  Event e;
  for (int i = 0; i < 340; ++i) {
    const double z = 800.0 - 2.4 * i + 0.3;
    e.z.push_back(z);
    double y = 20.0 * std::exp(-std::pow((z - 300.0) / 150.0, 2)) + 3.0 +
               layer_ne / ne_factor * shell_path_km(RE + z, RE + bottom_km, RE + top_km);
    if (z < slip_km) y += slip_m;
    e.y.push_back(y + noise_m * noise(gen));
  }
  return e;
}

// The largest step of the delays, as the verdict finds it.
DelayJump jump_of(const Event& e) {
  const std::vector<DelayJump> steps = delay_steps(e.y, e.z);
  DelayJump best = steps.front();
  for (const DelayJump& s : steps)
    if (s.size_m > best.size_m) best = s;
  return best;
}

TEST(detect_sporadic_e, FindsThinLayersTheirAltitudeAndDensity) {
  struct Case {
    double ne, bottom, top, noise;
  } cases[] = {
      {1e12, 104.5, 105.5, 0},    // the strong thin layer
      {5e11, 118.2, 119.7, 0},    // weaker, off the grid of tried centres and thicknesses
      {8e11, 94.0, 96.5, 0.005},  // thicker, with noise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bottom);
    const Event e = event(c.ne, c.bottom, c.top, 0, 0, c.noise);
    const std::optional<SporadicE> es = detect_sporadic_e(e.y, e.z, jump_of(e));
    ASSERT_TRUE(es);
    EXPECT_NEAR(es->altitude_km, 0.5 * (c.bottom + c.top), 1.0);
    // The layer's content (density times thickness) is what the rays below see.
    EXPECT_NEAR(es->excess_density * es->thickness_km,
                c.ne * (c.top - c.bottom),
                0.25 * c.ne * (c.top - c.bottom));
    EXPECT_GT(es->delay_step_m, 0.1);
    // Below it the layer's term leaves no jump.
    double worst = 0;
    for (const DelayJump& s : delay_steps(e.y, e.z))
      if (e.z[static_cast<std::size_t>(s.index)] < c.bottom - 5) worst = std::max(worst, s.size_m);
    EXPECT_LT(worst, 0.05);
  }
}

TEST(detect_sporadic_e, SlipsDepletionsAndLayersOutOfRangeAreNotLayers) {
  for (const double slip : {0.3, 1.0, 5.0, -1.0}) {
    for (const double at : {100.0, 121.3, 150.0}) {
      SCOPED_TRACE(slip);
      SCOPED_TRACE(at);
      const Event e = event(0, 0, 0, slip, at);
      EXPECT_FALSE(detect_sporadic_e(e.y, e.z, jump_of(e)));
    }
  }
  const Event noisy_slip = event(0, 0, 0, 1.0, 110, 0.01);
  EXPECT_FALSE(detect_sporadic_e(noisy_slip.y, noisy_slip.z, jump_of(noisy_slip)));
  // A thin depletion is no sporadic E; nor is a layer at 200 km.
  const Event hole = event(-1e12, 104.5, 105.5);
  EXPECT_FALSE(detect_sporadic_e(hole.y, hole.z, jump_of(hole)));
  const Event high = event(1e12, 199.5, 200.5);
  EXPECT_FALSE(detect_sporadic_e(high.y, high.z, jump_of(high)));
  // Too few rays below the jump.
  const Event e = event(1e12, 104.5, 105.5);
  const std::size_t n = 293;  // three rays below 105 km
  EXPECT_FALSE(detect_sporadic_e(std::span(e.y).first(n), std::span(e.z).first(n), jump_of(e)));
}

TEST(detect_sporadic_e, ALayerWhoseGrazingRayIsMissing) {
  // Delays (m) of a generated event sampled every 4 s (8 km between rays) with a 3 km thick
  // layer of 2e12 m-3 whose one grazing ray (at 107 km) was dropped: only the jump from 115
  // to 99 km and the layer's decaying term on the rays below are left. The background over
  // the 80 km the fit covers is no quartic, so the layer leaves a sixth of the step's residual.
  const std::vector<std::pair<double, double>> rays = {{195.210977, 10.040573},
                                                       {187.389659, 9.828965},
                                                       {179.530407, 9.653407},
                                                       {171.633472, 9.512583},
                                                       {155.727555, 9.342248},
                                                       {147.719072, 9.326841},
                                                       {139.673908, 9.376205},
                                                       {131.592313, 9.509905},
                                                       {123.474539, 9.743516},
                                                       {115.320835, 10.058106},
                                                       {98.906644, 12.209663},
                                                       {90.646661, 11.397432},
                                                       {82.351752, 10.786476},
                                                       {74.022173, 10.400388},
                                                       {65.658173, 10.114084},
                                                       {57.260004, 9.883261},
                                                       {40.362172, 9.519767}};
  Event e;
  for (const auto& [z, y] : rays) {
    e.z.push_back(z);
    e.y.push_back(y);
  }
  const DelayJump jump = jump_of(e);
  ASSERT_EQ(jump.index, 9);  // between the rays at 115 and 99 km
  const std::optional<SporadicE> es = detect_sporadic_e(e.y, e.z, jump);
  ASSERT_TRUE(es);
  EXPECT_GT(es->altitude_km, 99.0);
  EXPECT_LT(es->altitude_km, 115.0);
  EXPECT_GT(es->excess_density, 0.0);
}

TEST(detect_sporadic_e, ASlipNextToALayerEntersBothFits) {
  // A 3 m slip 12 km above a layer lies in the window of the layer's jump: a step of its own
  // in both fits, and the layer is found; a layer is found no slip.
  const Event e = event(1e12, 122.5, 123.5, 3.0, 135.0);
  const std::vector<DelayJump> steps = delay_steps(e.y, e.z);
  DelayJump layer, slip;
  for (const DelayJump& s : steps) {
    DelayJump& best = e.z[static_cast<std::size_t>(s.index)] > 129 ? slip : layer;
    if (s.size_m > best.size_m) best = s;
  }
  ASSERT_GT(slip.size_m, 2.9);
  const std::vector<DelayJump> slips = {slip};
  const std::optional<SporadicE> es = detect_sporadic_e(e.y, e.z, layer, slips);
  ASSERT_TRUE(es);
  EXPECT_NEAR(es->altitude_km, 123.0, 1.0);
  EXPECT_FALSE(detect_sporadic_e(e.y, e.z, slip, std::vector<DelayJump>{layer}));
}

TEST(shell_path_km, BothSidesOfTheTangentPoint) {
  EXPECT_DOUBLE_EQ(shell_path_km(RE + 110, RE + 104, RE + 106), 0.0);
  EXPECT_NEAR(shell_path_km(RE + 104, RE + 104, RE + 106),
              2 * std::sqrt(std::pow(RE + 106, 2) - std::pow(RE + 104, 2)),
              1e-9);
  EXPECT_NEAR(shell_path_km(RE + 105, RE + 104, RE + 106),
              2 * std::sqrt(std::pow(RE + 106, 2) - std::pow(RE + 105, 2)),
              1e-9);
}

}  // namespace
}  // namespace roedp
