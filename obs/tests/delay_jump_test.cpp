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

}  // namespace
}  // namespace roedp
