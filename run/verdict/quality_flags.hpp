#pragma once

// Quality flags of one retrieval, computed from the retrieval result alone; the product and
// the summary row both report them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/classic/retrieval.hpp"

namespace roedp {

/// Thresholds of the plausibility flag; the product records them beside it.
inline constexpr double hmf2_plausible_min_km = 175.0;
inline constexpr double hmf2_plausible_max_km = 475.0;

/// Thresholds of the quality verdict, calibrated on generated events (good ones, short ones
/// with one ray per layer, cycle slips, constant and noisy delays; README, "Quality verdict").
/// The product records each beside its indicator.
namespace quality_threshold {
/// The delay noise (m): above suspect_m the verdict is at least suspect, above bad_m bad.
inline constexpr double delay_noise_suspect_m = 0.05;
inline constexpr double delay_noise_bad_m = 0.2;
/// Noise below this (m) is taken as this in the ratios below: noise-free delays are written
/// to 1e-6 m, and a smooth profile leaves steps of up to a few cm near a sharp E layer.
inline constexpr double delay_noise_floor_m = 0.01;
/// Fit residual over the (floored) noise above which the verdict is at least suspect.
inline constexpr double fit_residual_to_noise_suspect = 20.0;
/// A delay jump is bad above max(sigmas x its noise, min(min_m, min_fraction x the range of
/// the delays)). Noise alone stays below about 4.5 sigmas; on coarse events (25 km between
/// rays) the E layer alone reaches 9. A sharp E layer leaves steps of up to 2.5 % of the
/// range on noise-free delays.
inline constexpr double delay_jump_sigmas = 10.0;
inline constexpr double delay_jump_min_m = 0.5;
inline constexpr double delay_jump_min_fraction = 0.05;
/// The zigzag index covers the retrieved levels from min_km to max_km.
inline constexpr double zigzag_min_km = 150.0;
inline constexpr double zigzag_max_km = 440.0;
/// At least suspect above suspect, bad above bad, and bad above suspect when the topside
/// scale height is out of range as well (the collapse of events with one ray per layer).
inline constexpr double zigzag_suspect = 0.02;
inline constexpr double zigzag_bad = 0.08;
/// A starting topside scale height outside this range (km) is at least suspect.
inline constexpr double topside_scale_height_min_km = 20.0;
inline constexpr double topside_scale_height_max_km = 2000.0;
/// convergence_max_relative_change above which the verdict is at least suspect.
inline constexpr double convergence_suspect = 0.05;
}  // namespace quality_threshold

/// The verdict on one retrieval: good, suspect (look before using it) or bad (do not use).
enum class Quality { good, suspect, bad };
std::string_view quality_name(Quality q);

/// Quality indicators of one complete retrieval. "Retrieved levels" are the levels of the
/// extrapolated profile below the first model level (1 .. ntop-1). An absent value means the
/// indicator cannot be computed (no such level, no earlier iteration). A new flag is a new
/// member here, computed in compute_flags, and a row of the table of reported values
/// (run/outputs/reported.cpp).
struct QualityFlags {
  std::optional<double> nmf2;   // largest positive density of the retrieved levels, m-3
  std::optional<double> hmf2;   // its altitude, km (the lowest one at a tie)
  bool hmf2_plausible = false;  // hmf2_plausible_min_km <= hmF2 <= max; false without a peak
  int n_negative_density = 0;   // retrieved levels with ne < 0
  std::optional<double> lowest_negative_altitude_km;
  /// max over consecutive retrieved levels of |ne2 - ne1| / (0.5 (|ne1| + |ne2|)) / |z2 - z1|
  /// (1/km); pairs where both densities are 0 (or the value is NaN) are skipped. A jump of a
  /// cycle slip shows as a value near 2/|dz|.
  std::optional<double> max_relative_gradient_per_km;
  /// Scale heights of the last iteration that the fit's final line rejects (LineFit::kept);
  /// absent for a method without that fit.
  std::optional<int> fit_outliers_last_iteration;
  /// max over the levels the last two extrapolated profiles share (same index and altitude)
  /// of |ne_last - ne_before| / NmF2 (none without a peak).
  std::optional<double> convergence_max_relative_change;
  /// sqrt of the mean squared residual of the last inversion's fine pass (observation and
  /// pseudo-observation rows), metres of delay; the bias variance is not included.
  std::optional<double> reduced_residual;

  /// White noise of the inverted delays (the truncated set, uncorrected, in reader order),
  /// m: delay_noise_sigma, from their fourth differences; 0 for fewer than 5 delays.
  double delay_noise_m = 0;
  /// The delays are all equal: nothing to invert.
  bool constant_delays = false;
  /// reduced_residual / max(delay_noise_m, delay_noise_floor_m).
  std::optional<double> fit_residual_to_noise;
  /// The largest step of the inverted delays once their smooth trend is removed
  /// (largest_delay_jump), m, and the tangent altitude between its two rays, km.
  std::optional<double> delay_jump_m, delay_jump_altitude_km;
  /// max(delay_jump_sigmas x delay_jump_noise_factor x delay_noise_m,
  ///     min(delay_jump_min_m, delay_jump_min_fraction x (max - min of the delays))), m.
  double delay_jump_threshold_m = 0;
  /// Odd-even index of the retrieved levels from zigzag_min_km to zigzag_max_km:
  /// sqrt(sum h_i^2 / sum ne_i^2) over the levels i whose two neighbours on each side are in
  /// the range too, with h_i = (ne_{i-2} - 4 ne_{i-1} + 6 ne_i - 4 ne_{i+1} + ne_{i+2}) / 16:
  /// 1 for a pure zigzag, 0 for a cubic. Absent with fewer than five such levels or no density.
  std::optional<double> zigzag_index;
  /// The scale height the extrapolation starts with (km): intercept + slope x the altitude
  /// of the first model level, or the fallback scale height.
  std::optional<double> topside_scale_height_km;
  /// The last extrapolation fell back to a constant scale height (gradient not positive).
  bool topside_gradient_fallback = false;
  /// A density or standard deviation of the profile, or the residual, is not a number.
  bool non_finite = false;
  /// The largest density is the highest retrieved level: the peak itself was not observed.
  bool peak_at_top = false;
  /// The LEO (its lowest altitude over the inverted rays) is at or below the base of the
  /// topside model: the rays never crossed the topside the profile is joined to.
  bool leo_below_topside = false;
  /// A thin (sporadic-E) layer explains a jump of the delays in the E region
  /// (detect_sporadic_e): its altitude (km), its density above the smooth profile (m-3) and
  /// the jump it makes (m). The delay jump above then leaves out the rays that graze it.
  bool sporadic_e = false;
  std::optional<double> es_altitude_km, es_excess_density, es_delay_step_m;

  /// The verdict from the indicators above and the short names of what decided it,
  /// ';'-separated, the reasons for bad first, then those for suspect, then what is information
  /// only (sporadic_e); "" for good without a layer.
  Quality quality = Quality::good;
  std::string quality_reasons;
};

/// The flags of a retrieval (its last iteration, inversion and fit).
QualityFlags compute_flags(const RetrievalResult& res);

/// One line for the warnings the extrapolation printed on standard output (one per model
/// level of every iteration that fell back): how many iterations fell back and the scale
/// height the last one assumed; "" when none did.
std::string topside_fallback_warning(const RetrievalResult& res);
/// What any method gives the flags besides its profile.
struct FlagInputs {
  std::span<const double> delay_m;         // the inverted delays (the truncated set), reader order
  std::span<const double> tangent_alt_km;  // the tangent altitude of each of their rays
  std::optional<double> reduced_residual;  // m, of the method's final system
  std::optional<double> topside_scale_height_km;  // where the topside model starts
  std::optional<double> leo_alt_km;               // lowest LEO altitude of the inverted rays
  std::optional<double> topside_base_alt_km;      // where the topside model starts
};

/// The flags any method has, from its profile (retrieved levels 1 .. ntop-1) and inputs: the
/// peak, its plausibility, negative densities, the largest relative gradient, the delay
/// indicators, the zigzag index, non-finite values; not judged. compute_flags adds those of
/// the classic topside iterations and judges.
QualityFlags profile_flags(const ExtProfile& e, const FlagInputs& in);

/// Sets the verdict and its reasons from the indicators of q.
void judge_quality(QualityFlags& q);

/// Number of retrieved levels of e: 1 .. ntop-1, within the profile and its lists.
int retrieved_count(const ExtProfile& e);

/// Tangent-point latitude and longitude (deg) of each level of res.ext: for a retrieved level
/// the tangent point of its layer's first observation in the last inversion call; absent for
/// model levels (and for a level the report does not cover).
struct LevelPositions {
  std::vector<std::optional<double>> lat, lon;
};
LevelPositions level_positions(const RetrievalResult& res);

}  // namespace roedp
