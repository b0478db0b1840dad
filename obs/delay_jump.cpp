#include "obs/delay_jump.hpp"

#include <cmath>
#include <cstddef>

#include "obs/delay_spacing.hpp"

namespace roedp {

std::optional<DelayJump> largest_delay_jump(std::span<const double> y) {
  std::optional<DelayJump> best;
  if (y.size() < 6) return best;
  for (std::size_t i = 2; i + 3 < y.size(); ++i) {
    const double d5 =
        y[i - 2] - 5.0 * y[i - 1] + 10.0 * y[i] - 10.0 * y[i + 1] + 5.0 * y[i + 2] - y[i + 3];
    const double s = std::fabs(d5) / 6.0;
    if (std::isnan(s)) continue;
    if (!best || s > best->size_m)
      best = DelayJump{s, static_cast<int>(i), delay_jump_noise_factor};
  }
  return best;
}

std::vector<DelayJump> delay_steps(std::span<const double> y, std::span<const double> z) {
  std::vector<DelayJump> steps;
  if (y.size() < 6 || z.size() != y.size()) return steps;
  const std::vector<int> missing = missing_epochs(z);
  for (std::size_t i = 2; i + 3 < y.size(); ++i) {
    const auto w = difference_weights(z, missing, i - 2, 6);
    if (!w) continue;
    double d5 = 0, norm = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      d5 += (*w)[k] * y[i - 2 + k];
      norm += (*w)[k] * (*w)[k];
    }
    // The response to a unit step after each ray of the stencil; the step is placed where it
    // is largest, between the middle rays on equal steps.
    double unit = 0, tail = 0;
    int at = 2;
    for (int split = 4; split >= 0; --split) {
      tail += (*w)[static_cast<std::size_t>(split) + 1];
      if (std::fabs(tail) > unit || (split == 2 && std::fabs(tail) == unit)) {
        unit = std::fabs(tail);
        at = split;
      }
    }
    const double s = std::fabs(d5) / unit;
    if (std::isnan(s)) continue;
    const bool equal_steps = (*w)[0] == -1.0 && (*w)[5] == 1.0 && unit == 6.0;
    steps.push_back({s,
                     static_cast<int>(i) - 2 + at,
                     equal_steps ? delay_jump_noise_factor : std::sqrt(norm) / unit});
  }
  return steps;
}

}  // namespace roedp
