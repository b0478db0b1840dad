#include "run/joint/joint_event.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Mod_Const.hpp"
#include "common/testing/test_support.hpp"
#include "inversion/ray_geometry.hpp"
#include "obs/readTiData.hpp"

namespace roedp {
namespace {

std::string example(const char* name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return (std::filesystem::path(src != nullptr ? src : ".") / "examples" / name).string();
}

// Each retrieved level is the node of one ray of the set: its altitude is that ray's tangent
// altitude and its place that ray's tangent point; the levels from the base up are the model's.
TEST(retrieve_joint, LevelsSitAtTheirRaysTangentPoints) {
  testing::TestIo t;
  const std::optional<TiData> set = readTiData(example("ti_typical.txt"), t.io);
  ASSERT_TRUE(set);
  const JointEventResult r = retrieve_joint(*set, t.io);
  const int n = r.joint.n_retrieved;
  ASSERT_GT(n, 10);
  ASSERT_EQ(r.node_ray.size(), static_cast<std::size_t>(n));
  const RayGeometry g = ray_geometry(r.rays);
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const auto level = static_cast<std::size_t>(k);
    const auto ray = static_cast<std::size_t>(r.node_ray[level]);
    EXPECT_NEAR(r.ext.ext_alt[level], g.tangent_radius_km[ray] - RE, 1e-9);
    ASSERT_TRUE(r.lat[level] && r.lon[level]);
    EXPECT_EQ(*r.lat[level], g.tangent_point[ray].lat_deg);
    EXPECT_EQ(*r.lon[level], g.tangent_point[ray].lon_deg);
  }
  // The highest retrieved level is the base of the topside model; the first model level is
  // the next one.
  EXPECT_EQ(r.ext.ext_alt[static_cast<std::size_t>(n - 1)], r.joint.base_alt_km);
  EXPECT_EQ(r.ext.ntop, n + 1);
  EXPECT_GT(r.ext.ext_alt[static_cast<std::size_t>(n)], r.joint.base_alt_km);
  EXPECT_FALSE(r.lat[static_cast<std::size_t>(n)]);
}

}  // namespace
}  // namespace roedp
