#pragma once

#include "common/io.hpp"
#include "common/profile.hpp"
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"

namespace roedp {

/// Whether the extrapolation of a fitted scale-height gradient falls back to the constant
/// scale height at method::fallback_scale_height_altitude_km (a gradient that is not
/// positive, or not a number).
inline bool topside_gradient_falls_back(double slope) { return !(slope > 0); }

/// Extends prof (highest level first) to just below method::extrapolation_top_km, lowest level
/// first: retrieved levels below method::extrapolation_model_base_km unchanged, the levels
/// from there up and 1 km steps above the highest one modelled with the scale height
/// fit.intercept + fit.slope * z and the deviation from fit.sigma_fit. Writes a warning line
/// per model level on io.out when the slope is not positive. Stops the run when no level lies
/// below the model base, or when the extrapolated profile would exceed maxobs levels.
ExtProfile extrapNeTop(const LineFit& fit, const Profile& prof, Io& io);

}  // namespace roedp
