#pragma once

#include "common/io.hpp"
#include "common/profile.hpp"
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"

namespace roedp {

/// Extends prof (highest level first) to just below method::extrapolation_top_km, lowest level
/// first: retrieved levels below method::extrapolation_model_base_km unchanged, the levels
/// from there up and 1 km steps above the highest one modelled with the scale height
/// fit.intercept + fit.slope * z and the deviation from fit.sigma_fit. Writes a warning line
/// per model level on io.out when the slope is not positive. Stops the run when no level lies
/// below the model base, or when the extrapolated profile would exceed maxobs levels.
ExtProfile extrapNeTop(const LineFit& fit, const Profile& prof, Io& io);

}  // namespace roedp
