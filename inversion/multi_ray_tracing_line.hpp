#pragma once

#include <span>
#include <vector>

namespace roedp {

/// The crossings of one ray with the shells 1..n, reused from ray to ray: x_out(c, k, j)
/// (km, Earth-centred), ra_out(k, j) (longitude, deg) and dec_out(k, j) (latitude, deg) of
/// crossing k = 1 (LEO side), 2 (GPS side) of shell j, column-major; ele_geom(n) (deg).
struct RayCrossings {
  explicit RayCrossings(int capacity)
      : x_out(6 * static_cast<std::size_t>(capacity)),
        ra_out(2 * static_cast<std::size_t>(capacity)),
        dec_out(2 * static_cast<std::size_t>(capacity)),
        ele_geom(static_cast<std::size_t>(capacity)) {}
  std::vector<double> x_out, ra_out, dec_out, ele_geom;
};

/// Straight ray from the LEO (xa) to the GPS satellite (xb), km, Earth-centred Cartesian.
/// For shells j = 1..n-1 (radius r(j), r indexed from 0) writes both crossings into out;
/// for shell n the tangent point in slot 1 and the fillers -999.9 / -99.9 in slot 2.
/// Shells above n are not touched. ele_geom(n): elevation of B seen from A, deg.
/// n must lie within out's capacity. Never fails.
void multi_ray_tracing_line(std::span<const double, 3> xa,
                            std::span<const double, 3> xb,
                            std::span<const double> r,
                            int n,
                            RayCrossings& out);

}  // namespace roedp
