/*
 * Estimates the white noise on a run of delays from their fourth differences, which suppress the
 * smooth signal. Both overloads build the differences and pass them to noise_of; the one with
 * altitudes takes its weights from difference_weights and skips stencils that have none. The
 * result is 0 when no difference can be formed.
 */
#include "obs/delay_noise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "obs/delay_spacing.hpp"

namespace roedp {

namespace {

// Median of v (reordered); v is not empty.
double median(std::vector<double>& v) {
  const std::size_t n = v.size();
  const std::size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  // nth_element leaves nothing larger than upper before mid, so the largest value there is the
  // other middle one: 4 1 3 2 gives 2 and 3, hence 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// The noise from the fourth differences d4 (not empty).
double noise_of(const std::vector<double>& d4) {
  // A copy, because median reorders its argument.
  std::vector<double> dev = d4;
  const double center = median(dev);
  for (std::size_t i = 0; i < d4.size(); ++i) dev[i] = std::abs(d4[i] - center);
  return 1.4826 * median(dev) / std::sqrt(70.0);
}

}  // namespace

double delay_noise_sigma(std::span<const double> y) {
  if (y.size() < 5) return 0.0;
  std::vector<double> d4(y.size() - 4);
  for (std::size_t i = 0; i < d4.size(); ++i)
    d4[i] = y[i] - 4.0 * y[i + 1] + 6.0 * y[i + 2] - 4.0 * y[i + 3] + y[i + 4];
  return noise_of(d4);
}

double delay_noise_sigma(std::span<const double> y, std::span<const double> z) {
  if (y.size() < 5 || z.size() != y.size()) return 0.0;
  const std::vector<int> missing = missing_epochs(z);
  std::vector<double> d4;
  d4.reserve(y.size() - 4);
  for (std::size_t i = 0; i + 4 < y.size(); ++i) {
    const auto w = difference_weights(z, missing, i, 5);
    if (!w) continue;
    double d = 0;
    for (std::size_t k = 0; k < 5; ++k) d += (*w)[k] * y[i + k];
    d4.push_back(d);
  }
  return d4.empty() ? 0.0 : noise_of(d4);
}

}  // namespace roedp
