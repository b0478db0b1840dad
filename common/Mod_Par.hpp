#pragma once

namespace roedp {

/// Capacity of an observation set and of the per-observation lists.
inline constexpr int maxobs = 3000;

}  // namespace roedp
