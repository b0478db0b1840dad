#include "topside/corrTopNe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::TestIo;

struct Obs {
  double rleo, p, delay;
};

TiData obs_set(const std::vector<Obs>& obs) {
  TiData s;
  for (const Obs& in : obs) {
    Observation& o = s.obs.emplace_back();
    o.rleo = in.rleo;
    o.p = in.p;
    o.delay = in.delay;
  }
  return s;
}

// The deviations are NaN throughout: they must not enter the correction.
std::optional<std::vector<double>> correct(TestIo& t,
                                           const std::vector<Obs>& obs,
                                           const std::vector<double>& ext_alt,
                                           const std::vector<double>& ext_ne,
                                           int ntop,
                                           int next) {
  ExtProfile e;
  e.ext_alt = ext_alt;
  e.ext_ne = ext_ne;
  e.ext_sigma.assign(ext_alt.size(), std::numeric_limits<double>::quiet_NaN());
  e.ntop = ntop;
  e.next = next;
  return corrTopNe(obs_set(obs), e, t.io);
}

TEST(corrTopNe, CorrectedDelays) {
  // Model levels at 450 and 460 km: radii 6820 and 6830.
  struct Case {
    const char* name;
    std::vector<Obs> obs;
    std::vector<double> ext_alt, ext_ne;
    int ntop, next;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"no model level above p(1)",
       {{7200, 6840, 10}, {7200, 6800, 20}},
       {400, 450, 460},
       {5e11, 7e11, 1e12},
       2,
       3,
       {10, 20}},
      {"no model level at all", {{7200, 6800, 10}}, {400, 450}, {5e11, 7e11}, 3, 2, {10}},
      // L0 = sqrt(7200^2 - 6810^2 + 1e-6); the first stretch runs from L0 to
      // sqrt(6820^2 - 6810^2), 1968310.36 m inwards, the second from there to
      // sqrt(6830^2 - 6810^2).
      {"model level 1 counted: its stretch starts at L0",
       {{7200, 6810, 10}},
       {450, 460},
       {1e12, 2e12},
       1,
       2,
       {27.451858620331272}},
      // The level at 6820 = p(1) is not counted; the one at 6830 starts at
      // L0 = sqrt(7200^2 - 6820^2 + 1e-6) for both observations.
      {"level at p(1) skipped, first counted level starts at L0",
       {{7200, 6820, 10}, {7100, 6800, 20}},
       {400, 450, 460},
       {5e11, 7e11, 1e12},
       2,
       3,
       {30.356353946552108, 37.52141876187922}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const auto r = correct(t, c.obs, c.ext_alt, c.ext_ne, c.ntop, c.next);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR((*r)[i], c.expected[i], 1e-9);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(corrTopNe, FailuresWriteTheirLineAndReturnNothing) {
  struct Case {
    const char* name;
    std::vector<Obs> obs;
    std::string line;
  };
  const Case cases[] = {
      {"LEO below the first tangent point",
       {{6800, 6820, 10}, {7200, 6800, 20}},
       " ERROR dis0 = -272399.999999 .lt.0"},
      // Observation 2 lies above the counted level 2 (radius 6830).
      {"ray tangent above a counted level",
       {{7200, 6820, 10}, {7200, 6900, 20}, {7200, 6800, 30}},
       " ERROR j,p,r(j),dis = 2 6900.0 6830.0 -961100.0 .lt.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    EXPECT_FALSE(correct(t, c.obs, {400, 450, 460}, {5e11, 7e11, 1e12}, 2, 3));
    EXPECT_EQ(t.out_lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace roedp
