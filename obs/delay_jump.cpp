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
  // The steps after rays i and k fitted together to the stencils spanning either: H_i, and
  // the norm of its weights on the delays. Absent when the two cannot be told apart.
  const auto joint = [&](std::size_t i, std::size_t k) -> std::optional<DelayJump> {
    const std::size_t lo = std::min(i, k), hi = std::max(i, k);
    const std::size_t first = lo >= 4 ? lo - 4 : 0;
    double sii = 0, skk = 0, sik = 0, ai = 0, ak = 0;
    // The responses of the stencils first .. hi to unit steps after rays i and k.
    std::vector<double> bi(hi + 1 - first, 0.0), bk(hi + 1 - first, 0.0);
    for (std::size_t s = first; s <= hi && s < nstencils; ++s) {
      if (!w[s]) continue;
      double& u = bi[s - first];
      double& v = bk[s - first];
      for (std::size_t m = 0; m < 6; ++m) {
        if (s + m > i) u += (*w[s])[m];
        if (s + m > k) v += (*w[s])[m];
      }
      sii += u * u;
      skk += v * v;
      sik += u * v;
      ai += d5[s] * u;
      ak += d5[s] * v;
    }
    const double det = sii * skk - sik * sik;
    if (!(det > 1e-9 * sii * skk)) return std::nullopt;
    std::vector<double> c(hi + 6 - first, 0.0);  // weights of H_i on rays first ..
    for (std::size_t s = first; s <= hi && s < nstencils; ++s) {
      if (!w[s]) continue;
      const double g = (skk * bi[s - first] - sik * bk[s - first]) / det;
      for (std::size_t m = 0; m < 6; ++m) c[s - first + m] += g * (*w[s])[m];
    }
    double norm = 0;
    for (const double v : c) norm += v * v;
    const double h = (skk * ai - sik * ak) / det;
    if (std::isnan(h)) return std::nullopt;
    return DelayJump{std::fabs(h), static_cast<int>(i), std::sqrt(norm)};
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
    // take the neighbour's step for a larger one: where a step after one of the rays near i
    // explains more, the step after i is fitted together with it, which leaves nothing of
    // the neighbour's step in H and keeps a step of its own that lies next to a larger one.
    const Fit f = fit(i, true);
    if (std::isnan(f.h) || !(f.explained > 0)) continue;
    std::size_t larger = i;
    double most = f.explained;
    for (std::size_t k = std::max<std::size_t>(i, 6) - 4; k <= i + 4 && k + 3 < y.size(); ++k) {
      if (k == i) continue;
      const double e = fit(k, false).explained;
      if (e > most) {
        most = e;
        larger = k;
      }
    }
    if (larger == i) {
      steps.push_back({std::fabs(f.h), static_cast<int>(i), std::sqrt(f.norm)});
    } else if (const std::optional<DelayJump> j = joint(i, larger)) {
      steps.push_back(*j);
    }
  }
  return steps;
}

}  // namespace roedp
