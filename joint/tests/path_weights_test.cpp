/*
 * Compares the ray weights and the topside quadrature with Simpson integrals taken directly along
 * the same rays. The shell weights are multiplied by made-up node densities and summed, which must
 * reproduce the integral of the piecewise linear density they stand for. The topside rule is built
 * once and evaluated at several scale heights. A last case covers a side of the ray that never
 * climbs above the base.
 */
#include "joint/path_weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "common/Mod_Const.hpp"

namespace roedp::joint {
namespace {

// Composite Simpson rule with n (even) intervals.
double simpson(const std::function<double(double)>& f, double a, double b, int n) {
  const double h = (b - a) / n;
  double s = f(a) + f(b);
  // The end points count once, odd interior points 4 times and even ones 2 times, which is why n
  // has to be even.
  for (int i = 1; i < n; ++i) s += f(a + i * h) * (i % 2 == 1 ? 4 : 2);
  return s * h / 3;
}

TEST(shell_weights, MatchAnIntegralOfTheLinearDensityAlongTheRay) {
  const std::vector<double> D = {6829.7, 6801.2, 6770.0, 6702.5, 6601.0, 6480.3};
  const std::vector<double> x = {0.8, 2.5, 3.1, 1.9, 0.4, 0.05};
  const int K = static_cast<int>(D.size());
  // x(r): linear between nodes, constant below the lowest, none above the highest.
  const auto density = [&](double r) {
    if (r > D[0]) return 0.0;
    for (int k = 0; k + 1 < K; ++k)
      if (r >= D[k + 1]) return (x[k] * (r - D[k + 1]) + x[k + 1] * (D[k] - r)) / (D[k] - D[k + 1]);
    return x[K - 1];
  };
  // nonzero is the expected return value. For q = 6750.0 three nodes lie above the ray and its
  // partial shell also uses the node below, 6702.5, so 4. For q = 6702.5 four nodes are at or
  // above the ray and there is no partial shell, so again 4.
  struct Case {
    const char* name;
    double q;
    int nonzero;
  };
  const Case cases[] = {
      {"above the base: no shell", 6835.0, 0},
      {"at the base", 6829.7, 1},
      {"just below the base", 6829.0, 2},
      {"between nodes", 6750.0, 4},
      {"at a node", 6702.5, 4},
      {"just above the lowest node", 6490.0, 6},
      {"below the lowest node", 6400.0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with -1 so that the zeros checked below must have been written by shell_weights.
    std::vector<double> row(D.size(), -1.0);
    EXPECT_EQ(shell_weights(c.q, D, row), c.nonzero);
    double model = 0;
    for (int k = 0; k < K; ++k) {
      if (k >= c.nonzero) {
        EXPECT_EQ(row[static_cast<std::size_t>(k)], 0.0);
      }
      model += row[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(k)];
    }
    // Both sides: 2 times the integral over s from the tangent point up to the base, in pieces
    // between the nodes' s so that each piece is smooth.
    const auto S = [&](double r) { return r > c.q ? std::sqrt(r * r - c.q * c.q) : 0.0; };
    const auto along = [&](double s) { return density(std::sqrt(s * s + c.q * c.q)); };
    double brute = 0;
    double lo = 0;
    // Goes from the lowest node up. Nodes below the ray give hi = 0 and add no piece.
    for (int k = K - 1; k >= 0; --k) {
      const double hi = S(D[static_cast<std::size_t>(k)]);
      if (hi > lo) brute += 2 * simpson(along, lo, hi, 20000);
      lo = std::max(lo, hi);
    }
    EXPECT_NEAR(model, brute, 1e-9 * std::max(brute, 1.0));
  }
}

TEST(TopsideRule, MatchesAFineQuadrature) {
  const double base = RE + 455.0;
  // The first ray has its tangent point above the base and starts there, the second starts at the
  // base with s = 0, and the last two cross the base at s > 0.
  const std::vector<double> q = {RE + 700.0, RE + 455.0, RE + 300.0, RE + 120.0};
  const std::vector<double> rleo(q.size(), RE + 800.0);
  const std::vector<double> rgps(q.size(), 26560.0);
  TopsideRule rule(q, rleo, rgps, base);
  for (const double h : {40.0, 160.0, 600.0, 1500.0}) {
    SCOPED_TRACE(h);
    std::vector<double> t(q.size());
    rule.integrals(h, t);
    for (std::size_t i = 0; i < q.size(); ++i) {
      SCOPED_TRACE(i);
      const double qi = q[i];
      const auto along = [&](double s) {
        return topside_shape(std::sqrt(s * s + qi * qi) - base, h);
      };
      const double r0 = std::max(qi, base);
      const double s0 = std::sqrt(r0 * r0 - qi * qi);
      const double leo = simpson(along, s0, std::sqrt(rleo[i] * rleo[i] - qi * qi), 200000);
      const double gps = simpson(along, s0, std::sqrt(rgps[i] * rgps[i] - qi * qi), 2000000);
      // The rule reaches 1e-7 at 160 km and 2e-7 over the rest of the search range.
      EXPECT_NEAR(t[i] / (leo + gps), 1.0, h == 160.0 ? 1e-7 : 2e-7);
    }
  }
}

TEST(TopsideRule, ARayThatEndsBelowTheBaseHasNoTopside) {
  const std::vector<double> q = {RE + 300.0};
  const std::vector<double> rleo = {RE + 400.0};
  const std::vector<double> rgps = {26560.0};
  TopsideRule rule(q, rleo, rgps, RE + 455.0);
  std::vector<double> t(1), t_gps_only(1);
  rule.integrals(100.0, t);
  // A LEO at the base gives an empty LEO side, just as one 55 km below it does. Both rules then
  // sum identical GPS nodes, so the results can be compared exactly.
  const std::vector<double> rleo_base = {RE + 455.0};
  TopsideRule(q, rleo_base, rgps, RE + 455.0).integrals(100.0, t_gps_only);
  EXPECT_EQ(t[0], t_gps_only[0]);
  EXPECT_GT(t[0], 0.0);
}

}  // namespace
}  // namespace roedp::joint
