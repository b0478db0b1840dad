#pragma once

namespace roedp {

inline constexpr double pi = 3.141592653589793;
/// Degrees to radians; every stage uses this one value.
inline constexpr double deg = pi / 180;
/// Earth radius (km) that turns radii into altitudes and back.
inline constexpr double RE = 6370.0;
/// Reciprocal of 1.05e-14: metres of L1-L2 delay per km of path -> electrons per m^3.
inline constexpr double ne_factor = 95238095238095.23;

}  // namespace roedp
