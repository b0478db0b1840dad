#include "run/verdict/quality_flags.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/Mod_Const.hpp"
#include "obs/delay_jump.hpp"
#include "obs/sporadic_e.hpp"

namespace roedp {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// A result that passes every test: a Chapman profile on 3 km levels up to 437 km and model
/// levels from 440 km, a topside line with H(440 km) = 60 km, smooth delays from 500 km
/// down, the residual of a good fit, a converged last iteration.
RetrievalResult good_result() {
  RetrievalResult r;
  r.complete = true;
  r.iterations = 10;
  ExtProfile& e = r.ext;
  for (double z = 80; z < 800; z += 3) {
    const double x = (z - 300) / 50;
    e.ext_alt.push_back(z);
    e.ext_ne.push_back(1e12 * std::exp(0.5 * (1 - x - std::exp(-x))));
    e.ext_sigma.push_back(1e11);
    if (z < 440) e.ntop = static_cast<int>(e.ext_alt.size()) + 1;
  }
  e.next = static_cast<int>(e.ext_alt.size());
  r.ext_previous = e;
  r.fit.slope = 0.1;
  r.fit.intercept = 16;  // 60 km at 440 km
  r.inversion.report.nrow_pass2 = 500;
  r.inversion.report.mean_sq_res_pass2 = 0.05 * 0.05;
  for (int i = 0; i < 400; ++i) {
    const double z = 500.0 - 1.25 * i;
    r.tangent_alt_km.push_back(z);
    r.delay_m.push_back(3 + 30 * std::exp(-std::pow((z - 280) / 120, 2)));
  }
  return r;
}

/// Adds f(altitude, level index) to the retrieved densities of the last two iterations.
void add_to_levels(RetrievalResult& r, const std::function<double(double, int)>& f) {
  for (ExtProfile* e : {&r.ext, &r.ext_previous}) {
    for (int i = 0; i + 1 < e->ntop; ++i) {
      const auto k = static_cast<std::size_t>(i);
      e->ext_ne[k] += f(e->ext_alt[k], i);
    }
  }
}

TEST(compute_flags, TheIndicatorsOfAGoodResult) {
  const QualityFlags q = compute_flags(good_result());
  EXPECT_EQ(q.quality, Quality::good);
  EXPECT_EQ(q.quality_reasons, "");
  EXPECT_LT(q.delay_noise_m, 1e-4);
  EXPECT_FALSE(q.constant_delays);
  // The noise is below its floor: the residual is taken relative to the floor.
  EXPECT_DOUBLE_EQ(*q.fit_residual_to_noise, 0.05 / quality_threshold::delay_noise_floor_m);
  EXPECT_LT(*q.delay_jump_m, 0.01);
  // Range of the delays about 30 m: 5 % of it is above the 0.5 m cap.
  EXPECT_EQ(q.delay_jump_threshold_m, 0.5);
  EXPECT_LT(*q.zigzag_index, 1e-3);
  EXPECT_DOUBLE_EQ(*q.topside_scale_height_km, 16 + 0.1 * 440);
  EXPECT_FALSE(q.topside_gradient_fallback);
  EXPECT_FALSE(q.non_finite);
}

TEST(compute_flags, DelayJumpSizeAltitudeAndThreshold) {
  RetrievalResult r = good_result();
  for (std::size_t i = 201; i < r.delay_m.size(); ++i) r.delay_m[i] += 5;
  QualityFlags q = compute_flags(r);
  EXPECT_NEAR(*q.delay_jump_m, 5, 1e-3);
  EXPECT_DOUBLE_EQ(*q.delay_jump_altitude_km,
                   0.5 * (r.tangent_alt_km[200] + r.tangent_alt_km[201]));
  EXPECT_EQ(q.quality, Quality::bad);
  EXPECT_EQ(q.quality_reasons, "delay_jump@249km");

  // Noisy delays raise the threshold to ten times the noise of a step estimate.
  std::mt19937_64 gen(3);
  std::normal_distribution<double> noise(0.0, 0.1);
  for (double& y : r.delay_m) y += noise(gen);
  q = compute_flags(r);
  EXPECT_NEAR(q.delay_noise_m, 0.1, 0.02);  // a robust estimate from 400 delays
  EXPECT_DOUBLE_EQ(
      q.delay_jump_threshold_m,
      quality_threshold::delay_jump_sigmas * delay_jump_noise_factor * q.delay_noise_m);
  EXPECT_EQ(q.quality_reasons, "delay_jump@249km;delay_noise");

  // Small delays: a step above 5 % of their range (about 3 m) is a jump, though below 0.5 m.
  r = good_result();
  for (double& y : r.delay_m) y = 3 + (y - 3) / 10;
  for (std::size_t i = 300; i < r.delay_m.size(); ++i) r.delay_m[i] += 0.2;
  q = compute_flags(r);
  EXPECT_GT(q.delay_jump_threshold_m, 0.13);
  EXPECT_LT(q.delay_jump_threshold_m, 0.16);
  EXPECT_EQ(q.quality_reasons, "delay_jump@126km");
}

// The rays of r without the last `run` of every `every` (every `every`-th one by default), as
// a reader that drops epochs keeps them.
RetrievalResult without_every(RetrievalResult r, std::size_t every, std::size_t run = 1) {
  std::vector<double> z, y;
  for (std::size_t i = 0; i < r.delay_m.size(); ++i) {
    if (i % every >= every - run) continue;
    z.push_back(r.tangent_alt_km[i]);
    y.push_back(r.delay_m[i]);
  }
  r.tangent_alt_km = z;
  r.delay_m = y;
  return r;
}

TEST(compute_flags, SporadicEIsInformationASlipStaysBadAndDropsChangeNothing) {
  RetrievalResult layer = good_result();
  for (std::size_t i = 0; i < layer.delay_m.size(); ++i)
    layer.delay_m[i] +=
        1e12 / ne_factor * shell_path_km(RE + layer.tangent_alt_km[i], RE + 104.5, RE + 105.5);
  RetrievalResult slip = good_result();
  for (std::size_t i = 0; i < slip.delay_m.size(); ++i)
    if (slip.tangent_alt_km[i] < 105.3) slip.delay_m[i] += 1.0;

  for (const std::size_t every : {0u, 5u, 11u, 41u}) {
    SCOPED_TRACE(every);
    const auto rays = [every](const RetrievalResult& r) {
      return every == 0 ? r : without_every(r, every);
    };
    QualityFlags q = compute_flags(rays(layer));
    EXPECT_EQ(q.quality, Quality::good);
    EXPECT_EQ(q.quality_reasons, "sporadic_e");
    EXPECT_TRUE(q.sporadic_e);
    EXPECT_NEAR(*q.es_altitude_km, 105, 1.0);
    EXPECT_GT(*q.es_delay_step_m, quality_threshold::delay_jump_min_m);
    EXPECT_LT(*q.delay_jump_m, 0.05);  // away from the rays that graze the layer

    q = compute_flags(rays(slip));
    EXPECT_EQ(q.quality_reasons, "delay_jump@106km");  // between the rays at 106.25 and 105 km
    EXPECT_FALSE(q.sporadic_e);
    EXPECT_NEAR(*q.delay_jump_m, 1.0, 1e-3);

    q = compute_flags(rays(good_result()));
    EXPECT_EQ(q.quality_reasons, "");
    EXPECT_LT(*q.delay_jump_m, 0.01);
    EXPECT_LT(q.delay_noise_m, 1e-4);
  }
}

TEST(profile_flags, TheJumpsOfALayerAlsoWhereAGapSpansItsBand) {
  // Delays (m) of a generated event sampled every 4 s with a 3 km layer of 1e12 m-3 and every
  // 7th epoch dropped: the ray that grazed the layer is missing, so no ray lies in the band
  // about the fitted layer, but the stencils of the jump reach across it and are its own.
  const std::vector<std::pair<double, double>> rays = {{195.092731, 49.414450},
                                                       {176.338042, 46.156599},
                                                       {166.868309, 44.885753},
                                                       {157.337272, 43.797098},
                                                       {147.745149, 42.870307},
                                                       {138.092156, 42.123511},
                                                       {128.378508, 41.564834},
                                                       {108.770109, 43.490021},
                                                       {98.875786, 41.344240},
                                                       {88.921667, 39.994794},
                                                       {78.907964, 38.928104},
                                                       {68.834889, 38.094730},
                                                       {58.702656, 37.371109}};
  std::vector<double> z, y;
  for (const auto& [a, d] : rays) {
    z.push_back(a);
    y.push_back(d);
  }
  FlagInputs in;
  in.delay_m = y;
  in.tangent_alt_km = z;
  QualityFlags q = profile_flags(good_result().ext, in);
  ASSERT_TRUE(q.sporadic_e);
  EXPECT_GT(*q.es_altitude_km, 108.0);
  EXPECT_LT(*q.es_altitude_km, 129.0);
  judge_quality(q);
  EXPECT_EQ(q.quality_reasons.find("delay_jump"), std::string::npos) << q.quality_reasons;
}

TEST(profile_flags, ALayerWhoseJumpAGapMakesSmallerThanAnother) {
  // Delays (m) of a generated event sampled every 2 s with a 1.5 km layer of 1e12 m-3 at
  // 119 km and every 7th epoch dropped: the stencils across the gap from 112 to 105 km read
  // the bend of the layer's term below it as a jump larger than the layer's own at 121 km,
  // and the fit about that one finds no layer. The first ray, far above the others, stands
  // for the rest of the event: the range of the delays sets the floor of the jumps.
  const std::vector<std::pair<double, double>> rays = {
      {300.0, 15.6},           {176.509795, 9.273087},  {172.999697, 9.226967},
      {169.483675, 9.186342},  {165.961775, 9.151625},  {162.434044, 9.123369},
      {155.361281, 9.089248},  {151.816345, 9.085330},  {148.265767, 9.091799},
      {144.709597, 9.110130},  {141.147883, 9.141990},  {137.580673, 9.189183},
      {130.429956, 9.336637},  {126.846545, 9.439461},  {123.257832, 9.561620},
      {119.663865, 10.402455}, {116.064692, 10.904895}, {112.460363, 10.697346},
      {105.236430, 10.677156}, {101.616925, 10.624546}, {97.992461, 10.496589},
      {94.363085, 10.298773},  {90.728849, 10.069325},  {87.089802, 9.856613},
      {79.797472, 9.550739},   {76.144290, 9.438713},   {72.486497, 9.341174},
      {68.824143, 9.254000},   {65.157277, 9.174779},   {61.485952, 9.101913}};
  std::vector<double> z, y;
  for (const auto& [a, d] : rays) {
    z.push_back(a);
    y.push_back(d);
  }
  FlagInputs in;
  in.delay_m = y;
  in.tangent_alt_km = z;
  QualityFlags q = profile_flags(good_result().ext, in);
  ASSERT_TRUE(q.sporadic_e);
  EXPECT_NEAR(*q.es_altitude_km, 119.0, 2.0);
  judge_quality(q);
  EXPECT_EQ(q.quality_reasons.find("delay_jump"), std::string::npos) << q.quality_reasons;
}

TEST(compute_flags, ASlipNextToALayerIsNamedWithTheLayer) {
  // A 3 m slip 11 km above a layer, in the window of the layer's fit: the slip is the jump
  // and the layer is sporadic E, with or without dropped epochs.
  RetrievalResult r = good_result();
  for (std::size_t i = 0; i < r.delay_m.size(); ++i) {
    const double z = r.tangent_alt_km[i];
    r.delay_m[i] += 1e12 / ne_factor * shell_path_km(RE + z, RE + 123.5, RE + 124.5);
    if (z < 135.3) r.delay_m[i] += 3.0;
  }
  for (const std::size_t every : {0u, 7u, 11u}) {
    SCOPED_TRACE(every);
    const QualityFlags q = compute_flags(every == 0 ? r : without_every(r, every));
    EXPECT_EQ(q.quality_reasons, "delay_jump@136km;sporadic_e");
    EXPECT_NEAR(q.es_altitude_km.value_or(0), 124.0, 1.0);
  }
}

TEST(compute_flags, NoisyDelaysWithGapsHaveNoJump) {
  // Steps across a gap carry more of the noise; their threshold says so.
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    RetrievalResult r = good_result();
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 0.08);
    for (double& y : r.delay_m) y += noise(gen);
    // Every 3rd, every 5th, and 3 of every 8 missing (the longest gap bridged).
    for (const auto& [every, run] : {std::pair{3u, 1u}, {5u, 1u}, {8u, 3u}}) {
      SCOPED_TRACE(every);
      const QualityFlags q = compute_flags(without_every(r, every, run));
      EXPECT_EQ(q.quality_reasons.find("delay_jump"), std::string::npos) << q.quality_reasons;
      EXPECT_NEAR(q.delay_noise_m, 0.08, 0.03);  // from 250-330 rays
    }
  }
}

TEST(compute_flags, ZigzagIndex) {
  // An odd-even pattern of 10 % of the density: the index reads 0.1 (levels outside
  // 150-440 km do not count).
  RetrievalResult r = good_result();
  add_to_levels(r, [&](double z, int i) {
    const double x = (z - 300) / 50;
    const double ne = 1e12 * std::exp(0.5 * (1 - x - std::exp(-x)));
    return z < 150 ? 1e11 * (i % 2) : (i % 2 ? 0.1 : -0.1) * ne;
  });
  const QualityFlags q = compute_flags(r);
  EXPECT_NEAR(*q.zigzag_index, 0.1, 0.003);
  EXPECT_EQ(q.quality, Quality::bad);
  EXPECT_EQ(q.quality_reasons, "zigzag");

  // A cubic has no odd-even part; fewer than five levels in the range give no index.
  RetrievalResult c = good_result();
  for (std::size_t i = 0; i < c.ext.ext_ne.size(); ++i) {
    const double z = c.ext.ext_alt[i];
    c.ext.ext_ne[i] = 1e6 * z * z * z - 3e8 * z * z + 1e12;
  }
  EXPECT_LT(*compute_flags(c).zigzag_index, 1e-12);
  RetrievalResult few = good_result();
  few.ext.ntop = 29;  // retrieved levels up to 161 km: four in the range
  EXPECT_FALSE(compute_flags(few).zigzag_index);
}

TEST(compute_flags, TopsideScaleHeightAndFallback) {
  struct Case {
    const char* name;
    double slope, intercept;
    double height;
    bool fallback;
    Quality quality;
    const char* reasons;
  };
  const Case cases[] = {
      {"fitted gradient: the height at the first model level",
       0.2,
       -40,
       48,
       false,
       Quality::good,
       ""},
      {"negative gradient: the height at 380 km",
       -0.5,
       500,
       310,
       true,
       Quality::suspect,
       "topside_fallback"},
      {"no gradient at all", 0, 150, 150, true, Quality::suspect, "topside_fallback"},
      {"a collapsed topside", 0.01, -3.5, 0.9, false, Quality::suspect, "topside_scale_height"},
      {"too large", 0.5, 2000, 2220, false, Quality::suspect, "topside_scale_height"},
      {"a gradient that is not a number",
       nan,
       100,
       nan,
       true,
       Quality::suspect,
       "topside_scale_height;topside_fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetrievalResult r = good_result();
    r.fit.slope = c.slope;
    r.fit.intercept = c.intercept;
    const QualityFlags q = compute_flags(r);
    if (std::isnan(c.height)) {
      EXPECT_TRUE(std::isnan(*q.topside_scale_height_km));
    } else {
      EXPECT_NEAR(*q.topside_scale_height_km, c.height, 1e-9);
    }
    EXPECT_EQ(q.topside_gradient_fallback, c.fallback);
    EXPECT_EQ(q.quality, c.quality);
    EXPECT_EQ(q.quality_reasons, c.reasons);
  }
}

TEST(compute_flags, VerdictOfEachKindOfFault) {
  struct Case {
    const char* name;
    std::function<void(RetrievalResult&)> spoil;
    Quality quality;
    const char* reasons;
  };
  const Case cases[] = {
      {"all delays equal",
       [](RetrievalResult& r) { r.delay_m.assign(r.delay_m.size(), 7.0); },
       Quality::bad,
       "constant_delays"},
      {"no positive retrieved level",
       [](RetrievalResult& r) { add_to_levels(r, [](double, int) { return -2e12; }); },
       Quality::bad,
       "no_peak"},
      {"peak outside 175-475 km",
       [](RetrievalResult& r) { r.ext.ext_ne[10] = r.ext_previous.ext_ne[10] = 5e12; },
       Quality::bad,
       "hmf2_range"},
      {"a level that is not a number",
       [](RetrievalResult& r) { r.ext.ext_sigma.back() = nan; },
       Quality::bad,
       "non_finite"},
      {"a residual that is not a number",
       [](RetrievalResult& r) { r.inversion.report.mean_sq_res_pass2 = nan; },
       Quality::bad,
       "non_finite;fit_residual"},
      {"a large residual for noise-free delays",
       [](RetrievalResult& r) { r.inversion.report.mean_sq_res_pass2 = 0.3 * 0.3; },
       Quality::suspect,
       "fit_residual"},
      {"a small zigzag",
       [](RetrievalResult& r) {
         add_to_levels(r, [](double z, int i) { return z > 250 && z < 350 ? (i % 2) * 1e11 : 0; });
       },
       Quality::suspect,
       "zigzag"},
      {"a small zigzag with a collapsed topside",
       [](RetrievalResult& r) {
         add_to_levels(r, [](double z, int i) { return z > 250 && z < 350 ? (i % 2) * 1e11 : 0; });
         r.fit.intercept = -43;
       },
       Quality::bad,
       "zigzag;topside_scale_height"},
      {"not converged",
       [](RetrievalResult& r) { r.ext_previous.ext_ne[80] *= 1.1; },
       Quality::suspect,
       "convergence"},
      {"the largest density at the highest retrieved level",
       [](RetrievalResult& r) { add_to_levels(r, [](double z, int) { return (z - 80) * 1e10; }); },
       Quality::bad,
       "peak_at_top"},
      {"the LEO below the first model level",
       [](RetrievalResult& r) {
         Observation o;
         o.rleo = 6370 + 800;
         r.truncated.obs.assign(3, o);
         r.truncated.obs[1].rleo = 6370 + 430;
       },
       Quality::bad,
       "leo_below_topside"},
      {"a slip with the shapes it leaves, which the rays it has decide",
       [](RetrievalResult& r) {
         for (std::size_t i = 201; i < r.delay_m.size(); ++i) r.delay_m[i] += 5;
         add_to_levels(r, [](double z, int i) { return z > 250 && z < 350 ? (i % 2) * 1e11 : 0; });
         r.ext.ext_ne[10] = r.ext_previous.ext_ne[10] = 5e12;
         r.ext_previous.ext_ne[80] *= 1.1;
         r.fit.intercept = -43;
         r.fit.slope = -0.1;
         r.inversion.report.mean_sq_res_pass2 = 3.0 * 3.0;
       },
       Quality::bad,
       "delay_jump@249km"},
      {"a slip leaves what is not a shape",
       [](RetrievalResult& r) {
         for (std::size_t i = 201; i < r.delay_m.size(); ++i) r.delay_m[i] += 5;
         add_to_levels(r, [](double, int) { return -2e12; });
         r.ext.ext_sigma.back() = nan;
       },
       Quality::bad,
       "non_finite;no_peak;delay_jump@249km"},
      {"the LEO above it",
       [](RetrievalResult& r) {
         Observation o;
         o.rleo = 6370 + 441;
         r.truncated.obs.assign(3, o);
       },
       Quality::good,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetrievalResult r = good_result();
    c.spoil(r);
    const QualityFlags q = compute_flags(r);
    EXPECT_EQ(quality_name(q.quality), quality_name(c.quality));
    EXPECT_EQ(q.quality_reasons, c.reasons);
  }
}

TEST(topside_fallback_warning, CountsTheIterationsAndGivesTheLastHeight) {
  RetrievalResult r = good_result();
  EXPECT_EQ(topside_fallback_warning(r), "");
  r.fit.slope = -0.2;
  r.fit.intercept = 387;
  r.fallback_iterations = {3, 4, 10};
  EXPECT_EQ(topside_fallback_warning(r),
            "WARNING: negative scale height gradient in 3 of 10 topside iterations; the topside "
            "model assumed the scale height at 380 km (H= 311.0 km in the last)");
  r.fallback_iterations = {1};
  EXPECT_EQ(topside_fallback_warning(r),
            "WARNING: negative scale height gradient in 1 of 10 topside iterations; the topside "
            "model assumed the scale height at 380 km");
}

}  // namespace
}  // namespace roedp
