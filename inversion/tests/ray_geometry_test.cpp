#include "inversion/ray_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/testing/test_support.hpp"
#include "inversion/layer_grid.hpp"
#include "inversion/multi_ray_tracing_line.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::TestIo;

// A ray of tangent radius q in the plane of a great circle inclined by incl that crosses the
// equator at lon, its tangent point there; the LEO at radius rl.
Observation ray(double q, double lon, double incl = 40.0, double rl = 7200.0) {
  const double al = std::acos(q / rl) / deg;
  const double ag = std::acos(q / 26560.0) / deg;
  // Points along a great circle inclined by incl through (lon, 0), at arc a from it.
  const auto at = [&](double a, double& plon, double& plat) {
    const double x = std::cos(a * deg), y = std::sin(a * deg) * std::cos(incl * deg),
                 z = std::sin(a * deg) * std::sin(incl * deg);
    plon = lon + std::atan2(y, x) / deg;
    plat = std::asin(z) / deg;
  };
  Observation o;
  o.ele = -al;
  o.rleo = rl;
  at(-al, o.lonleo, o.latleo);
  o.rgps = 26560.0;
  at(ag, o.longps, o.latgps);
  return o;
}

TEST(ray_geometry, TangentRadiiAndPointsAsTheShellTraceGivesThem) {
  std::vector<Observation> obs;
  for (int i = 0; i < 20; ++i) obs.push_back(ray(7000.0 - 7.5 * i, 30.0 + 0.1 * i));
  const RayGeometry g = ray_geometry(obs);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.count, 20);
  std::vector<double> r = {0.0};  // r(0..n) as the trace reads it
  r.insert(r.end(), g.tangent_radius_km.begin(), g.tangent_radius_km.end());
  RayCrossings rays(20);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const auto k = static_cast<std::size_t>(i - 1);
    EXPECT_NEAR(g.tangent_radius_km[k], 7000.0 - 7.5 * (i - 1), 1e-8);
    multi_ray_tracing_line(g.xleo[k], g.xgps[k], r, i, rays);
    // The tangent point of the shell trace, slot 1 of shell i, to the last bit.
    EXPECT_EQ(g.tangent_point[k].lon_deg, rays.ra_out[2 * k]);
    EXPECT_EQ(g.tangent_point[k].lat_deg, rays.dec_out[2 * k]);
  }
  EXPECT_NEAR(g.tangent_point[0].lon_deg, 30.0, 1e-9);
  EXPECT_NEAR(g.tangent_point[0].lat_deg, 0.0, 1e-9);
}

TEST(ray_geometry, ChecksEndTheGeometryAndStopWithTheirLines) {
  struct Case {
    const char* name;
    int bad;         // 1-based ray made bad
    bool elevation;  // else its tangent radius repeats the one before
    int count;
    const char* stop;
    const char* log_head;
  };
  const Case cases[] = {
      {"elevation at the horizon",
       3,
       true,
       2,
       "STOP ERROR: ele(nobs) > 0",
       " ERROR: ele(nobs) = 0.0 > tol = tolele = 0.001 for nobs = 3"},
      {"a repeated ray", 4, false, 4, "STOP ERROR: dp .lt. tolp", " ERROR @ nobs = 4 : dp= "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Observation> obs;
    for (int i = 0; i < 6; ++i) obs.push_back(ray(7000.0 - 7.5 * i, 30.0));
    const auto b = static_cast<std::size_t>(c.bad - 1);
    if (c.elevation)
      obs[b].ele = 0.0;
    else
      obs[b] = obs[b - 1];
    const RayGeometry g = ray_geometry(obs);
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.count, c.count);
    EXPECT_EQ(g.tangent_radius_km.size(), static_cast<std::size_t>(c.count));
    TestIo t;
    t.io.log.connect("ti2abel_iter_v3.log");
    expect_stop([&] { check_ray_geometry(g, obs, t.io); }, c.stop);
    const auto log = t.file_lines("ti2abel_iter_v3.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind(c.log_head, 0), 0U) << log[0];
  }
}

TEST(layer_nodes, FirstRayOfEachLayer) {
  struct Case {
    const char* name;
    std::vector<double> radii;
    double spacing;
    std::vector<int> first;
  };
  const Case cases[] = {
      {"no rays", {}, 3.0, {}},
      {"one ray", {7000}, 3.0, {0}},
      // 6997 is exactly 3 below 7000 and opens a layer; 6994.5 is 2.5 below it and does not;
      // the distance is from the layer's first ray, not from the ray before.
      {"3 km grid", {7000, 6998, 6997, 6994.5, 6993.9, 6991.2, 6990}, 3.0, {0, 2, 4, 6}},
      {"20 km grid", {7000, 6990, 6980.1, 6979.9, 6950}, 20.0, {0, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_nodes(c.radii, c.spacing), c.first);
  }
}

TEST(pseudo_observation_weight, WeightAtTheReferenceAndTheLimit) {
  EXPECT_EQ(pseudo_observation_weight(6430.0), 0.001);
  EXPECT_NEAR(pseudo_observation_weight(6460.0), 0.001 * std::exp(1.0), 1e-15);
  EXPECT_TRUE(has_pseudo_observation(7368.9));
  EXPECT_FALSE(has_pseudo_observation(7369.0));
}

}  // namespace
}  // namespace roedp
