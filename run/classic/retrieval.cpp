/*
 * Runs the retrieval as a chain of stages. An inversion of the full set fixes the truncated set;
 * then each iteration inverts that set, fits a line to the scale heights, extrapolates the profile
 * upwards and corrects the delays for the next inversion. Results are checked for finite values as
 * they are made, and one cache is passed through all the inversions.
 */
#include "run/classic/retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/Mod_Const.hpp"
#include "common/stop_run.hpp"
#include "obs/truncateTiData.hpp"
#include "topside/corrTopNe.hpp"
#include "topside/extrapNeTop.hpp"

namespace roedp {

std::vector<double> delays_of(const TiData& s) {
  std::vector<double> d;
  d.reserve(s.obs.size());
  for (const Observation& o : s.obs) d.push_back(o.delay);
  return d;
}

namespace {

bool finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// A value that is not finite (the logarithm of a negative density, an overflow of huge
// delays) flows on through every later stage into the profile: the run stops at the stage
// that made it.
void require_finite(bool ok, const char* stage, const std::string& when) {
  if (!ok) {
    stop(std::string("ERROR: non-finite value in the result of the ") + stage + " (" + when + ")");
  }
}

void require_finite(const Profile& p, const std::string& when) {
  require_finite(finite(p.alt) && finite(p.ne) && finite(p.ne_sigma), "inversion", when);
}

}  // namespace

RetrievalResult retrieve(const TiData& sti,
                         const RetrievalSettings& settings,
                         Io& io,
                         InversionCache& cache) {
  RetrievalResult res;
  res.settings = settings;
  const InversionSettings& inv = settings.inversion;
  // Preliminary pass: the full set only decides how far the truncated set reaches.
  const InversionResult full = ti2abel_iter_v3(sti.obs, delays_of(sti), inv, io, cache);
  require_finite(full.profile, "full set");
  const TiData stilt500 = truncateTiData(sti, full.profile.alt);
  res.n_truncated = stilt500.count();
  res.truncated = stilt500;
  const std::vector<double> delay = delays_of(stilt500);
  res.delay_m = delay;
  for (const Observation& o : stilt500.obs) res.tangent_alt_km.push_back(o.p - RE);
  // The profile is only checked and then discarded: iteration 1 inverts the same rays with the
  // same delays, and its result is the one kept.
  require_finite(ti2abel_iter_v3(stilt500.obs, delay, inv, io, cache).profile, "truncated set");

  // Holds the delays of the next inversion; delay itself stays uncorrected.
  std::vector<double> delay_corr = delay;
  for (int iteration = 1; iteration <= settings.iterations; ++iteration) {
    res.iterations = iteration;
    res.inversion = ti2abel_iter_v3(stilt500.obs, delay_corr, inv, io, cache);
    const std::string when = "topside iteration " + std::to_string(iteration);
    require_finite(res.inversion.profile, when);
    res.scale_heights = calScaleHeight(res.inversion.profile);
    const ScaleHeights& hs = res.scale_heights;
    res.fit = x_y_sigmay_2_linear_fit_v2(hs.hs_alt, hs.hs, hs.hs_sigma, settings.fit, io);
    if (topside_gradient_falls_back(res.fit.slope)) res.fallback_iterations.push_back(iteration);
    require_finite(std::isfinite(res.fit.slope) && std::isfinite(res.fit.intercept) &&
                       std::isfinite(res.fit.sigma_fit),
                   "scale-height fit",
                   when);
    // Must come before the next assignment, which replaces ext. In iteration 1 ext is still empty,
    // so a run of one iteration leaves ext_previous empty.
    res.ext_previous = std::move(res.ext);
    res.ext = extrapNeTop(res.fit, res.inversion.profile, io);
    require_finite(finite(res.ext.ext_alt) && finite(res.ext.ext_ne) && finite(res.ext.ext_sigma),
                   "topside extrapolation",
                   when);
    // Given stilt500, whose delays are never changed, so corrections do not add up over the
    // iterations. The one made in the last iteration is not inverted any more, but its failure
    // still leaves the result incomplete.
    std::optional<std::vector<double>> corrected = corrTopNe(stilt500, res.ext, io);
    // Here res already holds this iteration's inversion, fit and extrapolation, and iterations
    // names the one that failed.
    if (!corrected) return res;  // the correction has written its failure line
    delay_corr = std::move(*corrected);
  }
  res.complete = true;
  return res;
}

}  // namespace roedp
