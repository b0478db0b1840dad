#include "run/retrieval.hpp"

#include <memory>

#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"
#include "obs/truncateTiData.hpp"
#include "topside/calScaleHeight.hpp"
#include "topside/corrTopNe.hpp"
#include "topside/extrapNeTop.hpp"

namespace roedp {

namespace {
constexpr double res_max_sigmas = 2.5;
constexpr int max_iter_outliers = 5;
constexpr int topside_iterations = 10;
}  // namespace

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

RetrievalResult retrieve(const TiData& sti, Io& io, InversionState& state) {
  RetrievalResult res;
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
  for (int iteration = 1; iteration <= topside_iterations; ++iteration) {
    res.iterations = iteration;
    invert(*stilt500, delay_corr, res.profile, io, state);
    const Profile& pr = res.profile;
    FitResult& f = res.fit;
    calScaleHeight(pr.alt, pr.ne, pr.ne_sigma, pr.nprof, res.hs_alt, res.hs, res.hs_sigma, f.nhs);
    x_y_sigmay_2_linear_fit_v2(res.hs_alt,
                               res.hs,
                               res.hs_sigma,
                               f.nhs,
                               res_max_sigmas,
                               max_iter_outliers,
                               f.slope,
                               f.slope_sigma,
                               f.intercept,
                               f.intercept_sigma,
                               f.sigma_fit,
                               io);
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
