#include "obs/delay_jump.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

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
  // The stencil starting at ray k (rays k .. k+5) and its fifth difference of the delays.
  const std::size_t nstencils = y.size() - 5;
  std::vector<std::optional<std::vector<double>>> w(nstencils);
  std::vector<double> d5(nstencils, 0.0);
  for (std::size_t k = 0; k < nstencils; ++k) {
    w[k] = difference_weights(z, missing, k, 6);
    if (w[k])
      for (std::size_t m = 0; m < 6; ++m) d5[k] += (*w[k])[m] * y[k + m];
  }
  // The least-squares step H after ray i that explains the fifth differences of every stencil
  // that spans it, min sum (d5_k - H b_k)^2 with b_k the stencil's response to a unit step
  // there; with the sum of squares it explains, (sum d5_k b_k)^2 / sum b_k^2, which is largest
  // where the step is, and the weights of H on the delays.
  struct Fit {
    double h = 0, explained = 0;
    double norm = 0;  // of the weights of H on the delays
  };
  const auto fit = [&](std::size_t i, bool with_norm) {
    Fit f;
    double ab = 0, bb = 0;
    const std::size_t first = i >= 4 ? i - 4 : 0;
    double c[10] = {};  // on rays first .. first + 9
    for (std::size_t k = first; k <= i && k < nstencils; ++k) {
      if (!w[k]) continue;
      double b = 0;
      for (std::size_t m = i + 1 - k; m < 6; ++m) b += (*w[k])[m];
      ab += d5[k] * b;
      bb += b * b;
      for (std::size_t m = 0; m < 6; ++m) c[k - first + m] += b * (*w[k])[m];
    }
    if (!(bb > 0)) return f;
    f.h = ab / bb;
    f.explained = ab * ab / bb;
    if (with_norm)
      for (const double v : c) f.norm += (v / bb) * (v / bb);
    return f;
  };
  for (std::size_t i = 2; i + 3 < y.size(); ++i) {
    const std::optional<std::vector<double>>& centre = w[i - 2];
    if (!centre) continue;
    if ((*centre)[0] == -1.0 && (*centre)[5] == 1.0) {
      // Equal steps: the fifth difference is the step itself.
      const double size = std::fabs(d5[i - 2]) / 6.0;
      if (!std::isnan(size)) steps.push_back({size, static_cast<int>(i), delay_jump_noise_factor});
      continue;
    }
    // Across a gap a stencil alone may answer more to a step next to it than to its own, and
    // take the neighbour's step for a larger one: the step after ray i counts only where it
    // explains more than a step after any of the rays near it.
    const Fit f = fit(i, true);
    if (std::isnan(f.h) || !(f.explained > 0)) continue;
    bool largest = true;
    for (std::size_t k = std::max<std::size_t>(i, 6) - 4; k <= i + 4 && k + 3 < y.size() && largest;
         ++k)
      if (k != i && fit(k, false).explained > f.explained) largest = false;
    if (!largest) continue;
    steps.push_back({std::fabs(f.h), static_cast<int>(i), std::sqrt(f.norm)});
  }
  return steps;
}

}  // namespace roedp
