#pragma once

#include <optional>
#include <vector>

#include "common/io.hpp"
#include "common/profile.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// The delays of sti (m) less the topside delay that the model levels ntop..next of ext above
/// p(1) place along one side of each ray, one per observation. Nothing when the correction
/// fails (a ray meets a model level below its impact parameter), after its failure line on
/// io.out: the run cannot go on, but its lines still go into their files.
std::optional<std::vector<double>> corrTopNe(const TiData& sti, const ExtProfile& ext, Io& io);

}  // namespace roedp
