#include "run/verdict/quality_flags.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/method.hpp"
#include "obs/delay_jump.hpp"
#include "obs/delay_noise.hpp"
#include "obs/sporadic_e.hpp"
#include "topside/extrapNeTop.hpp"

namespace roedp {

namespace {

namespace qt = quality_threshold;

double at(const std::vector<double>& v, int i) { return v[static_cast<std::size_t>(i)]; }

/// zigzag_index of the retrieved levels (see QualityFlags).
std::optional<double> zigzag_index(const ExtProfile& e, int nret) {
  std::vector<double> ne;
  for (int i = 0; i < nret; ++i) {
    const double z = at(e.ext_alt, i);
    if (z >= qt::zigzag_min_km && z <= qt::zigzag_max_km) ne.push_back(at(e.ext_ne, i));
  }
  double odd = 0, all = 0;
  for (std::size_t i = 2; i + 2 < ne.size(); ++i) {
    const double h =
        (ne[i - 2] - 4.0 * ne[i - 1] + 6.0 * ne[i] - 4.0 * ne[i + 1] + ne[i + 2]) / 16.0;
    odd += h * h;
    all += ne[i] * ne[i];
  }
  if (ne.size() < 5 || !(all > 0)) return std::nullopt;
  return std::sqrt(odd / all);
}

/// The scale height the extrapolation of the last iteration starts with.
std::optional<double> starting_scale_height(const RetrievalResult& res) {
  const LineFit& f = res.fit;
  if (topside_gradient_falls_back(f.slope))
    return f.intercept + f.slope * method::fallback_scale_height_altitude_km;
  const int first = res.ext.ntop - 1;
  if (first < 0 || first >= static_cast<int>(res.ext.ext_alt.size())) return std::nullopt;
  return f.intercept + f.slope * at(res.ext.ext_alt, first);
}

bool above(const std::optional<double>& v, double limit) { return v && !(*v <= limit); }

/// The verdict and its reasons from the indicators of q. A slip corrupts the profile the rays
/// after it give, and with it the fit, the topside and the convergence: then the verdict names
/// the slip, not the shapes it leaves (which change with whatever rays the event has).
void judge(QualityFlags& q) {
  std::vector<std::string> bad, suspect;
  const bool slip = q.delay_jump_m && *q.delay_jump_m > q.delay_jump_threshold_m;
  const bool shape = !slip;
  if (q.non_finite) bad.emplace_back("non_finite");
  if (q.constant_delays) bad.emplace_back("constant_delays");
  if (!q.nmf2) {
    bad.emplace_back("no_peak");
  } else if (!q.hmf2_plausible && shape) {
    bad.emplace_back("hmf2_range");
  }
  if (q.leo_below_topside) bad.emplace_back("leo_below_topside");
  if (q.peak_at_top && shape) bad.emplace_back("peak_at_top");
  if (slip) {
    char where[48];
    std::snprintf(where, sizeof where, "delay_jump@%.0fkm", q.delay_jump_altitude_km.value_or(0));
    bad.emplace_back(where);
  }
  if (q.delay_noise_m > qt::delay_noise_bad_m) {
    bad.emplace_back("delay_noise");
  } else if (q.delay_noise_m > qt::delay_noise_suspect_m) {
    suspect.emplace_back("delay_noise");
  }
  if (shape) {
    if (above(q.fit_residual_to_noise, qt::fit_residual_to_noise_suspect))
      suspect.emplace_back("fit_residual");
    const std::optional<double>& h = q.topside_scale_height_km;
    const bool height_out =
        !h || !(*h >= qt::topside_scale_height_min_km && *h <= qt::topside_scale_height_max_km);
    if (above(q.zigzag_index, qt::zigzag_bad) ||
        (height_out && above(q.zigzag_index, qt::zigzag_suspect))) {
      bad.emplace_back("zigzag");
    } else if (above(q.zigzag_index, qt::zigzag_suspect)) {
      suspect.emplace_back("zigzag");
    }
    if (height_out) suspect.emplace_back("topside_scale_height");
    if (q.topside_gradient_fallback) suspect.emplace_back("topside_fallback");
    if (above(q.convergence_max_relative_change, qt::convergence_suspect))
      suspect.emplace_back("convergence");
  }

  std::vector<std::string> info;
  if (q.sporadic_e) info.emplace_back("sporadic_e");

  q.quality = !bad.empty() ? Quality::bad : !suspect.empty() ? Quality::suspect : Quality::good;
  q.quality_reasons.clear();
  for (const auto* list : {&bad, &suspect, &info}) {
    for (const std::string& r : *list) {
      if (!q.quality_reasons.empty()) q.quality_reasons.push_back(';');
      q.quality_reasons.append(r);
    }
  }
}

}  // namespace

std::string topside_fallback_warning(const RetrievalResult& res) {
  const auto& it = res.fallback_iterations;
  if (it.empty()) return "";
  char line[200];
  std::snprintf(line,
                sizeof line,
                "WARNING: negative scale height gradient in %zu of %d topside iterations; the "
                "topside model assumed the scale height at %.0f km",
                it.size(),
                res.iterations,
                method::fallback_scale_height_altitude_km);
  std::string w = line;
  if (it.back() == res.iterations) {
    if (const std::optional<double> h = starting_scale_height(res)) {
      std::snprintf(line, sizeof line, " (H= %.1f km in the last)", *h);
      w.append(line);
    }
  }
  return w;
}

std::string_view quality_name(Quality q) {
  switch (q) {
    case Quality::good:
      return "good";
    case Quality::suspect:
      return "suspect";
    case Quality::bad:
      return "bad";
  }
  return "bad";
}

int retrieved_count(const ExtProfile& e) {
  const int n = std::min({e.next,
                          static_cast<int>(e.ext_alt.size()),
                          static_cast<int>(e.ext_ne.size()),
                          static_cast<int>(e.ext_sigma.size())});
  return std::clamp(e.ntop - 1, 0, std::max(n, 0));
}

QualityFlags profile_flags(const ExtProfile& e, const FlagInputs& in) {
  QualityFlags q;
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
  q.peak_at_top = q.nmf2 && nret > 0 && *q.hmf2 == at(e.ext_alt, nret - 1);
  q.leo_below_topside =
      in.leo_alt_km && in.topside_base_alt_km && *in.leo_alt_km <= *in.topside_base_alt_km;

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

  q.reduced_residual = in.reduced_residual;
  const std::span<const double> y = in.delay_m;
  const bool spaced = in.tangent_alt_km.size() == y.size();
  q.delay_noise_m = spaced ? delay_noise_sigma(y, in.tangent_alt_km) : delay_noise_sigma(y);
  q.constant_delays =
      !y.empty() && std::all_of(y.begin(), y.end(), [&](double v) { return v == y.front(); });
  if (q.reduced_residual)
    q.fit_residual_to_noise =
        *q.reduced_residual / std::max(q.delay_noise_m, qt::delay_noise_floor_m);
  double floor_m = 0;
  if (!y.empty()) {
    const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    floor_m = std::min(qt::delay_jump_min_m, qt::delay_jump_min_fraction * (*hi - *lo));
  }
  // A jump's threshold, from the noise its own stencil passes on.
  const auto threshold = [&](const DelayJump& j) {
    return std::max(qt::delay_jump_sigmas * j.noise_factor * q.delay_noise_m, floor_m);
  };
  q.delay_jump_threshold_m =
      std::max(qt::delay_jump_sigmas * delay_jump_noise_factor * q.delay_noise_m, floor_m);
  std::vector<DelayJump> steps;
  if (spaced) {
    steps = delay_steps(y, in.tangent_alt_km);
  } else if (const auto jump = largest_delay_jump(y)) {
    steps.push_back(*jump);
  }

  // A thin layer: a jump in its altitude range that stands out of the noise.
  const auto altitude = [&](const DelayJump& j) {
    const auto i = static_cast<std::size_t>(j.index);
    return i + 1 < in.tangent_alt_km.size()
               ? std::optional<double>(0.5 * (in.tangent_alt_km[i] + in.tangent_alt_km[i + 1]))
               : std::nullopt;
  };
  // The jumps that are no neighbour's response: larger than every step within
  // own_steps_rays rays of them (steps runs in ray order, one step per ray at most).
  const auto standalone = [&](std::size_t k) {
    const std::size_t near = sporadic_e::own_steps_rays;
    for (std::size_t o = k >= near ? k - near : 0; o <= k + near && o < steps.size(); ++o)
      if (std::abs(steps[o].index - steps[k].index) <= static_cast<int>(near) &&
          steps[o].size_m > steps[k].size_m)
        return false;
    return true;
  };
  std::vector<DelayJump> candidates, slips;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const DelayJump& j = steps[k];
    if (standalone(k) && j.size_m > threshold(j)) slips.push_back(j);
    const std::optional<double> z = altitude(j);
    if (!z || *z < sporadic_e::min_altitude_km || *z > sporadic_e::max_altitude_km) continue;
    if (j.size_m > qt::delay_jump_sigmas * j.noise_factor * q.delay_noise_m)
      candidates.push_back(j);
  }
  // The layer of the largest of them that is one: where rays are missing, the largest jump
  // in the range can be a slip's, or one the gaps make larger than the layer's.
  std::stable_sort(candidates.begin(),
                   candidates.end(),
                   [](const DelayJump& a, const DelayJump& b) { return a.size_m > b.size_m; });
  for (const DelayJump& candidate : candidates) {
    if (std::optional<SporadicE> es = detect_sporadic_e(y, in.tangent_alt_km, candidate, slips)) {
      q.sporadic_e = true;
      q.es_altitude_km = es->altitude_km;
      q.es_excess_density = es->excess_density;
      q.es_delay_step_m = es->delay_step_m;
      // The jumps of the rays that graze the layer are its own: those whose stencil reaches
      // into the band about the layer, also where a gap between two of its rays spans the band.
      const double lo = es->altitude_km - 0.5 * es->thickness_km - sporadic_e::unjudged_below_km;
      const double hi = es->altitude_km + 0.5 * es->thickness_km + sporadic_e::unjudged_above_km;
      std::erase_if(steps, [&](const DelayJump& j) {
        const auto first = in.tangent_alt_km.begin() + (j.index - 2);
        const auto [bottom, top] = std::minmax_element(first, first + 6);
        return *bottom <= hi && *top >= lo;
      });
      break;
    }
  }

  // The reported jump is the one nearest its threshold (the largest on equal steps).
  const DelayJump* worst = nullptr;
  for (const DelayJump& j : steps)
    if (worst == nullptr || j.size_m / threshold(j) > worst->size_m / threshold(*worst)) worst = &j;
  if (worst != nullptr) {
    q.delay_jump_m = worst->size_m;
    q.delay_jump_threshold_m = threshold(*worst);
    q.delay_jump_altitude_km = altitude(*worst);
  }
  q.zigzag_index = zigzag_index(e, nret);
  q.topside_scale_height_km = in.topside_scale_height_km;

  const int nlev = std::min({e.next,
                             static_cast<int>(e.ext_alt.size()),
                             static_cast<int>(e.ext_ne.size()),
                             static_cast<int>(e.ext_sigma.size())});
  for (int i = 0; i < nlev; ++i)
    if (!std::isfinite(at(e.ext_ne, i)) || !std::isfinite(at(e.ext_sigma, i))) q.non_finite = true;
  if (q.reduced_residual && !std::isfinite(*q.reduced_residual)) q.non_finite = true;
  return q;
}

void judge_quality(QualityFlags& q) { judge(q); }

QualityFlags compute_flags(const RetrievalResult& res) {
  const InversionReport& report = res.inversion.report;
  const ExtProfile& e = res.ext;
  FlagInputs in;
  in.delay_m = res.delay_m;
  in.tangent_alt_km = res.tangent_alt_km;
  if (report.nrow_pass2 > 0) in.reduced_residual = std::sqrt(report.mean_sq_res_pass2);
  in.topside_scale_height_km = starting_scale_height(res);
  const int nret = retrieved_count(e);
  if (nret < e.next && nret < static_cast<int>(e.ext_alt.size()))
    in.topside_base_alt_km = at(e.ext_alt, nret);  // the first model level
  for (const Observation& o : res.truncated.obs)
    in.leo_alt_km = std::min(in.leo_alt_km.value_or(o.rleo - RE), o.rleo - RE);
  QualityFlags q = profile_flags(e, in);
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
  q.topside_gradient_fallback = topside_gradient_falls_back(res.fit.slope);
  judge(q);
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
