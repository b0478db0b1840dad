#include "obs/delay_jump.hpp"

#include <cmath>
#include <cstddef>

namespace roedp {

std::optional<DelayJump> largest_delay_jump(std::span<const double> y) {
  std::optional<DelayJump> best;
  if (y.size() < 6) return best;
  for (std::size_t i = 2; i + 3 < y.size(); ++i) {
    const double d5 =
        y[i - 2] - 5.0 * y[i - 1] + 10.0 * y[i] - 10.0 * y[i + 1] + 5.0 * y[i + 2] - y[i + 3];
    const double s = std::fabs(d5) / 6.0;
    if (std::isnan(s)) continue;
    if (!best || s > best->size_m) best = DelayJump{s, static_cast<int>(i)};
  }
  return best;
}

}  // namespace roedp
