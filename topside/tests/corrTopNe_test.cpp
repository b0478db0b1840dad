#include "topside/corrTopNe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::TestIo;

struct Obs {
  double rleo, p, delay;
};

std::unique_ptr<TiData> obs_set(const std::vector<Obs>& obs) {
  auto s = std::make_unique<TiData>();
  s->count = static_cast<int>(obs.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    s->rleo[i] = obs[i].rleo;
    s->p[i] = obs[i].p;
    s->delay[i] = obs[i].delay;
  }
  return s;
}

constexpr double kUntouched = -999;

struct Result {
  std::vector<double> delay_corr;
  int status = -1;
};

// The deviations are NaN throughout: they must not enter the correction.
Result correct(TestIo& t,
               const std::vector<Obs>& obs,
               const std::vector<double>& ext_alt,
               const std::vector<double>& ext_ne,
               int ntop,
               int next) {
  const auto sti = obs_set(obs);
  const std::vector<double> ext_sigma(ext_alt.size(), std::numeric_limits<double>::quiet_NaN());
  Result r;
  r.delay_corr.assign(obs.size(), kUntouched);
  corrTopNe(*sti, ext_alt, ext_ne, ext_sigma, next, ntop, r.delay_corr, r.status, t.io);
  return r;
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
    const Result r = correct(t, c.obs, c.ext_alt, c.ext_ne, c.ntop, c.next);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.delay_corr.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR(r.delay_corr[i], c.expected[i], 1e-9);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(corrTopNe, FailuresWriteTheirLineAndReturnStatus1) {
  struct Case {
    const char* name;
    std::vector<Obs> obs;
    std::string line;
    std::vector<double> delay_corr;
  };
  const Case cases[] = {
      {"LEO below the first tangent point",
       {{6800, 6820, 10}, {7200, 6800, 20}},
       " ERROR dis0 = -272399.999999 .lt.0",
       {kUntouched, kUntouched}},
      // Observation 2 lies above the counted level 2 (radius 6830); observation 1 is already
      // corrected, observation 3 is not reached.
      {"ray tangent above a counted level",
       {{7200, 6820, 10}, {7200, 6900, 20}, {7200, 6800, 30}},
       " ERROR j,p,r(j),dis = 2 6900.0 6830.0 -961100.0 .lt.0",
       {30.356353946552108, kUntouched, kUntouched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const Result r = correct(t, c.obs, {400, 450, 460}, {5e11, 7e11, 1e12}, 2, 3);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(t.out_lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(r.delay_corr.size(), c.delay_corr.size());
    for (std::size_t i = 0; i < c.delay_corr.size(); ++i)
      EXPECT_NEAR(r.delay_corr[i], c.delay_corr[i], 1e-9);
  }
}

}  // namespace
}  // namespace roedp
