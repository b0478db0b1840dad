#include "obs/delay_jump.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "obs/delay_noise.hpp"

namespace roedp {
namespace {

// A smooth delay curve like that of an occultation: a broad bump on a constant bias.
std::vector<double> smooth(std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    y[i] = 30.0 * std::exp(-10.0 * (t - 0.7) * (t - 0.7)) + 3.0;
  }
  return y;
}

TEST(largest_delay_jump, FindsAStepAtItsPlaceAndSizeOnASmoothCurve) {
  for (const std::size_t at : {2u, 150u, 396u}) {
    SCOPED_TRACE(at);
    std::vector<double> y = smooth(400);
    for (std::size_t i = at + 1; i < y.size(); ++i) y[i] += 5.0;
    const auto j = largest_delay_jump(y);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->index, static_cast<int>(at));
    EXPECT_NEAR(j->size_m, 5.0, 1e-3);
  }
  // Without the step, the curve leaves almost nothing.
  const auto j = largest_delay_jump(smooth(400));
  ASSERT_TRUE(j);
  EXPECT_LT(j->size_m, 1e-3);
}

TEST(largest_delay_jump, WhiteNoiseStaysWithinSixOfItsSigmas) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<double> y = smooth(3000);
  for (double& v : y) v += noise(gen);
  const auto j = largest_delay_jump(y);
  ASSERT_TRUE(j);
  const double sigma = delay_noise_sigma(y) * delay_jump_noise_factor;
  EXPECT_GT(j->size_m, 2.0 * sigma);
  EXPECT_LT(j->size_m, 6.0 * sigma);
}

TEST(largest_delay_jump, ShortRunsAndValuesThatAreNotNumbers) {
  EXPECT_FALSE(largest_delay_jump(std::vector<double>{1, 2, 3, 4, 5}));
  const auto one = largest_delay_jump(std::vector<double>{0, 0, 0, 1, 1, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->index, 2);
  EXPECT_DOUBLE_EQ(one->size_m, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(largest_delay_jump(std::vector<double>{0, 0, nan, 0, 0, 0}));
  std::vector<double> y(20, 2.0);
  y[3] = nan;
  y[15] = 3.0;  // a spike: steps of +1 and -1
  const auto j = largest_delay_jump(y);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->index, 14);
}

// Tangent altitudes falling 2.4 km per epoch from 800 km, every `every`-th epoch left out
// (0: none), and a smooth delay curve on them with a step of `slip` m below slip_km.
struct Samples {
  std::vector<double> z, y;
};
Samples run(std::size_t n, std::size_t every, double slip = 0, double slip_km = 0) {
  Samples r;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = 800.0 - 2.4 * static_cast<double>(i);
    if (every != 0 && i % every == every - 1) continue;
    r.z.push_back(z);
    r.y.push_back(40.0 * std::exp(-std::pow((z - 250.0) / 180.0, 2)) + 3.0 +
                  (z < slip_km ? slip : 0.0));
  }
  return r;
}

const DelayJump& largest(const std::vector<DelayJump>& steps) {
  const DelayJump* best = &steps.front();
  for (const DelayJump& s : steps)
    if (s.size_m > best->size_m) best = &s;
  return *best;
}

TEST(delay_steps, AsTheFifthDifferenceOnEqualStepsAndBlindToGaps) {
  const Samples plain = run(330, 0, 1.0, 301.0);
  const std::vector<DelayJump> steps = delay_steps(plain.y, plain.z);
  ASSERT_EQ(steps.size(), plain.y.size() - 5);
  const auto old = largest_delay_jump(plain.y);
  EXPECT_EQ(largest(steps).size_m, old->size_m);
  EXPECT_EQ(largest(steps).index, old->index);
  EXPECT_EQ(largest(steps).noise_factor, delay_jump_noise_factor);

  for (const std::size_t every : {5u, 11u, 41u}) {
    SCOPED_TRACE(every);
    // Index differences across the gaps take the curve's slope for a step of up to 0.3 m.
    const Samples smooth = run(330, every);
    EXPECT_GT(largest_delay_jump(smooth.y)->size_m, 0.1);
    EXPECT_LT(largest(delay_steps(smooth.y, smooth.z)).size_m, 1e-3);
    // A slip, also one that falls into a gap (epoch 209 dropped when every 5th is), keeps
    // its size and place.
    for (const double at : {301.0, 299.2}) {
      const Samples slipped = run(330, every, 1.0, at);
      const std::vector<DelayJump> s = delay_steps(slipped.y, slipped.z);
      const DelayJump& j = largest(s);
      EXPECT_NEAR(j.size_m, 1.0, 1e-3);
      const auto i = static_cast<std::size_t>(j.index);
      EXPECT_GE(slipped.z[i], at);
      EXPECT_LT(slipped.z[i + 1], at);
      EXPECT_GE(j.noise_factor, delay_jump_noise_factor);
    }
  }
}

TEST(delay_steps, ASlipNextToALargerStepAcrossAGap) {
  // A 1 m slip four rays (9.6 km) above a 5 m one: where the slip's stencils span a gap, the
  // larger step answers more there too, and the slip must still show with its size.
  for (const std::size_t every : {5u, 7u, 11u}) {
    for (const double at : {311.0, 310.0, 308.9, 307.7}) {
      SCOPED_TRACE(every);
      SCOPED_TRACE(at);
      Samples s = run(330, every, 5.0, at - 9.6);
      for (std::size_t i = 0; i < s.z.size(); ++i)
        if (s.z[i] < at) s.y[i] += 1.0;
      double found = 0;
      for (const DelayJump& j : delay_steps(s.y, s.z)) {
        const auto i = static_cast<std::size_t>(j.index);
        if (s.z[i] >= at && s.z[i + 1] < at) found = j.size_m;
      }
      EXPECT_NEAR(found, 1.0, 1e-3);
    }
  }
}

}  // namespace
}  // namespace roedp
