#pragma once

// The layer rule and the pseudo-observations of the inversion, for any retrieval that builds
// its layers the same way.

#include <cmath>
#include <span>
#include <vector>

#include "common/method.hpp"

namespace roedp {

/// The layer grid over tangent radii (km) that fall strictly: ray i opens a new layer when
/// it lies at least spacing_km below the first ray of the current layer (the truncated
/// quotient of the distance by the spacing is not 0). Returns the index (0-based) of each
/// layer's first ray, highest layer first; that ray's tangent radius is the layer's node
/// radius. The grids of the inversion use method::layer_spacing_pass1_km and _pass2_km.
std::vector<int> layer_nodes(std::span<const double> tangent_radius_km, double spacing_km);

/// Whether a layer of this node radius (km) gets a pseudo-observation in the fine pass.
inline bool has_pseudo_observation(double node_radius_km) {
  return node_radius_km < method::pseudo_obs_radius_limit_km;
}

/// Weight w of the pseudo-observation of a layer of node radius b (km): the row holds
/// coefficient 1/w in the layer's column and the value method::pseudo_obs_value_m_per_km / w.
inline double pseudo_observation_weight(double b) {
  return method::pseudo_obs_weight_at_reference *
         std::exp((b - method::pseudo_obs_reference_radius_km) /
                  method::pseudo_obs_weight_scale_km);
}

}  // namespace roedp
