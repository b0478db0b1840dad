#include "run/retrieval.hpp"

#include <memory>

#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"
#include "obs/truncateTiData.hpp"
#include "topside/calScaleHeight.hpp"
#include "topside/corrTopNe.hpp"
#include "topside/extrapNeTop.hpp"

namespace roedp {

void invert(
    const TiData& s, std::span<const double> delay, Profile& prof, Io& io, InversionState& state) {
  ti2abel_iter_v3(s.lab1,
                  s.lab2,
                  s.lab3,
                  s.lab4,
                  s.lab5,
                  s.ele,
                  s.rleo,
                  s.lonleo,
                  s.latleo,
                  s.rgps,
                  s.longps,
                  s.latgps,
                  delay,
                  s.count,
                  prof.alt,
                  prof.ne,
                  prof.ne_sigma,
                  prof.nprof,
                  io,
                  state);
}

RetrievalResult retrieve(const TiData& sti,
                         const RetrievalSettings& settings,
                         Io& io,
                         InversionState& state) {
  RetrievalResult res;
  res.settings = settings;
  state.settings = settings.inversion;
  // Preliminary pass: the full set only decides how far the truncated set reaches.
  Profile full;
  invert(sti, sti.delay, full, io, state);
  auto stilt500 = std::make_unique<TiData>();
  truncateTiData(sti, full.alt, full.nprof, *stilt500);
  res.n_truncated = stilt500->count;
  Profile truncated;
  invert(*stilt500, stilt500->delay, truncated, io, state);

  std::vector<double> delay_corr(maxobs);
  for (int i = 0; i < stilt500->count; ++i)
    delay_corr[static_cast<std::size_t>(i)] = stilt500->delay[static_cast<std::size_t>(i)];

  res.hs_alt.assign(maxobs, 0.0);
  res.hs.assign(maxobs, 0.0);
  res.hs_sigma.assign(maxobs, 0.0);
  for (int iteration = 1; iteration <= settings.iterations; ++iteration) {
    res.iterations = iteration;
    invert(*stilt500, delay_corr, res.profile, io, state);
    res.report = state.report;
    const Profile& pr = res.profile;
    calScaleHeight(pr.alt, pr.ne, pr.ne_sigma, pr.nprof, res.hs_alt, res.hs, res.hs_sigma, res.nhs);
    const auto nhs = static_cast<std::size_t>(res.nhs);
    res.fit = x_y_sigmay_2_linear_fit_v2(std::span<const double>(res.hs_alt).first(nhs),
                                         std::span<const double>(res.hs).first(nhs),
                                         std::span<const double>(res.hs_sigma).first(nhs),
                                         settings.fit,
                                         io);
    const LineFit& f = res.fit;
    res.ext_previous = std::move(res.ext);
    res.ext = ExtProfile{};
    ExtProfile& e = res.ext;
    extrapNeTop(f.slope,
                f.slope_sigma,
                f.intercept,
                f.intercept_sigma,
                f.sigma_fit,
                pr.alt,
                pr.ne,
                pr.ne_sigma,
                pr.nprof,
                e.ext_alt,
                e.ext_ne,
                e.ext_sigma,
                e.next,
                e.ntop,
                io);
    // The correction starts from the uncorrected delays every time: nothing accumulates.
    corrTopNe(*stilt500,
              e.ext_alt,
              e.ext_ne,
              e.ext_sigma,
              e.next,
              e.ntop,
              delay_corr,
              res.correction_status,
              io);
    if (res.correction_status != 0) return res;
  }
  res.complete = true;
  return res;
}

}  // namespace roedp
