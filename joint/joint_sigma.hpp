#pragma once

// The pieces of the joint retrieval's standard deviations that do not need the least-squares
// systems: the far-topside tail, the covariance of the retrieved nodes from its parts, and the
// vertex of the parabola through the peak level and its neighbours with its gradient.

#include <array>
#include <span>

namespace roedp::joint {

/// Shape of the far-topside content the topside model cannot represent, dz km above the base:
/// dz / (dz + tail_rise_km) exp(-dz / tail_decay_km).
double tail_shape(double dz_km);

/// m^2: the noise variance of the standard deviations, the misfit phi (m^2) of the
/// observation and smoothing rows on the observations' degrees of freedom (at least 1), never
/// below the noise estimate sigma_y^2 nor noise_scale_min_m^2.
double noise_variance(double phi, double dof, double sigma_y);

/// Variance parts of one level, in squared node units (m/km)^2.
struct VarianceParts {
  double noise = 0, bias = 0, topside = 0, tail = 0;
  double total() const { return noise + bias + topside + tail; }
};

/// Covariance of the retrieved nodes (1-based, node 1 the base) from its four parts: the
/// noise scale times the inverse normal matrix, the coarse bias through the nodes' response
/// to a delay offset, the topside scale height through their derivative in ln H, and the
/// far-topside tail through their response to it.
struct NodeCovariance {
  std::span<const double> inverse;  // packed upper inverse of the final normal matrix
  double noise_var = 0;             // m^2
  double bias_var = 0;              // m^2
  std::span<const double> offset_response;
  double ln_h_var = 0;
  std::span<const double> ln_h_response;
  double tail_var = 0;  // (m/km)^2
  std::span<const double> tail_response;

  double operator()(int k, int l) const;
  VarianceParts parts(int k) const;
  /// A model level above the base: the base's noise and bias parts scaled by the topside
  /// shape f, with the level's own derivative in ln H and tail response.
  VarianceParts model_parts(double f, double ln_h_derivative, double tail_response_m) const;
};

/// The parabola through (z0, n0), (z1, n1), (z2, n2), z0 < z1 < z2: the vertex offset from z1
/// and its gradient with respect to (n0, n1, n2). used is false when the parabola does not bend
/// down or its vertex lies farther from z1 than the wider of the two spacings.
struct Vertex {
  double offset = 0;
  bool used = false;
  std::array<double, 3> gradient{};
};
Vertex parabola_vertex(const std::array<double, 3>& z, const std::array<double, 3>& n);

}  // namespace roedp::joint
