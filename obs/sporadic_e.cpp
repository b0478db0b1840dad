#include "obs/sporadic_e.hpp"

#include <cmath>
#include <cstddef>

#include "common/Mod_Const.hpp"
#include "common/lapack.hpp"

namespace roedp {

namespace {

namespace es = sporadic_e;

constexpr int trend_terms = 5;
// Altitudes of the trend are scaled by this (km), so that its columns are of one size.
constexpr double trend_scale_km = 50.0;

struct Fit {
  double coefficient = 0;  // of the extra column
  double rss = 0;          // residual sum of squares
};

// Least squares of y on a quartic in z about z0, the column extra and unit steps after the
// rays in steps (window indices); absent when rank deficient.
std::optional<Fit> fit(std::span<const double> y,
                       std::span<const double> z,
                       double z0,
                       const std::vector<double>& extra,
                       std::span<const std::size_t> steps) {
  const std::size_t m = y.size();
  const int n = trend_terms + 1 + static_cast<int>(steps.size());
  if (static_cast<std::size_t>(n) >= m) return std::nullopt;
  std::vector<double> a(m * static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < m; ++i) {
    const double t = (z[i] - z0) / trend_scale_km;
    double v = 1;
    for (int k = 0; k < trend_terms; ++k, v *= t) a[static_cast<std::size_t>(k) * m + i] = v;
    a[static_cast<std::size_t>(trend_terms) * m + i] = extra[i];
    for (std::size_t k = 0; k < steps.size(); ++k)
      a[(static_cast<std::size_t>(trend_terms) + 1 + k) * m + i] = i > steps[k] ? 1.0 : 0.0;
  }
  std::vector<double> b(y.begin(), y.end());
  if (gels(static_cast<int>(m), n, a, b) != 0) return std::nullopt;
  Fit f;
  f.coefficient = b[static_cast<std::size_t>(trend_terms)];
  for (std::size_t i = static_cast<std::size_t>(n); i < m; ++i) f.rss += b[i] * b[i];
  return f;
}

}  // namespace

double shell_path_km(double p, double r_bottom, double r_top) {
  const auto half = [p](double r) { return r > p ? std::sqrt((r - p) * (r + p)) : 0.0; };
  return 2.0 * (half(r_top) - half(r_bottom));
}

std::optional<SporadicE> detect_sporadic_e(std::span<const double> y,
                                           std::span<const double> z,
                                           const DelayJump& jump,
                                           std::span<const DelayJump> slips) {
  const auto j = static_cast<std::size_t>(jump.index);
  if (y.size() != z.size() || j + 1 >= z.size()) return std::nullopt;
  const double at = 0.5 * (z[j] + z[j + 1]);
  if (!(at >= es::min_altitude_km && at <= es::max_altitude_km) || !(jump.size_m > es::min_step_m))
    return std::nullopt;

  // The rays of the window: reader order runs down in tangent altitude.
  std::size_t lo = j, hi = j + 1;
  while (lo > 0 && (z[lo - 1] <= at + es::window_half_width_km || j - lo + 1 < es::min_rays_side))
    --lo;
  while (hi + 1 < z.size() &&
         (z[hi + 1] >= at - es::window_half_width_km || hi - j < es::min_rays_side))
    ++hi;
  if (j - lo + 1 < es::min_rays_side || hi - j < es::min_rays_side) return std::nullopt;
  const std::size_t m = hi - lo + 1;
  const std::span<const double> yw = y.subspan(lo, m), zw = z.subspan(lo, m);
  for (std::size_t i = 0; i < m; ++i)
    if (!std::isfinite(yw[i]) || !std::isfinite(zw[i])) return std::nullopt;

  // The slips of the window away from the jump: a step of their own in both fits.
  std::vector<std::size_t> nuisance;
  for (const DelayJump& s : slips) {
    const auto k = static_cast<std::size_t>(s.index);
    if (k >= lo && k < hi && (k + es::own_steps_rays < j || k > j + es::own_steps_rays))
      nuisance.push_back(k - lo);
  }

  // The best step between two rays near the jump.
  std::optional<Fit> step;
  std::vector<double> column(m);
  for (std::size_t s = j >= lo + 3 ? j - 3 : lo; s <= j + 3 && s < hi; ++s) {
    for (std::size_t i = 0; i < m; ++i) column[i] = lo + i > s ? 1.0 : 0.0;
    const std::optional<Fit> f = fit(yw, zw, at, column, nuisance);
    if (f && (!step || f->rss < step->rss)) step = f;
  }
  if (!step) return std::nullopt;

  // The best layer.
  std::optional<Fit> layer;
  double centre = 0, thickness = 0;
  const int ncentres = static_cast<int>(std::lround(2 * es::centre_range_km / es::centre_step_km));
  for (const double d : es::thicknesses_km) {
    for (int c = 0; c <= ncentres; ++c) {
      const double a = at - es::centre_range_km + c * es::centre_step_km;
      for (std::size_t i = 0; i < m; ++i)
        column[i] = shell_path_km(RE + zw[i], RE + a - 0.5 * d, RE + a + 0.5 * d);
      const std::optional<Fit> f = fit(yw, zw, at, column, nuisance);
      if (f && f->coefficient > 0 && (!layer || f->rss < layer->rss)) {
        layer = f;
        centre = a;
        thickness = d;
      }
    }
  }
  if (!layer || !(layer->rss <= es::residual_ratio * step->rss)) return std::nullopt;

  SporadicE e;
  e.altitude_km = centre;
  e.thickness_km = thickness;
  e.excess_density = layer->coefficient * ne_factor;
  e.delay_step_m = jump.size_m;
  return e;
}

}  // namespace roedp
