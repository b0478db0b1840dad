#pragma once

#include <span>

namespace roedp {

/// Straight ray from the LEO (xa) to the GPS satellite (xb), km, Earth-centred Cartesian.
/// For shells j = 1..n-1 (radius r(j), r indexed from 0) writes both crossings,
/// x_out(c, k, j), ra_out(k, j) (longitude, deg) and dec_out(k, j) (latitude, deg);
/// for shell n the tangent point in slot 1 and the fillers -999.9 / -99.9 in slot 2.
/// Shells above n are not touched. ele_geom(n): elevation of B seen from A, deg.
/// Reads the shared deg. Never fails: ierrtl_out is 0.
void multi_ray_tracing_line(std::span<const double, 3> xa,
                            std::span<const double, 3> xb,
                            std::span<const double> r,
                            int n,
                            int capacity,
                            std::span<double> x_out,
                            std::span<double> ra_out,
                            std::span<double> dec_out,
                            std::span<double> ele_geom,
                            int& ierrtl_out);

}  // namespace roedp
