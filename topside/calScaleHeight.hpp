#pragma once

#include <vector>

#include "common/profile.hpp"

namespace roedp {

/// Scale heights of a profile, one per qualifying level.
struct ScaleHeights {
  std::vector<double> hs_alt;    // km, the level's altitude
  std::vector<double> hs;        // km, the scale height between the level and the one above
  std::vector<double> hs_sigma;  // km, its standard deviation
  int nhs() const { return static_cast<int>(hs.size()); }
};

/// Scale heights between consecutive levels of prof (highest first), for each level strictly
/// inside the window method::scale_height_window_min_km .. _max_km that has a predecessor.
ScaleHeights calScaleHeight(const Profile& prof);

}  // namespace roedp
