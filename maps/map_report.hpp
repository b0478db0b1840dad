#pragma once

// What a map-aided retrieval reports: whether its profile was delivered, the maps, the
// reference and the profile's location, the factors and the residuals.

#include <optional>
#include <string>
#include <vector>

#include "maps/ionex.hpp"
#include "maps/map_factors.hpp"

namespace roedp::maps {

/// Where a profile of the map-aided run is located, and how it was moved there.
struct ProfileLocation {
  double lat_deg = 0, lon_deg = 0, time_s = 0;
  double vtec_tecu = 0;  // V(L)
  double scale = 1;      // g = V(L) / V_ref, applied to every density and sigma
};

/// What the product and the summary report of a map-aided run.
struct MapAidedReport {
  Separability status = Separability::applied;
  std::string detail;  // why it was not applied, in words
  std::vector<std::string> files;
  Grid grid;
  double interval_s = 0;
  /// s: the epochs of the maps the rays' times fall between (first and last).
  std::optional<double> first_map_epoch_s, last_map_epoch_s;
  std::optional<Reference> reference;
  /// Of the map-aided result whenever it was formed (also when the checks rejected it).
  std::optional<ProfileLocation> location;
  std::optional<double> factor_min, factor_max;
  /// The joint method: RMS (m) of the unsmoothed fine-pass residuals at the final scale
  /// height of each run, and their ratio (map-aided / spherical).
  std::optional<double> residual_ratio, spherical_rms_m, map_rms_m;
  /// NmF2 (per m^3) of the spherical run, for the classic's plausibility check.
  std::optional<double> spherical_nmf2;
  /// Per retrieved level of the map-aided result (lowest first), the density at the
  /// tangent point of the level's node ray.
  std::vector<double> locus_ne;
  bool applied() const { return status == Separability::applied; }
};

}  // namespace roedp::maps
