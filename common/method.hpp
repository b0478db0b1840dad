#pragma once

// The fixed constants of the retrieval method, with their units: the stages use these and
// the product records these, so a product always says how its profile was made. The
// physical and geometric constants (pi, deg, RE, ne_factor) are in Mod_Const.hpp, the
// capacity of an observation set (maxobs) in Mod_Par.hpp.

#include "common/Mod_Const.hpp"
#include "common/Mod_Par.hpp"

namespace roedp::method {

static_assert(deg == 0.017453292519943295, "the reader's degrees-to-radians factor");

// Reader: which records of a ti file form the observation set.
inline constexpr double max_elevation_deg = -5.0;  // records at or above it are dropped
/// Squared delay window, m^2: a record is kept while (delay - first kept delay)^2 is below
/// it (about 158 m either side).
inline constexpr double delay_window_sq_m2 = 25000.0;

// Inversion: the layer grids of the two passes, km between the first rays of two layers.
inline constexpr double layer_spacing_pass1_km = 20.0;  // coarse pass, with the bias unknown
inline constexpr double layer_spacing_pass2_km = 3.0;   // fine pass, bias removed

// Pseudo-observations of the fine pass: layer l whose node radius B(l) lies below
// radius_limit gets a row with weight w = weight_at_reference exp((B(l) - reference) / scale)
// holding value/w.
inline constexpr double pseudo_obs_radius_limit_km = 7369.0;
inline constexpr double pseudo_obs_reference_radius_km = 6430.0;
inline constexpr double pseudo_obs_weight_at_reference = 0.001;
inline constexpr double pseudo_obs_weight_scale_km = 30.0;
inline constexpr double pseudo_obs_value_m_per_km = 1.05e-6;

// Truncation: rays whose impact parameter lies below (top + RE) + margin are kept, top being
// the highest level of the preliminary profile below truncation_ceiling.
inline constexpr double truncation_ceiling_km = 500.0;
inline constexpr double truncation_margin_km = 0.01;

// Topside: scale heights of the levels strictly inside the window, fitted by a line.
inline constexpr double scale_height_window_min_km = 380.0;
inline constexpr double scale_height_window_max_km = 440.0;
inline constexpr double fit_res_max_sigmas = 2.5;  // outlier band of the fit, in sigma_fit
inline constexpr int fit_max_iter_outliers = 5;    // fit passes
/// Levels from this altitude up are modelled; below it they are retrieved.
inline constexpr double extrapolation_model_base_km = 440.0;
/// The model goes up in 1 km steps; the first step at or above this altitude is dropped.
inline constexpr double extrapolation_top_km = 800.0;
inline constexpr double extrapolation_step_km = 1.0;
/// Altitude of the scale height used when the fitted gradient is not positive.
inline constexpr double fallback_scale_height_altitude_km = 380.0;
inline constexpr int topside_iterations = 10;
/// Metres of L1-L2 delay per 1e17 electrons per m^2: the topside delay correction divides
/// by 1e17 after this factor. The product records the same constant per 1e16 (0.105).
inline constexpr double delay_m_per_1e17_el_m2 = 1.05;
inline constexpr double delay_m_per_1e16_el_m2 = 0.105;

}  // namespace roedp::method
