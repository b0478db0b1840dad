/*
 * Derives the E peak, the vertical TEC and the sporadic-E flags from a profile whose levels run
 * upwards. retrieved_count() splits it: peak and flags use only retrieved levels, the model TEC
 * starts at the last of them, and the total takes all levels.
 */
#include "run/verdict/profile_quantities.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "run/verdict/quality_flags.hpp"

namespace roedp {

namespace {

// Trapezoidal integral of the density over the levels first .. last (0-based), TECU.
std::optional<double> integral(const ExtProfile& e, int first, int last) {
  const int n =
      std::min({e.next, static_cast<int>(e.ext_alt.size()), static_cast<int>(e.ext_ne.size())});
  first = std::max(first, 0);
  last = std::min(last, n - 1);
  if (last - first < 1) return std::nullopt;
  double sum = 0;
  // Densities of 1e11 and 3e11 at 300 and 310 km add 2e12, which the scaling below turns into 0.2
  // TECU.
  for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i)
    sum += 0.5 * (e.ext_ne[i] + e.ext_ne[i + 1]) * (e.ext_alt[i + 1] - e.ext_alt[i]);
  const double tec = sum * 1e3 / el_m2_per_tecu;  // km to m
  if (!std::isfinite(tec)) return std::nullopt;
  return tec;
}

}  // namespace

std::optional<EPeak> e_peak(const ExtProfile& e, bool at_vertex) {
  const int nret = retrieved_count(e);
  std::optional<std::size_t> best;
  // The bounds keep both neighbours among the retrieved levels, so the lowest and highest of these
  // cannot be the peak.
  for (int i = 1; i + 1 < nret; ++i) {
    const auto u = static_cast<std::size_t>(i);
    const double z = e.ext_alt[u], ne = e.ext_ne[u];
    if (z < e_region_min_km || z > e_region_max_km || !(ne > 0)) continue;
    if (!(ne > e.ext_ne[u - 1] && ne > e.ext_ne[u + 1])) continue;
    if (!best || ne > e.ext_ne[*best]) best = u;
  }
  if (!best) return std::nullopt;
  const std::size_t i = *best;
  EPeak p{e.ext_ne[i], e.ext_alt[i]};
  if (!at_vertex) return p;
  const double z0 = e.ext_alt[i - 1], z1 = e.ext_alt[i], z2 = e.ext_alt[i + 1];
  const double n0 = e.ext_ne[i - 1], n1 = e.ext_ne[i], n2 = e.ext_ne[i + 1];
  // Divided differences: n(z) = n0 + d1 (z - z0) + d2 (z - z0)(z - z1); d2 < 0 at a maximum.
  const double d01 = (n1 - n0) / (z1 - z0);
  const double d12 = (n2 - n1) / (z2 - z1);
  const double d2 = (d12 - d01) / (z2 - z0);
  // Also catches NaN, leaving the level itself as the peak.
  if (!(d2 < 0)) return p;
  // The slope of n(z) is zero here: densities 1, 3, 2 at 100, 110, 120 km give d01 = 0.2, d2 =
  // -0.015 and a vertex at 111.67 km.
  const double zp = (z0 + z1) / 2 - d01 / (2 * d2);
  p.hme = zp;
  p.nme = n0 + d01 * (zp - z0) + d2 * (zp - z0) * (zp - z1);
  return p;
}

std::optional<double> vertical_tec(const ExtProfile& e) { return integral(e, 0, e.next - 1); }

std::optional<double> vertical_tec_model(const ExtProfile& e) {
  // Starting one level below the model counts the interval that joins the two parts.
  return integral(e, retrieved_count(e) - 1, e.next - 1);
}

std::vector<signed char> sporadic_e_levels(const ExtProfile& e,
                                           const std::optional<double>& es_altitude_km,
                                           double half_width_km) {
  std::vector<signed char> flag(static_cast<std::size_t>(std::max(e.next, 0)), 0);
  if (!es_altitude_km) return flag;
  // Model levels keep 0 even when the layer's band reaches them.
  const int nret = std::min(retrieved_count(e), static_cast<int>(flag.size()));
  for (int i = 0; i < nret; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (std::fabs(e.ext_alt[u] - *es_altitude_km) <= half_width_km) flag[u] = 1;
  }
  return flag;
}

}  // namespace roedp
