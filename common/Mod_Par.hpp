#pragma once

namespace roedp {

/// The most observations a set may hold: the reader refuses more usable records, the inversion
/// more rays.
inline constexpr int maxobs = 3000;

}  // namespace roedp
