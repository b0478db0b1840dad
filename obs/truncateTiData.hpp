#pragma once

#include <span>

#include "obs/Mod_Ti.hpp"

namespace roedp {

/// The rays of sti whose impact parameter p lies strictly below
/// (top + RE) + method::truncation_margin_km, top being the highest altitude (km) in alt below
/// method::truncation_ceiling_km (0 when none is), in their order.
TiData truncateTiData(const TiData& sti, std::span<const double> alt);

}  // namespace roedp
