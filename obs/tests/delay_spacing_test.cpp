#include "obs/delay_spacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace roedp {
namespace {

// Tangent altitudes of a setting event whose descent slows from 2.6 to 2.2 km per epoch,
// without the epochs listed.
std::vector<double> altitudes(std::size_t n, const std::vector<std::size_t>& dropped = {}) {
  std::vector<double> z;
  double h = 800;
  for (std::size_t i = 0; i < n; ++i) {
    bool drop = false;
    for (const std::size_t d : dropped) drop = drop || d == i;
    if (!drop) z.push_back(h);
    h -= 2.6 - 0.4 * static_cast<double>(i) / static_cast<double>(n);
  }
  return z;
}

TEST(missing_epochs, CountsTheEpochsOfEachGapAndNoneForASlowlyChangingStep) {
  EXPECT_EQ(missing_epochs(altitudes(300)), std::vector<int>(299, 0));
  // Epoch 10 dropped: one missing between kept 9 and 10; 40..42: three between 38 and 39.
  const std::vector<int> m = missing_epochs(altitudes(100, {10, 40, 41, 42}));
  std::vector<int> expected(95, 0);
  expected[9] = 1;
  expected[38] = 3;
  EXPECT_EQ(m, expected);
  // Every 5th dropped: the normal step is still the median.
  const std::vector<int> fifth = missing_epochs(altitudes(60, {4, 9, 14, 19, 24, 29, 34}));
  int gaps = 0;
  for (const int g : fifth) gaps += g;
  EXPECT_EQ(gaps, 7);
  EXPECT_TRUE(missing_epochs(std::vector<double>{1.0}).empty());
}

TEST(difference_weights, BinomialOnEqualStepsDividedAcrossAGapNoneAcrossALongOne) {
  const std::vector<double> z = altitudes(40, {20, 30, 31, 32, 33});
  const std::vector<int> m = missing_epochs(z);
  EXPECT_EQ(difference_weights(z, m, 2, 6), (std::vector<double>{-1, 5, -10, 10, -5, 1}));
  EXPECT_EQ(difference_weights(z, m, 2, 5), (std::vector<double>{1, -4, 6, -4, 1}));

  // Across the gap at 20: a quartic in z leaves nothing, the norm is that of the binomials.
  const auto w = difference_weights(z, m, 17, 6);
  ASSERT_TRUE(w);
  double sum = 0, norm = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    const double t = z[17 + k] / 100;
    sum += (*w)[k] * (3 - t + 2 * t * t - t * t * t + 0.5 * t * t * t * t);
    norm += (*w)[k] * (*w)[k];
  }
  EXPECT_NEAR(sum, 0.0, 1e-9);
  EXPECT_NEAR(norm, 252.0, 1e-9);
  EXPECT_GT(w->back(), 0.0);

  // Four epochs missing at 30..33: not bridged.
  EXPECT_FALSE(difference_weights(z, m, 25, 6));
}

}  // namespace
}  // namespace roedp
