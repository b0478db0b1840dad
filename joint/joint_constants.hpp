#pragma once

// Fixed settings of the joint retrieval, with their units. The product reports these values.
// Those it shares with the classic method (layer spacings, pseudo-observations, truncation,
// the 800 km model top) are the classic ones, in common/method.hpp.

namespace roedp::joint {

/// km: the base (the highest unknown) is the first node strictly below this altitude.
inline constexpr double z_base_km = 460.0;
/// km per km: growth of the topside scale height with height above the base.
inline constexpr double topside_dh = 0.1;
/// km: the scale-height search interval.
inline constexpr double h_min_km = 40.0;
inline constexpr double h_max_km = 1500.0;
/// Width in ln H at which the golden-section search ends.
inline constexpr double ln_h_tolerance = 1e-4;
/// km: the smoothing prior's curvature scale: curvature sigma = x_max / (2 hs^2).
inline constexpr double smoothing_hs_km = 150.0;
/// km: nodes at or above this altitude carry a smoothing row.
inline constexpr double smoothing_from_km = 150.0;

}  // namespace roedp::joint
