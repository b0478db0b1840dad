#include "inversion/multi_ray_tracing_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"

namespace roedp {
namespace {

using Vec = std::array<double, 3>;

double norm(const Vec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

struct Traced {
  explicit Traced(int capacity) : rays(capacity), cap(capacity) {}
  RayCrossings rays;
  int cap;
  Vec point(int k, int j) {
    const F3<double> xo(rays.x_out, 3, 2);
    return {xo(1, k, j), xo(2, k, j), xo(3, k, j)};
  }
  double lon(int k, int j) { return F2<double>(rays.ra_out, 2)(k, j); }
  double lat(int k, int j) { return F2<double>(rays.dec_out, 2)(k, j); }
};

// Outputs pre-filled with 123.0 so that untouched entries show.
Traced trace(const Vec& a, const Vec& b, const std::vector<double>& r, int n, int cap) {
  Traced t(cap);
  for (auto* v : {&t.rays.x_out, &t.rays.ra_out, &t.rays.dec_out, &t.rays.ele_geom})
    std::fill(v->begin(), v->end(), 123.0);
  multi_ray_tracing_line(a, b, r, n, t.rays);
  return t;
}

// Distance of the line through a and b from the origin, |a x d| / |d|.
double line_distance(const Vec& a, const Vec& b) {
  const Vec d = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Vec c = {a[1] * d[2] - a[2] * d[1], a[2] * d[0] - a[0] * d[2], a[0] * d[1] - a[1] * d[0]};
  return norm(c) / norm(d);
}

TEST(multi_ray_tracing_line, CrossingsTangentPointAndFillers) {
  struct Case {
    const char* name;
    Vec a, b;
    std::vector<double> shells;  // r(1..n-1); r(n) is the ray's own tangent radius
    bool tangent_at_leo;
  };
  const Case cases[] = {
      {"n = 1: only the tangent point", {6800, -1000, 0}, {6800, 3000, 0}, {}, false},
      {"shells above and below the LEO",
       {6800, -1000, 0},
       {6800, 3000, 0},
       {7500, 7000, 6850},
       false},
      {"inclined ray", {6000, 2500, 2700}, {-15000, 20000, 4000}, {7100, 7050, 6990}, false},
      {"GPS on the LEO's horizon", {7000, 0, 0}, {7000, 20000, 0}, {7200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double q = line_distance(c.a, c.b);
    std::vector<double> r = {-1.0};  // element 0 is never read
    r.insert(r.end(), c.shells.begin(), c.shells.end());
    r.push_back(q);
    const int n = static_cast<int>(r.size()) - 1;
    Traced t = trace(c.a, c.b, r, n, n + 2);

    const Vec d = {c.b[0] - c.a[0], c.b[1] - c.a[1], c.b[2] - c.a[2]};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const auto along = [&](const Vec& x) {  // line parameter of a point on the ray
      return ((x[0] - c.a[0]) * d[0] + (x[1] - c.a[1]) * d[1] + (x[2] - c.a[2]) * d[2]) / dd;
    };
    const double ad = c.a[0] * d[0] + c.a[1] * d[1] + c.a[2] * d[2];
    EXPECT_NEAR(t.rays.ele_geom[static_cast<std::size_t>(n - 1)],
                std::asin(ad / (norm(c.a) * std::sqrt(dd))) / deg,
                1e-10);

    const double t_tan = along(t.point(1, n));
    for (int j = 1; j < n; ++j) {
      SCOPED_TRACE(j);
      const double rj = r[static_cast<std::size_t>(j)];
      for (int k = 1; k <= 2; ++k) {
        const Vec x = t.point(k, j);
        EXPECT_NEAR(norm(x), rj, 1e-8);
        EXPECT_DOUBLE_EQ(t.lon(k, j), std::atan2(x[1], x[0]) / deg);
        EXPECT_DOUBLE_EQ(t.lat(k, j), std::asin(x[2] / rj) / deg);
      }
      // Slot 1 on the LEO side of the tangent point, slot 2 on the GPS side; a shell above
      // the LEO is crossed behind it (points are not clipped to the segment).
      EXPECT_LT(along(t.point(1, j)), t_tan);
      EXPECT_GT(along(t.point(2, j)), t_tan);
      if (rj > norm(c.a)) {
        EXPECT_LT(along(t.point(1, j)), 0.0);
      }
    }

    const Vec tp = t.point(1, n);
    EXPECT_NEAR(norm(tp), q, 1e-8);  // on the sphere of the impact parameter
    EXPECT_DOUBLE_EQ(t.lat(1, n), std::asin(tp[2] / q) / deg);
    if (c.tangent_at_leo) {
      EXPECT_EQ(tp, c.a);
    }
    EXPECT_EQ(t.point(2, n), (Vec{-999.9, -999.9, -999.9}));
    EXPECT_EQ(t.lon(2, n), -999.9);
    EXPECT_EQ(t.lat(2, n), -99.9);

    // Nothing beyond shell n, and only element n of the elevations, is written.
    for (std::size_t e = 6 * static_cast<std::size_t>(n); e < t.rays.x_out.size(); ++e)
      EXPECT_EQ(t.rays.x_out[e], 123.0);
    for (std::size_t e = 2 * static_cast<std::size_t>(n); e < t.rays.ra_out.size(); ++e) {
      EXPECT_EQ(t.rays.ra_out[e], 123.0);
      EXPECT_EQ(t.rays.dec_out[e], 123.0);
    }
    for (int e = 1; e <= t.cap; ++e) {
      if (e != n) {
        EXPECT_EQ(t.rays.ele_geom[static_cast<std::size_t>(e - 1)], 123.0);
      }
    }
  }
}

TEST(multi_ray_tracing_line, ShellAtTheTangentRadiusGivesCoincidentCrossings) {
  // Integer geometry: the discriminant is exactly 0 for the shell of radius 6800.
  Traced t = trace({6800, -1000, 0}, {6800, 3000, 0}, {-1.0, 7000, 6800, 6800}, 3, 3);
  EXPECT_EQ(t.point(1, 2), (Vec{6800, 0, 0}));
  EXPECT_EQ(t.point(2, 2), (Vec{6800, 0, 0}));
}

TEST(multi_ray_tracing_line, LatitudeDividesByTheGivenRadius) {
  // The tangent point (6800, 0, 500) lies at 6818.4 km, but r(n) says 7000.
  Traced t = trace({6800, -1000, 500}, {6800, 3000, 500}, {-1.0, 7000}, 1, 1);
  EXPECT_EQ(t.point(1, 1), (Vec{6800, 0, 500}));
  EXPECT_DOUBLE_EQ(t.lat(1, 1), std::asin(500.0 / 7000.0) / deg);
}

TEST(multi_ray_tracing_line, LaterCallForALowerObservationKeepsHigherShells) {
  Traced t = trace({6800, -1000, 0}, {6800, 3000, 0}, {-1.0, 7500, 7000, 6800}, 3, 3);
  const Vec third = t.point(1, 3);
  multi_ray_tracing_line(
      Vec{6900, -1000, 0}, Vec{6900, 3000, 0}, std::vector<double>{-1.0, 7500, 6900}, 2, t.rays);
  EXPECT_EQ(t.point(1, 3), third);
  EXPECT_EQ(t.point(1, 2), (Vec{6900, 0, 0}));
  EXPECT_EQ(t.lat(2, 2), -99.9);
}

}  // namespace
}  // namespace roedp
