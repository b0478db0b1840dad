#include "joint/joint_sigma.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace roedp::joint {
namespace {

// The vertex offset of the parabola through three points, straight from its coefficients:
// the reference the gradient is checked against by central differences.
double vertex_offset(const std::array<double, 3>& z, std::array<double, 3> n) {
  return parabola_vertex(z, n).offset;
}

TEST(noise_variance, TheMisfitOnItsDegreesOfFreedomWithTwoFloors) {
  struct Case {
    const char* name;
    double phi, dof, sigma_y, expected;
  };
  const Case cases[] = {
      {"the misfit", 0.04, 100, 0.01, 4e-4},
      {"the noise estimate", 0.004, 100, 0.01, 1e-4},
      {"noise-free delays", 1e-9, 100, 1e-7, 1e-8},
      {"no degree of freedom left", 0.04, 0.2, 0.01, 0.04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(noise_variance(c.phi, c.dof, c.sigma_y), c.expected);
  }
}

TEST(parabola_vertex, OffsetAndGradientOverPeakShapes) {
  struct Case {
    const char* name;
    std::array<double, 3> z, n;
    bool used;
    double offset;  // km from z1, where used
  };
  // Points on parabolas whose vertex is known.
  const auto para = [](double zp, double z) { return 100 - 2 * (z - zp) * (z - zp); };
  const Case cases[] = {
      {"equal spacing",
       {297, 300, 303},
       {para(300.4, 297), para(300.4, 300), para(300.4, 303)},
       true,
       0.4},
      {"unequal spacing",
       {294, 300, 303},
       {para(299.1, 294), para(299.1, 300), para(299.1, 303)},
       true,
       -0.9},
      {"vertex near the edge of the bracket",
       {297, 300, 306},
       {para(305.9, 297), para(305.9, 300), para(305.9, 306)},
       true,
       5.9},
      {"vertex beyond the wider spacing",
       {297, 300, 303},
       {para(303.2, 297), para(303.2, 300), para(303.2, 303)},
       false,
       0},
      {"straight line", {297, 300, 303}, {1, 2, 3}, false, 0},
      {"bends up", {297, 300, 303}, {3, 1, 2}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vertex v = parabola_vertex(c.z, c.n);
    EXPECT_EQ(v.used, c.used);
    if (!c.used) continue;
    EXPECT_NEAR(v.offset, c.offset, 1e-9);
    for (std::size_t u = 0; u < 3; ++u) {
      const double e = 1e-4 * std::fabs(c.n[u]);
      std::array<double, 3> up = c.n, down = c.n;
      up[u] += e;
      down[u] -= e;
      const double fd = (vertex_offset(c.z, up) - vertex_offset(c.z, down)) / (2 * e);
      EXPECT_NEAR(v.gradient[u], fd, 1e-6 * (std::fabs(fd) + 1e-3)) << u;
    }
    // A common shift of the three densities does not move the vertex.
    EXPECT_NEAR(v.gradient[0] + v.gradient[1] + v.gradient[2], 0, 1e-12);
  }
}

}  // namespace
}  // namespace roedp::joint
