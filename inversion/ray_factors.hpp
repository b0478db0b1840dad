#pragma once

// Horizontal factors of a separable density N = F(h) v(P): the retrieval solves for F and
// weights each piece of a ray's path by v at that piece. Both methods take them through these
// interfaces; without them they are spherically symmetric (v = 1 everywhere).

#include <cstddef>
#include <memory>
#include <span>

#include "obs/Mod_Ti.hpp"

namespace roedp {

/// The factors along the rays of one retrieval call.
class RayFactors {
 public:
  virtual ~RayFactors() = default;
  /// v at the point at signed distance s (km) from the tangent point of ray `ray` (0-based,
  /// in the order of the call's rays) along the ray; s < 0 lies towards the LEO.
  virtual double at(std::size_t ray, double s_km) const = 0;
};

/// Makes the factors of the rays of each retrieval call (a call's rays are a subset of the
/// event's, numbered in its own order).
class RayFactorSource {
 public:
  virtual ~RayFactorSource() = default;
  virtual std::unique_ptr<RayFactors> for_rays(std::span<const Observation> obs) const = 0;
};

}  // namespace roedp
