#include "run/quality_flags.hpp"

#include <algorithm>
#include <cmath>

namespace roedp {

namespace {

double at(const std::vector<double>& v, int i) { return v[static_cast<std::size_t>(i)]; }

}  // namespace

int retrieved_count(const ExtProfile& e) {
  const int n = std::min({e.next,
                          static_cast<int>(e.ext_alt.size()),
                          static_cast<int>(e.ext_ne.size()),
                          static_cast<int>(e.ext_sigma.size())});
  return std::clamp(e.ntop - 1, 0, std::max(n, 0));
}

QualityFlags compute_flags(const RetrievalResult& res) {
  const InversionReport& report = res.inversion.report;
  QualityFlags q;
  const ExtProfile& e = res.ext;
  const int nret = retrieved_count(e);

  // Peak: the largest positive density; scanning upwards with a strict test keeps the lowest
  // level of a tie. NaN never compares greater and is passed over.
  double peak = 0;
  for (int i = 0; i < nret; ++i) {
    if (at(e.ext_ne, i) > peak) {
      peak = at(e.ext_ne, i);
      q.nmf2 = peak;
      q.hmf2 = at(e.ext_alt, i);
    }
  }
  q.hmf2_plausible = q.hmf2 && *q.hmf2 >= hmf2_plausible_min_km && *q.hmf2 <= hmf2_plausible_max_km;

  for (int i = 0; i < nret; ++i) {
    if (at(e.ext_ne, i) < 0) {
      ++q.n_negative_density;
      const double z = at(e.ext_alt, i);
      if (!q.lowest_negative_altitude_km || z < *q.lowest_negative_altitude_km)
        q.lowest_negative_altitude_km = z;
    }
  }

  for (int i = 1; i < nret; ++i) {
    const double n1 = at(e.ext_ne, i - 1), n2 = at(e.ext_ne, i);
    const double mean = 0.5 * (std::fabs(n1) + std::fabs(n2));
    if (mean == 0) continue;  // two zero levels: no change
    const double g = std::fabs(n2 - n1) / mean / std::fabs(at(e.ext_alt, i) - at(e.ext_alt, i - 1));
    if (std::isnan(g)) continue;
    if (!q.max_relative_gradient_per_km || g > *q.max_relative_gradient_per_km)
      q.max_relative_gradient_per_km = g;
  }

  q.fit_outliers_last_iteration = res.fit.outliers();

  const ExtProfile& p = res.ext_previous;
  const int ncommon = std::min(
      {e.next, p.next, static_cast<int>(e.ext_ne.size()), static_cast<int>(p.ext_ne.size())});
  // Relative to the peak density: near-zero densities at the bottom would make a change
  // relative to the level's own value meaningless.
  for (int i = 0; i < ncommon && q.nmf2; ++i) {
    if (at(e.ext_alt, i) != at(p.ext_alt, i)) continue;
    const double c = std::fabs(at(e.ext_ne, i) - at(p.ext_ne, i)) / *q.nmf2;
    if (std::isnan(c)) continue;
    if (!q.convergence_max_relative_change || c > *q.convergence_max_relative_change)
      q.convergence_max_relative_change = c;
  }

  if (report.nrow_pass2 > 0) q.reduced_residual = std::sqrt(report.mean_sq_res_pass2);
  return q;
}

LevelPositions level_positions(const RetrievalResult& res) {
  const InversionResult& inv = res.inversion;
  const std::vector<int>& first = inv.report.first_observation;
  const ExtProfile& e = res.ext;
  LevelPositions pos;
  pos.lat.assign(static_cast<std::size_t>(std::max(e.next, 0)), std::nullopt);
  pos.lon = pos.lat;
  const int nret = retrieved_count(e);
  const int nprof = inv.profile.nprof();
  for (int i = 1; i <= nret; ++i) {
    // Extrapolated level i is the profile's layer nprof - i + 1 (the profile runs downwards).
    const int k = nprof - i + 1;
    if (k < 1 || k > static_cast<int>(first.size())) continue;
    const int j = first[static_cast<std::size_t>(k - 1)];
    if (j < 0 || j >= static_cast<int>(inv.tangent_points.size())) continue;
    const TangentPoint& t = inv.tangent_points[static_cast<std::size_t>(j)];
    pos.lat[static_cast<std::size_t>(i - 1)] = t.lat_deg;
    pos.lon[static_cast<std::size_t>(i - 1)] = t.lon_deg;
  }
  return pos;
}

}  // namespace roedp
