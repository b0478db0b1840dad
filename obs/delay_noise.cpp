#include "obs/delay_noise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace roedp {

namespace {

// Median of v (reordered); v is not empty.
double median(std::vector<double>& v) {
  const std::size_t n = v.size();
  const std::size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

}  // namespace

double delay_noise_sigma(std::span<const double> y) {
  if (y.size() < 5) return 0.0;
  std::vector<double> d4(y.size() - 4);
  for (std::size_t i = 0; i < d4.size(); ++i)
    d4[i] = y[i] - 4.0 * y[i + 1] + 6.0 * y[i + 2] - 4.0 * y[i + 3] + y[i + 4];
  std::vector<double> dev = d4;
  const double center = median(dev);
  for (std::size_t i = 0; i < d4.size(); ++i) dev[i] = std::abs(d4[i] - center);
  return 1.4826 * median(dev) / std::sqrt(70.0);
}

}  // namespace roedp
