#pragma once

// The spacing of a run of delays along their tangent altitudes: where epochs are missing
// (dropped for fill values), so that the difference stencils of the noise and jump indicators
// use the actual spacing there and never treat a gap as one normal step.

#include <optional>
#include <span>
#include <vector>

namespace roedp {

/// Epochs missing between consecutive rays: entry j is the number of epochs that the normal
/// step says are missing between rays j and j+1 (tangent altitudes in km, in reader order),
/// round(|z[j+1] - z[j]| / normal) - 1, at least 0. The normal step is the lower quartile of
/// the spacings of the neighbouring rays (up to 8 spacings on each side), so a slowly changing
/// rate of descent is no gap, nor are the gaps of every 2nd or 3rd epoch missing the normal
/// step. Empty for fewer than 2 rays.
std::vector<int> missing_epochs(std::span<const double> tangent_alt_km);

/// Gaps of more than this many missing epochs are not bridged: no stencil spans them.
inline constexpr int max_bridged_missing_epochs = 3;

/// The weights of the stencil over rays first .. first + count - 1 for a run with the given
/// missing epochs: absent when the stencil spans a gap of more than max_bridged_missing_epochs,
/// or when its tangent altitudes are not distinct. Without a gap, the binomial weights of the
/// (count-1)-th difference on equal steps, (-1)^(count-1-k) C(count-1, k); across a gap, the
/// divided difference of those altitudes, 1 / prod_{j != k} (z_k - z_j), scaled to the same
/// norm as the binomial weights, so that both kinds measure alike.
std::optional<std::vector<double>> difference_weights(std::span<const double> tangent_alt_km,
                                                      std::span<const int> missing,
                                                      std::size_t first,
                                                      std::size_t count);

}  // namespace roedp
