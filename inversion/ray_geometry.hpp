#pragma once

// The straight-line geometry of the rays of an observation set, computed once per inversion
// call: positions, tangent radii and tangent points. Any retrieval over the same rays uses
// these functions, with the inversion's elevation and ordering checks.

#include <array>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

inline constexpr double tolele = 0.001;  // deg: rays must point below the LEO's horizon
inline constexpr double tolp = 1e-9;     // km: tangent radii must fall by more than this

/// The point of a ray's line nearest to the Earth's centre, geocentric, deg.
struct TangentPoint {
  double lon_deg = 0;
  double lat_deg = 0;
};

/// Geometry of rays 1..count of an observation set (entry i - 1 for ray i). count is the
/// whole set unless a check failed: then it ends before the first ray that is not below the
/// horizon, or at (including) the first ray whose tangent radius does not fall.
struct RayGeometry {
  std::vector<std::array<double, 3>> xleo, xgps;  // km, Earth-centred Cartesian positions
  /// km, distance of the ray's line from the Earth's centre (from the positions).
  std::vector<double> tangent_radius_km;
  std::vector<TangentPoint> tangent_point;  // A - (b / 2a) d on the line A + t d
  int count = 0;
  int bad_elevation = 0;  // the first ray with ele > -tolele (1-based), 0 when none
  int bad_order = 0;      // the first ray whose tangent radius falls by tolp or less, 0: none
  double bad_dp = 0;      // km, its change of tangent radius
  bool ok() const { return bad_elevation == 0 && bad_order == 0; }
};

/// Positions, tangent radii and tangent points of the rays, in order, up to the first failed
/// check (see RayGeometry). Never stops: check_ray_geometry reports a failed check.
RayGeometry ray_geometry(std::span<const Observation> obs);

/// When a check of ray_geometry failed: writes its lines on io.log and stops the run
/// ("STOP ERROR: ele(nobs) > 0" or "STOP ERROR: dp .lt. tolp"). Otherwise does nothing.
void check_ray_geometry(const RayGeometry& g, std::span<const Observation> obs, Io& io);

}  // namespace roedp
