#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace roedp {

/// The largest step of a run of delays once their smooth trend is removed.
struct DelayJump {
  double size_m = 0;  // absolute size of the step, m
  int index = 0;      // the step lies between delays index and index + 1 (0-based)
  /// Standard deviation of size_m for white noise of standard deviation 1 on the delays:
  /// delay_jump_noise_factor on equal steps, more where the stencil spans missing epochs.
  double noise_factor = 0;
};

/// Largest |s_i| over the steps i = 2 .. n-4 of delays y (m, in reader order), with
/// s_i = -(y[i-2] - 5 y[i-1] + 10 y[i] - 10 y[i+1] + 5 y[i+2] - y[i+3]) / 6, a fifth difference:
/// a step of size H between y[i] and y[i+1] gives s_i = H, a polynomial of degree four or less
/// gives 0. The first and last two steps are not covered. Nothing for fewer than 6 delays or
/// when no s_i is a number.
std::optional<DelayJump> largest_delay_jump(std::span<const double> delay_m);

/// Every step s_i of delays y at tangent altitudes z (km, reader order): as above where the
/// six rays of the stencil follow each other at the normal step (the same values); where they
/// span missing epochs (missing_epochs), the least-squares step H after ray i that explains
/// the fifth divided differences in z of every stencil spanning it: exactly H for a step H
/// there, also one that falls into a gap, and 0 for a polynomial of degree four or less in z.
/// Where a step after a ray within four of i explains more of those differences, the one that
/// explains most is fitted together with it: H is then the step after ray i with nothing of
/// the larger one in it (none where the two cannot be told apart). Stencils across a gap that is
/// not bridged, and values that are not numbers, are left out.
std::vector<DelayJump> delay_steps(std::span<const double> delay_m,
                                   std::span<const double> tangent_alt_km);

/// Standard deviation of s_i for white noise of standard deviation 1: sqrt(252) / 6.
inline const double delay_jump_noise_factor = std::sqrt(252.0) / 6.0;

}  // namespace roedp
