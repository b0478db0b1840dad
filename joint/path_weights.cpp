#include "joint/path_weights.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

#include "joint/joint_constants.hpp"

namespace roedp::joint {

namespace {

// Half-chord and the path integral of r ds from the tangent point to radius r (km).
struct Chord {
  double q, qq;
  double S(double r) const { return std::sqrt(r * r - qq); }
  double G(double r) const {
    const double s = S(r);
    return (r * s + qq * std::log(r + s)) / 2;
  }
};

// 4-point Gauss-Legendre on [-1, 1].
constexpr std::array<double, 4> gl_x = {
    -0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
constexpr std::array<double, 4> gl_w = {
    0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};

constexpr double first_panel_km = 30.0;

}  // namespace

namespace {

// The shell weights with the factor of a segment's two sides, sides(s_m): 2 for a spherical
// density (the same arithmetic as the plain weights).
template <class Sides>
int weights(double q, std::span<const double> nodes, std::span<double> row, const Sides& sides) {
  const int K = static_cast<int>(nodes.size());
  assert(static_cast<int>(row.size()) >= K);
  const auto D = [&](int k) { return nodes[static_cast<std::size_t>(k - 1)]; };
  const auto a = [&](int k) -> double& { return row[static_cast<std::size_t>(k - 1)]; };
  std::fill(row.begin(), row.begin() + K, 0.0);
  int l = 0;  // the largest index with D_l >= q
  while (l < K && D(l + 1) >= q) ++l;
  const Chord c{q, q * q};
  for (int k = 1; k <= l - 1; ++k) {
    const double D0 = c.S(D(k)) - c.S(D(k + 1));
    const double D1 = c.G(D(k)) - c.G(D(k + 1));
    const double w = D(k) - D(k + 1);
    const double f = sides((c.S(D(k)) + c.S(D(k + 1))) / 2);
    a(k) += f * (D1 - D(k + 1) * D0) / w;
    a(k + 1) += f * (D(k) * D0 - D1) / w;
  }
  if (l >= 1 && D(l) > q) {
    const double f = sides(c.S(D(l)) / 2);
    if (l < K) {
      const double D0 = c.S(D(l));
      const double D1 = c.G(D(l)) - c.G(q);
      const double w = D(l) - D(l + 1);
      a(l) += f * (D1 - D(l + 1) * D0) / w;
      a(l + 1) += f * (D(l) * D0 - D1) / w;
      return l + 1;
    }
    a(K) += f * c.S(D(K));
  }
  return l;
}

}  // namespace

int shell_weights(double q, std::span<const double> nodes, std::span<double> row) {
  return weights(q, nodes, row, [](double) { return 2.0; });
}

int shell_weights(double q,
                  std::span<const double> nodes,
                  std::span<double> row,
                  const std::function<double(double)>& sides) {
  return weights(q, nodes, row, sides);
}

namespace {
// (1 + dh u/h)^-10 from dh u: 1/dh is exactly 10, so the power is a product, the same on
// every libm.
double shape_from(double dh_u, double h_km) {
  static_assert(topside_dh == 0.1);
  const double v = 1 + dh_u / h_km;
  const double v2 = v * v;
  const double v4 = v2 * v2;
  const double v8 = v4 * v4;
  return 1 / (v8 * v2);
}
}  // namespace

double topside_shape(double u_km, double h_km) { return shape_from(topside_dh * u_km, h_km); }

TopsideRule::TopsideRule(std::span<const double> q,
                         std::span<const double> rleo,
                         std::span<const double> rgps,
                         double base,
                         const RayFactors* factors)
    : base_(base), factors_(factors) {
  assert(rleo.size() == q.size() && rgps.size() == q.size());
  offset_.reserve(q.size() + 1);
  offset_.push_back(0);
  du_.reserve(q.size() * 64);
  w_.reserve(q.size() * 64);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const double r0 = std::max(q[i], base);
    add_side(q[i], r0, rleo[i], i, -1);
    add_side(q[i], r0, rgps[i], i, 1);
    offset_.push_back(du_.size());
  }
}

void TopsideRule::add_side(double q, double r0, double r_end, std::size_t ray, double side) {
  const Chord c{q, q * q};
  double lo = r0;
  double step = 0;  // edge offset above r0 reached so far
  while (lo < r_end) {
    step = step == 0 ? first_panel_km : 2 * step;
    const double hi = std::min(r0 + step, r_end);
    const double sa = c.S(lo);
    const double sb = c.S(hi);
    const double mid = (sa + sb) / 2;
    const double half = (sb - sa) / 2;
    for (std::size_t j = 0; j < gl_x.size(); ++j) {
      const double s = mid + half * gl_x[j];
      const double r = std::sqrt(s * s + c.qq);
      du_.push_back(topside_dh * (r - base_));
      const double w = half * gl_w[j];
      w_.push_back(factors_ ? w * factors_->at(ray, side * s) : w);
    }
    lo = hi;
  }
}

void TopsideRule::integrals(double h_km, std::span<double> t) {
  assert(t.size() >= rays());
  // The shapes first (independent of each other, so the loop vectorises), then each ray's
  // sum in node order.
  f_.resize(du_.size());
  for (std::size_t n = 0; n < du_.size(); ++n) f_[n] = shape_from(du_[n], h_km);
  for (std::size_t i = 0; i + 1 < offset_.size(); ++i) {
    double sum = 0;
    for (std::size_t n = offset_[i]; n < offset_[i + 1]; ++n) sum += w_[n] * f_[n];
    t[i] = sum;
  }
}

void TopsideRule::integrals_of(double (*shape)(double u_km), std::span<double> t) const {
  assert(t.size() >= rays());
  for (std::size_t i = 0; i + 1 < offset_.size(); ++i) {
    double sum = 0;
    for (std::size_t n = offset_[i]; n < offset_[i + 1]; ++n)
      sum += w_[n] * shape(du_[n] / topside_dh);
    t[i] = sum;
  }
}

}  // namespace roedp::joint
