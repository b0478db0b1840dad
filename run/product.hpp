#pragma once

// The per-event profile product (NetCDF) and the quality flags that go into it and into the
// summary row.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inversion/ti2abel_iter_v3.hpp"
#include "obs/Mod_Ti.hpp"
#include "run/retrieval.hpp"

namespace roedp {

/// Fill value of every real variable and real attribute that has no value (also NmF2/hmF2).
inline constexpr double product_fill = -999.0;

/// Thresholds of the flags; written into the product beside the flags.
inline constexpr double hmf2_plausible_min_km = 175.0;
inline constexpr double hmf2_plausible_max_km = 475.0;

/// Quality indicators of one complete retrieval. "Retrieved levels" are the levels of the
/// extrapolated profile below the first model level (1 .. ntop-1). An absent value means the
/// indicator cannot be computed (no such level, no earlier iteration).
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
  /// Scale heights whose squared residual against the final line exceeds
  /// (res_max_sigmas sigma_fit)^2: the rejection test of the fit's last pass.
  int fit_outliers_last_iteration = 0;
  /// max over the levels the last two extrapolated profiles share (same index and altitude)
  /// of |ne_last - ne_before| / NmF2 (none without a peak).
  std::optional<double> convergence_max_relative_change;
  /// sqrt of the mean squared residual of the last inversion's fine pass (observation and
  /// pseudo-observation rows), metres of delay; the bias variance is not included.
  std::optional<double> reduced_residual;
};

/// The flags of a retrieval; report is the inversion report of the last inversion call.
QualityFlags compute_flags(const RetrievalResult& res, const InversionReport& report);

/// Tangent-point latitude and longitude (deg) of each level of res.ext: for a retrieved level
/// the tangent point of its layer's first observation in the last inversion call; absent for
/// model levels (and for a level the report does not cover).
struct LevelPositions {
  std::vector<std::optional<double>> lat, lon;
};
LevelPositions level_positions(const RetrievalResult& res, const InversionReport& report);

/// The labels of the event's first observation.
struct EventLabels {
  std::int32_t lab1 = 0, lab2 = 0;
  double lab3 = 0;
  Lab4 lab4{};
  std::int32_t lab5 = 0;
};
EventLabels event_labels(const TiData& sti, int entry);

/// What the product records about the run besides the profile.
struct ProductInfo {
  std::string ti_file;                // as given on the command line
  std::optional<EventLabels> labels;  // absent when the file could not be read
  std::string version;                // of the tool
  std::string date_created;           // ISO 8601, UTC
  std::string history;                // one line: date, command
  bool complete = false;
  std::string message;  // why the run failed; "" when complete
};

/// Writes the product of a complete run to path (replacing a file there only once the new one
/// is complete). Stops the run (fail) when the file cannot be written.
void write_product(const std::filesystem::path& path,
                   const ProductInfo& info,
                   const RetrievalResult& res,
                   const InversionReport& report,
                   const QualityFlags& flags);

/// Writes the product of a failed run: no levels, NmF2/hmF2 at the fill value, no quality
/// flags, retrieval_complete = 0 and the message.
void write_failed_product(const std::filesystem::path& path, const ProductInfo& info);

}  // namespace roedp
