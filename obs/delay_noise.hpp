#pragma once

#include <span>

namespace roedp {

/// Robust estimate (m) of the white noise on a run of delays (m) in reader order:
/// 1.4826 times the median absolute deviation of the fourth differences, over sqrt(70) (the
/// norm of the fourth-difference stencil 1 -4 6 -4 1). A smooth signal leaves almost nothing
/// in the fourth differences, so the estimate reads the noise, not the profile. 0 for fewer
/// than 5 delays; the median of an even count is the mean of the two middle values.
double delay_noise_sigma(std::span<const double> delay_m);

/// The same for delays at tangent altitudes z (km): where the five rays of a difference span
/// missing epochs (missing_epochs), their fourth divided difference in z scaled to the norm of
/// 1 -4 6 -4 1 takes the place of the plain difference; stencils across a gap that is not
/// bridged are left out. Equal to delay_noise_sigma(delay_m) on a run without missing epochs.
double delay_noise_sigma(std::span<const double> delay_m, std::span<const double> tangent_alt_km);

}  // namespace roedp
