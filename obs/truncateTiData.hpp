#pragma once

#include <span>

#include "obs/Mod_Ti.hpp"

namespace roedp {

/// Copies into stilt the rays of sti whose impact parameter lies strictly below
/// (top + RE) + 0.01 km, top being the highest altitude in alt(1..nalt) that is below 500 km
/// (0 when none is). Order is kept; entries of stilt behind its new count are untouched.
void truncateTiData(const TiData& sti, std::span<const double> alt, int nalt, TiData& stilt);

}  // namespace roedp
