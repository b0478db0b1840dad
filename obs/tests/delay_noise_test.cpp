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

// A smooth delay curve at tangent altitudes falling 2.4 km per epoch from 800 km, every
// `every`-th epoch left out (0: none).
struct Samples {
  std::vector<double> z, y;
};
Samples smooth_run(std::size_t n, std::size_t every, double sigma = 0, unsigned seed = 1) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples r;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = 800.0 - 2.4 * static_cast<double>(i);
    const double e = sigma * noise(gen);
    if (every != 0 && i % every == every - 1) continue;
    r.z.push_back(z);
    r.y.push_back(40.0 * std::exp(-std::pow((z - 250.0) / 180.0, 2)) + 3.0 + e);
  }
  return r;
}

TEST(delay_noise_sigma, WithAltitudesTheSameWithoutGapsAndBlindToThem) {
  const Samples plain = smooth_run(330, 0, 0.003);
  EXPECT_EQ(delay_noise_sigma(plain.y, plain.z), delay_noise_sigma(plain.y));
  for (const std::size_t every : {5u, 11u, 41u}) {
    SCOPED_TRACE(every);
    // Noise-free: index differences across the gaps read the curve's slope as noise (their
    // median does once a fifth of them cross a gap).
    const Samples smooth = smooth_run(330, every);
    if (every == 5) {
      EXPECT_GT(delay_noise_sigma(smooth.y), 1e-3);
    }
    EXPECT_LT(delay_noise_sigma(smooth.y, smooth.z), 1e-5);
    // Noisy: the estimate reads the noise with or without the drops.
    const Samples noisy = smooth_run(3000, every, 0.003, 5);
    EXPECT_NEAR(delay_noise_sigma(noisy.y, noisy.z), 0.003, 0.1 * 0.003);
  }
}

}  // namespace
}  // namespace roedp
