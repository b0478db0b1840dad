#pragma once

// Quality flags of one retrieval, computed from the retrieval result alone; the product and
// the summary row both report them.

#include <optional>
#include <vector>

#include "run/retrieval.hpp"

namespace roedp {

/// Thresholds of the plausibility flag; the product records them beside it.
inline constexpr double hmf2_plausible_min_km = 175.0;
inline constexpr double hmf2_plausible_max_km = 475.0;

/// Quality indicators of one complete retrieval. "Retrieved levels" are the levels of the
/// extrapolated profile below the first model level (1 .. ntop-1). An absent value means the
/// indicator cannot be computed (no such level, no earlier iteration). A new flag is a new
/// member here, computed in compute_flags and written by the product and the summary row.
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
  /// Scale heights of the last iteration that the fit's final line rejects (LineFit::kept).
  int fit_outliers_last_iteration = 0;
  /// max over the levels the last two extrapolated profiles share (same index and altitude)
  /// of |ne_last - ne_before| / NmF2 (none without a peak).
  std::optional<double> convergence_max_relative_change;
  /// sqrt of the mean squared residual of the last inversion's fine pass (observation and
  /// pseudo-observation rows), metres of delay; the bias variance is not included.
  std::optional<double> reduced_residual;
};

/// The flags of a retrieval (its last iteration, inversion and fit).
QualityFlags compute_flags(const RetrievalResult& res);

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
