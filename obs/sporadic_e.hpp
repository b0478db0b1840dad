#pragma once

// Sporadic E against cycle slips. Both make a jump in the delays at the tangent altitude where
// they start, but a slip is a step that stays the same on every ray after it, while a thin
// layer of electrons adds the path of each later ray through it: largest for the ray that
// grazes the layer, decaying (about as 1/sqrt of the distance) for the rays below it.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "obs/delay_jump.hpp"

namespace roedp {

namespace sporadic_e {
/// A jump is taken as a possible layer when it lies between these tangent altitudes (km).
inline constexpr double min_altitude_km = 80.0;
inline constexpr double max_altitude_km = 160.0;
/// and it is larger than this (m): smaller steps are left to the smooth E region.
inline constexpr double min_step_m = 0.1;
/// The fit covers the rays within this distance (km) of the jump, and at least min_rays_side
/// rays on each side of it.
inline constexpr double window_half_width_km = 15.0;
inline constexpr std::size_t min_rays_side = 5;
/// Layer centres tried, from the jump's altitude, and the thicknesses tried (km).
inline constexpr double centre_range_km = 8.0;
inline constexpr double centre_step_km = 0.1;
inline constexpr double thicknesses_km[] = {0.5, 1.0, 2.0, 3.0, 4.0};
/// Steps this many rays or fewer from the jump are the jump's own response in the fifth
/// differences; further ones are other jumps.
inline constexpr std::size_t own_steps_rays = 3;
/// A layer must leave at most this fraction of the residual of the best step.
inline constexpr double residual_ratio = 0.25;
/// Jumps whose stencil has a ray from this far below a layer's bottom to this far above its
/// top (km) are the layer's, not judged as slips. Further below, its term falls off so
/// smoothly that the fifth differences leave a few mm of it at most.
inline constexpr double unjudged_below_km = 5.0;
inline constexpr double unjudged_above_km = 2.0;
/// Retrieved levels within this distance of the layer (km) are marked.
inline constexpr double marked_half_width_km = 10.0;
}  // namespace sporadic_e

/// A thin layer found in the delays.
struct SporadicE {
  double altitude_km = 0;     // centre of the fitted layer (tangent altitude, km)
  double thickness_km = 0;    // of the fitted layer of constant density
  double excess_density = 0;  // its electron density above the smooth profile, m-3
  double delay_step_m = 0;    // the jump it makes in the delays, m
};

/// Path length (km) of a straight ray of tangent radius p_km through the shell between radii
/// r_bottom_km and r_top_km, both sides of the tangent point.
double shell_path_km(double p_km, double r_bottom_km, double r_top_km);

/// Tells a thin layer from a slip at the jump (delay_steps) of delays y at tangent altitudes z
/// (km, reader order): on the rays within the window of the jump, fits a quartic in z plus
/// either a step between two rays near the jump or the path through a layer of constant
/// density (centres within centre_range_km of the jump, the thicknesses above), each by least
/// squares. A layer is taken when it is in the altitude range, adds electrons and leaves at most
/// residual_ratio of the best step's residual. Absent otherwise (a slip, or too few rays).
/// The slips (steps judged as such elsewhere in the delays) that lie in the window further
/// than own_steps_rays from the jump enter both fits as steps of their own, so that a slip
/// next to a layer spoils neither fit.
std::optional<SporadicE> detect_sporadic_e(std::span<const double> delay_m,
                                           std::span<const double> tangent_alt_km,
                                           const DelayJump& jump,
                                           std::span<const DelayJump> slips = {});

}  // namespace roedp
