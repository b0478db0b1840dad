#pragma once

#include <span>

#include "common/io.hpp"

namespace roedp {

/// Weighted straight line y = slope * x + intercept with iterative outlier rejection
/// (max(1, max_iter_outliers) passes; a point is rejected when its squared residual exceeds
/// (res_max_sigmas * sigma_kept)^2). Writes x_y_sigmay_2_linear_fit.log on io.log and the
/// last pass's table on io.out. Stops the run when nobs > maxobs or the 2 x 2 normal matrix
/// cannot be factorised or inverted.
void x_y_sigmay_2_linear_fit_v2(std::span<const double> x,
                                std::span<const double> y,
                                std::span<const double> sigma_y,
                                int nobs,
                                double res_max_sigmas,
                                int max_iter_outliers,
                                double& slope,
                                double& slope_sigma,
                                double& intercept,
                                double& intercept_sigma,
                                double& sigma_fit,
                                Io& io);

}  // namespace roedp
