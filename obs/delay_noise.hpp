#pragma once

#include <span>

namespace roedp {

/// Robust estimate (m) of the white noise on a run of delays (m) in reader order:
/// 1.4826 times the median absolute deviation of the fourth differences, over sqrt(70) (the
/// norm of the fourth-difference stencil 1 -4 6 -4 1). A smooth signal leaves almost nothing
/// in the fourth differences, so the estimate reads the noise, not the profile. 0 for fewer
/// than 5 delays; the median of an even count is the mean of the two middle values.
double delay_noise_sigma(std::span<const double> delay_m);

}  // namespace roedp
