/*
 * Turns the retrieval's noise scale and response vectors into node variances and covariances, and
 * locates a peak between three levels with its sensitivity to them. A covariance is the sum of
 * four independent sources: noise through the packed inverse, and bias, ln H and tail, each an
 * outer product of its response vector. Node indices are 1-based.
 */
#include "joint/joint_sigma.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "joint/joint_constants.hpp"

namespace roedp::joint {

namespace {
// 0-based position of element (i, j) of a packed upper triangle (1-based, either order).
std::size_t packed(int i, int j) {
  if (i > j) std::swap(i, j);
  // Columns are stored one after another: (2, 3) gives 2 * 3 / 2 + 2 - 1 = 4.
  return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(j) / 2 +
         static_cast<std::size_t>(i) - 1;
}
double at(std::span<const double> v, int k) { return v[static_cast<std::size_t>(k - 1)]; }
}  // namespace

double tail_shape(double dz_km) {
  // Zero at dz_km = 0, so the tail adds nothing there.
  return dz_km / (dz_km + tail_rise_km) * std::exp(-dz_km / tail_decay_km);
}

double noise_variance(double phi, double dof, double sigma_y) {
  // The largest wins, so a very good fit cannot push the variance below the noise estimate or the
  // fixed floor.
  return std::max(
      {sigma_y * sigma_y, phi / std::max(dof, 1.0), noise_scale_min_m * noise_scale_min_m});
}

double NodeCovariance::operator()(int k, int l) const {
  return noise_var * inverse[packed(k, l)] +
         bias_var * at(offset_response, k) * at(offset_response, l) +
         ln_h_var * at(ln_h_response, k) * at(ln_h_response, l) +
         tail_var * at(tail_response, k) * at(tail_response, l);
}

VarianceParts NodeCovariance::parts(int k) const {
  const double g = at(offset_response, k), j = at(ln_h_response, k), s = at(tail_response, k);
  return {noise_var * inverse[packed(k, k)], bias_var * g * g, ln_h_var * j * j, tail_var * s * s};
}

VarianceParts NodeCovariance::model_parts(double f,
                                          double ln_h_derivative,
                                          double tail_response_m) const {
  // Noise and bias scale from node 1 by f squared; the ln H and tail terms use the level's own
  // derivatives instead.
  const VarianceParts base = parts(1);
  return {f * f * base.noise,
          f * f * base.bias,
          ln_h_var * ln_h_derivative * ln_h_derivative,
          tail_var * tail_response_m * tail_response_m};
}

Vertex parabola_vertex(const std::array<double, 3>& z, const std::array<double, 3>& n) {
  const double h1 = z[1] - z[0], h2 = z[2] - z[1], h = h1 + h2;
  const double d1 = (n[1] - n[0]) / h1, d2 = (n[2] - n[1]) / h2;
  const double a = (d2 - d1) / h;            // curvature / 2
  const double b = (d1 * h2 + d2 * h1) / h;  // slope at z1
  Vertex v;
  // The negated test also rejects a NaN curvature.
  if (!(a < 0)) return v;
  // Relative to z[1]: z = 0, 3, 6 and n = 1, 3, 2 give a = -1/6, b = 1/6, offset 0.5.
  v.offset = -b / (2 * a);
  v.used = std::fabs(v.offset) <= std::max(h1, h2);
  const std::array<double, 3> da = {1 / h1 / h, (-1 / h1 - 1 / h2) / h, 1 / h2 / h};
  const std::array<double, 3> db = {-h2 / h1 / h, (h2 / h1 - h1 / h2) / h, h1 / h2 / h};
  // Quotient rule on -b / (2a), with -b / a written as 2 * offset.
  for (std::size_t u = 0; u < 3; ++u) v.gradient[u] = -(db[u] + 2 * v.offset * da[u]) / (2 * a);
  return v;
}

}  // namespace roedp::joint
