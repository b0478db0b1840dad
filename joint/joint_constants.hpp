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

// The standard deviations.
/// Step in ln H of the finite differences of the profile and the residuals in the scale height.
inline constexpr double ln_h_step = 0.01;
/// Largest standard deviation of ln H the topside term takes (a guard for a flat residual).
inline constexpr double ln_h_sigma_max = 1.0;
/// m: the least noise scale (a guard for noise-free delays).
inline constexpr double noise_scale_min_m = 1e-4;
/// Prior standard deviation of the far-topside tail the shape cannot represent, as a fraction
/// of the unsmoothed base density.
inline constexpr double tail_sd_fraction = 0.10;
/// km: the tail rises as dz / (dz + tail_rise_km) and decays as exp(-dz / tail_decay_km).
inline constexpr double tail_rise_km = 500.0;
inline constexpr double tail_decay_km = 3000.0;

}  // namespace roedp::joint
