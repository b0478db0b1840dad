/*
 * Inverts an event's delays into a profile, then refines it: each iteration fits a line to the
 * scale heights, extends the profile with it and derives corrected delays for the next inversion.
 * One cache serves every inversion call. If a correction fails, the partial result returns with
 * complete not set.
 */
#include "run/retrieval.hpp"

#include <optional>

#include "common/Mod_Const.hpp"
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

RetrievalResult retrieve(const TiData& sti,
                         const RetrievalSettings& settings,
                         Io& io,
                         InversionCache& cache) {
  RetrievalResult res;
  res.settings = settings;
  const InversionSettings& inv = settings.inversion;
  // Preliminary pass: the full set only decides how far the truncated set reaches.
  const InversionResult full = ti2abel_iter_v3(sti.obs, delays_of(sti), inv, io, cache);
  const TiData stilt500 = truncateTiData(sti, full.profile.alt);
  res.n_truncated = stilt500.count();
  const std::vector<double> delay = delays_of(stilt500);
  res.delay_m = delay;
  for (const Observation& o : stilt500.obs) res.tangent_alt_km.push_back(o.p - RE);
  ti2abel_iter_v3(stilt500.obs, delay, inv, io, cache);

  std::vector<double> delay_corr = delay;
  for (int iteration = 1; iteration <= settings.iterations; ++iteration) {
    res.iterations = iteration;
    res.inversion = ti2abel_iter_v3(stilt500.obs, delay_corr, inv, io, cache);
    res.scale_heights = calScaleHeight(res.inversion.profile);
    const ScaleHeights& hs = res.scale_heights;
    res.fit = x_y_sigmay_2_linear_fit_v2(hs.hs_alt, hs.hs, hs.hs_sigma, settings.fit, io);
    if (topside_gradient_falls_back(res.fit.slope)) res.fallback_iterations.push_back(iteration);
    // Keeps the preceding iteration's profile for the convergence flag, so it must run before ext
    // is overwritten; after iteration 1 it holds only the initial ext.
    res.ext_previous = std::move(res.ext);
    res.ext = extrapNeTop(res.fit, res.inversion.profile, io);
    std::optional<std::vector<double>> corrected = corrTopNe(stilt500, res.ext, io);
    if (!corrected) return res;  // the correction has written its failure line
    // Corrections do not accumulate: corrTopNe always starts from the unchanged stilt500. The last
    // iteration's corrected delays are not inverted.
    delay_corr = std::move(*corrected);
  }
  res.complete = true;
  return res;
}

}  // namespace roedp
