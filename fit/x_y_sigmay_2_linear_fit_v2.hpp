#pragma once

#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/method.hpp"

namespace roedp {

struct LineFitSettings {
  double res_max_sigmas = method::fit_res_max_sigmas;  // outlier band, in sigma_kept
  int max_iter_outliers = method::fit_max_iter_outliers;
};

/// The fitted line y = slope * x + intercept, with the standard deviations of its
/// coefficients and of the kept points (sigma_fit), in the units of x and y.
struct LineFit {
  double slope = 0, slope_sigma = 0, intercept = 0, intercept_sigma = 0, sigma_fit = 0;
  /// Per point: inside the rejection band of the final line (the test a further pass would
  /// apply): false marks an outlier of the final fit.
  std::vector<bool> kept;
  int outliers() const {
    int n = 0;
    for (const bool k : kept) n += k ? 0 : 1;
    return n;
  }
};

/// Weighted straight line through the points (x, y, sigma_y) with iterative outlier rejection
/// (max(1, max_iter_outliers) passes; a point is rejected when its squared residual exceeds
/// (res_max_sigmas * sigma_kept)^2). Writes x_y_sigmay_2_linear_fit.log on io.log and the
/// last pass's table on io.out. Stops the run when there are more than maxobs points or the
/// 2 x 2 normal matrix cannot be factorised or inverted. The coefficients stay 0 when no pass
/// is the last (max_iter_outliers < 1).
LineFit x_y_sigmay_2_linear_fit_v2(std::span<const double> x,
                                   std::span<const double> y,
                                   std::span<const double> sigma_y,
                                   const LineFitSettings& settings,
                                   Io& io);

}  // namespace roedp
