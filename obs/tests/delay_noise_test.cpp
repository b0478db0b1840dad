#include "obs/delay_noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace roedp {
namespace {

TEST(delay_noise_sigma, ReadsWhiteNoiseOfKnownSizeOnASmoothSignal) {
  for (const double sigma : {0.002, 0.005}) {
    SCOPED_TRACE(sigma);
    std::mt19937_64 gen(7);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<double> y(3000);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double t = static_cast<double>(i) / 3000.0;
      y[i] = 40.0 * std::exp(-8.0 * (t - 0.6) * (t - 0.6)) + 3.0 + noise(gen);
    }
    EXPECT_NEAR(delay_noise_sigma(y), sigma, 0.08 * sigma);
  }
}

TEST(delay_noise_sigma, SmallSetsAndTheEvenMedian) {
  EXPECT_EQ(delay_noise_sigma(std::vector<double>{}), 0.0);
  EXPECT_EQ(delay_noise_sigma(std::vector<double>{1, 5, 2, 8}), 0.0);
  // One fourth difference: its deviation from itself is 0.
  EXPECT_EQ(delay_noise_sigma(std::vector<double>{0, 0, 0, 0, 1}), 0.0);
  // Fourth differences 1 and -4: median -1.5, both deviations 2.5.
  EXPECT_DOUBLE_EQ(delay_noise_sigma(std::vector<double>{0, 0, 0, 0, 1, 0}),
                   1.4826 * 2.5 / std::sqrt(70.0));
  // A cubic has no fourth difference.
  std::vector<double> cubic(50);
  for (std::size_t i = 0; i < cubic.size(); ++i) {
    const double t = static_cast<double>(i);
    cubic[i] = 0.5 * t * t * t - 2 * t + 1;
  }
  EXPECT_LT(delay_noise_sigma(cubic), 1e-10);
}

}  // namespace
}  // namespace roedp
