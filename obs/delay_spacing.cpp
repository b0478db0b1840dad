/*
 * Finds gaps in a run of rays from the spacing of their tangent altitudes and gives difference
 * stencils weights that fit that spacing. The counts from missing_epochs are passed to
 * difference_weights, which picks plain binomial weights, divided-difference weights or none. Both
 * must be given the same altitudes, as entry j belongs to rays j and j + 1.
 */
#include "obs/delay_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace roedp {

namespace {

constexpr std::size_t normal_step_half_window = 8;

}  // namespace

std::vector<int> missing_epochs(std::span<const double> z) {
  std::vector<int> missing;
  if (z.size() < 2) return missing;
  const std::size_t n = z.size() - 1;
  std::vector<double> step(n);
  for (std::size_t j = 0; j < n; ++j) step[j] = std::fabs(z[j + 1] - z[j]);
  missing.assign(n, 0);
  std::vector<double> window;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = j >= normal_step_half_window ? j - normal_step_half_window : 0;
    const std::size_t hi = std::min(n, j + normal_step_half_window + 1);
    window.assign(step.begin() + static_cast<std::ptrdiff_t>(lo),
                  step.begin() + static_cast<std::ptrdiff_t>(hi));
    // The lower quartile: with every 2nd or 3rd epoch missing, half the spacings are gaps.
    const auto quartile = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 4);
    std::nth_element(window.begin(), quartile, window.end());
    const double normal = *quartile;
    // The entry stays 0, no gap, where no positive normal step or finite spacing exists.
    if (!(normal > 0) || !std::isfinite(step[j])) continue;
    // A spacing of 0.5 km where 0.25 is normal gives round(2) - 1 = 1 missing epoch.
    missing[j] = std::max(0, static_cast<int>(std::lround(step[j] / normal)) - 1);
  }
  return missing;
}

std::optional<std::vector<double>> difference_weights(std::span<const double> z,
                                                      std::span<const int> missing,
                                                      std::size_t first,
                                                      std::size_t count) {
  // The binomial weights of the (count-1)-th difference, last one +1.
  std::vector<double> w(count);
  double c = 1;
  const std::size_t order = count - 1;
  // Filled from the last weight back; count = 5 gives c = 1, 4, 6, 4, 1 with alternating signs.
  for (std::size_t k = 0; k <= order; ++k) {
    w[order - k] = (k % 2 == 0 ? 1.0 : -1.0) * c;
    c = c * static_cast<double>(order - k) / static_cast<double>(k + 1);
  }
  bool gap = false;
  for (std::size_t j = first; j + 1 < first + count; ++j) {
    if (missing[j] > max_bridged_missing_epochs) return std::nullopt;
    if (missing[j] > 0) gap = true;
  }
  // Returned unscaled, since delay_steps recognises equal steps by end weights of exactly -1 and
  // 1.
  if (!gap) return w;

  double norm_binomial = 0;
  for (const double v : w) norm_binomial += v * v;
  std::vector<double> d(count);
  double norm = 0;
  for (std::size_t k = 0; k < count; ++k) {
    double p = 1;
    for (std::size_t j = 0; j < count; ++j)
      if (j != k) p *= z[first + k] - z[first + j];
    // Zero means two rays at the same altitude, for which no divided difference exists.
    if (!(p != 0) || !std::isfinite(p)) return std::nullopt;
    d[k] = 1.0 / p;
    norm += d[k] * d[k];
  }
  // The sign of the binomial weights: the last weight positive.
  const double scale = std::sqrt(norm_binomial / norm) * (d.back() > 0 ? 1.0 : -1.0);
  // On falling altitudes the last of six weights has five negative factors, so scale turns its
  // sign.
  for (double& v : d) v *= scale;
  return d;
}

}  // namespace roedp
