#pragma once

// The result of one event in the same terms for every method: its levels, its verdict and
// what the method reports besides them. The product, the summary row and the day file are
// written from it alone (run/outputs/reported.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maps/map_report.hpp"
#include "run/classic/retrieval.hpp"
#include "run/verdict/quality_flags.hpp"

namespace roedp {

/// The retrieval method of a run.
enum class Method { classic, joint };
std::string_view method_name(Method m);

struct EventResult {
  Method method = Method::classic;
  /// The run ended with its product written; false for a failure at any step.
  bool complete = false;
  std::string ti_file;  // as given on the command line
  /// Why the run failed, or the warning of a complete run ("" for none).
  std::string message;
  std::optional<int> dropped_epochs;  // of a mission file's epochs
  /// The event's reference time, s since 1970-01-01T00:00:00Z (the product's `time`).
  std::optional<double> time;

  /// The classic method's settings as the run used them (recorded for a failed run too).
  RetrievalSettings settings;
  /// The levels, lowest first: altitude, density and its standard deviation; levels from
  /// ntop on are the topside model's.
  ExtProfile levels;
  /// Tangent point (deg) of each level; absent for model levels.
  std::vector<std::optional<double>> lat, lon;
  QualityFlags flags;  // of a complete retrieval
  /// The E-region peak (e_peak: the level for the classic method, the vertex for the joint
  /// one), the vertical TEC of all levels and its topside-model part (TECU).
  std::optional<double> nme, hme, vtec, vtec_topside_model;

  // What a method reports besides the profile; absent where the method has no such value.
  std::optional<int> n_retrieved_levels, n_observations_truncated;
  std::optional<int> topside_iterations_run;  // classic
  std::optional<double> topside_scale_height_slope, topside_scale_height_intercept_km,
      topside_scale_height_sigma_km;  // classic: the last topside line
  std::optional<double> topside_base_altitude_km, bias_m, bias_sigma_m, smoothing_weight,
      sigma_of_unit_weight_m;                   // joint
  std::optional<int> scale_height_evaluations;  // joint
  /// joint: the standard deviations of NmF2 (m-3) and hmF2 (km); hmF2's only where hmF2 is
  /// the parabola's vertex.
  std::optional<double> nmf2_sigma, hmf2_sigma_km;
  /// The map-aided retrieval, when the run had VTEC maps.
  std::optional<maps::MapAidedReport> map_aided;
};

/// The result of a classic retrieval (complete, or with the topside correction failed): its
/// last extrapolated profile, the tangent points of its last inversion, its flags, counts and
/// last topside line; message holds the topside fallback warning ("" for none).
EventResult classic_event_result(const RetrievalResult& res);

/// Sets the E peak and the vertical TEC of r from its levels.
void set_profile_quantities(EventResult& r);

}  // namespace roedp
