#pragma once

// Observation rows of the joint retrieval: the path weights of a straight ray through a
// density that is linear in radius between nodes, and the topside integral above the base.
// Radii in km; a weight times a node value (m of delay per km of path) gives m of delay.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "inversion/ray_factors.hpp"

namespace roedp::joint {

/// Shell weights of the ray with tangent radius q through the unknown nodes D_1 > ... > D_K
/// (km): the density is linear in radius between consecutive nodes, constant below D_K and
/// absent above D_1 (the topside term covers that). Both sides of the ray count. Writes
/// row[0..K-1] (row[k-1] multiplies x_k; zeros where the ray does not reach) and returns the
/// number of leading entries that can be non-zero.
int shell_weights(double q, std::span<const double> nodes, std::span<double> row);

/// The same for a separable density F(r) v(P): each segment (the part of a shell between two
/// nodes, and the ray's own partial shell) takes, for its two sides, sides(s_m) instead of 2,
/// with s_m the middle of the segment in path length (km from the tangent point); sides(s)
/// is v(P(-s)) + v(P(+s)).
int shell_weights(double q,
                  std::span<const double> nodes,
                  std::span<double> row,
                  const std::function<double(double)>& sides);

/// Topside density shape above the base radius: (1 + dh u / h)^(-1/dh) at u km above the base,
/// for scale height h (km) that grows by dh km per km. 1 at the base.
double topside_shape(double u_km, double h_km);

/// Quadrature nodes of the topside integrals of a set of rays above one base radius: for ray i
/// the integral of topside_shape(r - base) ds along both sides of the ray, from
/// max(q_i, base) out to rleo_i and to rgps_i. 4-point Gauss-Legendre in s = sqrt(r^2 - q^2)
/// on panels whose altitude edges are 0, 30, 60, 120, 240, ... km above the start (each as
/// long as the height already reached), the last at the ray's end. The nodes do not depend on
/// the scale height, so one rule serves every evaluation. With factors, each node's weight
/// is multiplied by the factor at its point (the separable density).
class TopsideRule {
 public:
  TopsideRule(std::span<const double> q,
              std::span<const double> rleo,
              std::span<const double> rgps,
              double base,
              const RayFactors* factors = nullptr);
  /// The integrals of every ray at scale height h_km, into t (one per ray).
  void integrals(double h_km, std::span<double> t);
  /// The integrals of another density shape, a function of the km above the base, with the
  /// same nodes and weights.
  void integrals_of(double (*shape)(double u_km), std::span<double> t) const;
  std::size_t rays() const { return offset_.size() - 1; }

 private:
  // The nodes of one side of ray `ray`; side -1 is the LEO's (negative s).
  void add_side(double q, double r0, double r_end, std::size_t ray, double side);
  double base_;
  const RayFactors* factors_;
  std::vector<double> du_;           // topside_dh times the km above the base, per node
  std::vector<double> w_;            // km of path per unit density, per node
  std::vector<std::size_t> offset_;  // nodes of ray i: offset_[i] .. offset_[i+1]-1
  std::vector<double> f_;            // scratch: the shape at every node, for one h
};

}  // namespace roedp::joint
