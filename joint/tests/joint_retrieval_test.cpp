#include "joint/joint_retrieval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/testing/test_support.hpp"
#include "inversion/layer_grid.hpp"
#include "joint/joint_constants.hpp"
#include "joint/joint_sigma.hpp"

namespace roedp::joint {
namespace {

using roedp::testing::expect_stop;
using roedp::testing::TestIo;

// F2 Chapman layer whose topside scale height grows by 0.1 km per km above the peak, with an
// optional far-topside tail of tail m^-3 times tail_shape above tail_base_km.
struct Model {
  double tail = 0, tail_base_km = 0;
  double operator()(double z) const {
    const double x = z - 300;
    const double y = x < 0 ? x / 50 : std::log(1 + 0.1 * x / 50) / 0.1;
    const double n = 1e12 * std::exp(0.5 * (1 - y - std::exp(-y)));
    return z > tail_base_km ? n + tail * tail_shape(z - tail_base_km) : n;
  }
};
const Model density;

// Simpson's rule for the density along the ray of tangent radius q, s from a to b (km).
double path_integral(const Model& model, double q, double a, double b, int n) {
  const double h = (b - a) / n;
  double sum = 0;
  for (int k = 0; k <= n; ++k) {
    const double s = a + k * h;
    const double w = k == 0 || k == n ? 1 : (k % 2 == 1 ? 4 : 2);
    sum += w * model(std::sqrt(s * s + q * q) - RE);
  }
  return sum * h / 3;
}

// Node radii of the layer rule over the tangent radii.
std::vector<double> grid(const std::vector<double>& q, double spacing) {
  std::vector<double> nodes;
  for (const int i : layer_nodes(q, spacing)) nodes.push_back(q[static_cast<std::size_t>(i)]);
  return nodes;
}

// Straight rays of one event below 500 km from a LEO at 800 km to a GPS satellite, their
// delays integrated along both sides, plus a bias.
struct Event {
  std::vector<double> q, rleo, rgps, delay, fine, coarse;
  explicit Event(double bias, const Model& model = density) {
    for (double z = 497.0; z > 60; z -= 2.9) q.push_back(RE + z);
    for (const double qi : q) {
      rleo.push_back(RE + 800);
      rgps.push_back(26560.0);
      const auto S = [&](double r) { return std::sqrt(r * r - qi * qi); };
      const double leo = path_integral(model, qi, 0, S(rleo.back()), 4000);
      const double near = S(RE + 2000);
      const double gps = path_integral(model, qi, 0, near, 4000) +
                         path_integral(model, qi, near, S(rgps.back()), 4000);
      delay.push_back(bias + 1.05e-14 * (leo + gps));
    }
    fine = grid(q, 3.0);
    coarse = grid(q, 20.0);
  }
  JointInput input() const { return {q, rleo, rgps, delay, fine, coarse}; }
};

TEST(joint_retrieval, RecoversALayerAndTheBias) {
  const Event ev(2.0);
  TestIo t;
  t.io.log.connect("joint.log");
  const JointResult r = joint_retrieval(ev.input(), t.io.log);
  EXPECT_EQ(r.evaluations.size(), 25U);
  EXPECT_EQ(r.evaluations.back().h_km, r.scale_height_km);
  EXPECT_NEAR(r.nmf2 / 1e12, 1.0, 0.005);
  EXPECT_NEAR(r.hmf2_km, 300.0, 0.5);
  EXPECT_NEAR(r.bias, 2.0, 0.1);  // it also takes the nearly constant far-side content
  EXPECT_LT(r.base_alt_km, z_base_km);
  // Lowest level first; the retrieved levels are the unknowns; the model stops below 800 km.
  ASSERT_EQ(r.n_retrieved, r.n_unknowns);
  EXPECT_EQ(r.alt[static_cast<std::size_t>(r.n_retrieved - 1)], r.base_alt_km);
  for (std::size_t i = 1; i < r.alt.size(); ++i) EXPECT_GT(r.alt[i], r.alt[i - 1]);
  EXPECT_LT(r.alt.back(), 800.0);
  EXPECT_GE(r.alt.back(), 799.0);
  // The F region within 2 % of the truth, each level with a sigma.
  for (int i = 0; i < r.n_retrieved; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (r.alt[k] < 180 || r.alt[k] > 420) continue;
    SCOPED_TRACE(r.alt[k]);
    EXPECT_NEAR(r.ne[k] / density(r.alt[k]), 1.0, 0.02);
    EXPECT_GT(r.ne_sigma[k], 0.0);
  }
  const auto log = t.file_lines("joint.log");
  int evals = 0;
  for (const auto& l : log) evals += l.rfind(" eval ", 0) == 0;
  EXPECT_EQ(evals, 25);
}

// Noise-free delays (the noise estimate near 0): every level has a finite, positive sigma
// whose parts add up, the peak level's sigma is the NmF2 sigma, and the vertex has one.
TEST(joint_retrieval, StandardDeviations) {
  {
    const Event ev(2.0);
    TestIo t;
    t.io.log.connect("joint.log");
    const JointResult r = joint_retrieval(ev.input(), t.io.log);
    EXPECT_LT(r.noise_sigma, 1e-4);
    EXPECT_GE(r.sigma0, 1e-4);
    EXPECT_GT(r.ln_h_sigma, 0.0);
    EXPECT_LE(r.ln_h_sigma, 1.0);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < r.alt.size(); ++i) {
      SCOPED_TRACE(r.alt[i]);
      ASSERT_TRUE(std::isfinite(r.ne_sigma[i]));
      EXPECT_GT(r.ne_sigma[i], 0.0);
      const double parts = r.ne_variance.noise[i] + r.ne_variance.bias[i] +
                           r.ne_variance.topside[i] + r.ne_variance.tail[i];
      EXPECT_NEAR(parts / (r.ne_sigma[i] * r.ne_sigma[i]), 1.0, 1e-12);
      if (i < static_cast<std::size_t>(r.n_retrieved) && r.ne[i] > r.ne[peak]) peak = i;
    }
    EXPECT_EQ(r.nmf2_sigma, r.ne_sigma[peak]);
    ASSERT_TRUE(r.hmf2_sigma.has_value());
    EXPECT_GT(*r.hmf2_sigma, 0.0);
    EXPECT_LT(*r.hmf2_sigma, 3.0);  // the node spacing: the vertex's errors are correlated
  }
}

// Delays with a far-topside tail (a tenth of its prior standard deviation, where the response
// is linear) added to the truth: the error it causes (estimate less truth, the tail included)
// has the size the tail part of sigma gives, on the F region and on the model levels up to
// 700 km, where the tail the model lacks is most of it.
// Every 5th ray missing (epochs dropped for fill values): the noise estimate behind the
// smoothing weight reads no noise into the gaps.
TEST(joint_retrieval, NoiseEstimateIgnoresMissingRays) {
  Event ev(2.0);
  Event kept = ev;
  for (auto* v : {&kept.q, &kept.rleo, &kept.rgps, &kept.delay}) v->clear();
  for (std::size_t i = 0; i < ev.q.size(); ++i) {
    if (i % 5 == 4) continue;
    kept.q.push_back(ev.q[i]);
    kept.rleo.push_back(ev.rleo[i]);
    kept.rgps.push_back(ev.rgps[i]);
    kept.delay.push_back(ev.delay[i]);
  }
  kept.fine = grid(kept.q, 3.0);
  kept.coarse = grid(kept.q, 20.0);
  TestIo t;
  t.io.log.connect("joint.log");
  const JointResult all = joint_retrieval(ev.input(), t.io.log);
  const JointResult r = joint_retrieval(kept.input(), t.io.log);
  EXPECT_LT(r.noise_sigma, 1e-4);
  EXPECT_NEAR(r.nmf2, all.nmf2, 0.002 * all.nmf2);
}

TEST(joint_retrieval, TailPartMatchesTheErrorOfAKnownTail) {
  const Event plain(2.0);
  TestIo t;
  t.io.log.connect("joint.log");
  const JointResult r0 = joint_retrieval(plain.input(), t.io.log);
  const double scale = 0.1;
  const Model with_tail{scale * r0.tail_sigma, r0.base_alt_km};
  const Event tailed(2.0, with_tail);
  const JointResult r1 = joint_retrieval(tailed.input(), t.io.log);
  ASSERT_EQ(r1.alt, r0.alt);
  std::vector<std::pair<double, double>> error_and_predicted;
  double largest = 0;
  for (std::size_t i = 0; i < r0.alt.size(); ++i) {
    const double z = r0.alt[i];
    if (z < 200 || z > 700) continue;
    const double error = (r1.ne[i] - r0.ne[i]) - (with_tail(z) - density(z));
    const double predicted = scale * std::sqrt(r0.ne_variance.tail[i]);
    error_and_predicted.emplace_back(error, predicted);
    largest = std::max(largest, predicted);
  }
  ASSERT_GT(error_and_predicted.size(), 150U);
  for (const auto& [error, predicted] : error_and_predicted)
    EXPECT_NEAR(std::fabs(error), predicted, 0.03 * largest);
}

TEST(joint_retrieval, Stops) {
  const Event ev(2.0);
  {
    SCOPED_TRACE("two unknowns in the fine grid");
    std::vector<double> fine = {RE + 480, RE + 470, RE + 450, RE + 440};
    JointInput in = ev.input();
    in.fine_nodes = fine;
    TestIo t;
    t.io.log.connect("joint.log");
    expect_stop([&] { joint_retrieval(in, t.io.log); },
                "STOP ERROR: joint: fewer than 3 unknowns in the fine grid");
    EXPECT_NE(t.file("joint.log").find("fine grid has 2 unknowns"), std::string::npos);
  }
  {
    SCOPED_TRACE("a delay that is not a number");
    std::vector<double> delay = ev.delay;
    delay[10] = std::numeric_limits<double>::quiet_NaN();
    JointInput in = ev.input();
    in.delay = delay;
    TestIo t;
    t.io.log.connect("joint.log");
    expect_stop([&] { joint_retrieval(in, t.io.log); }, "STOP ERROR: joint: result not finite");
  }
  {
    SCOPED_TRACE("as many coarse unknowns with the bias as rays");
    const std::vector<double> q = {RE + 455, RE + 430, RE + 400};
    const std::vector<double> rleo(3, RE + 800), rgps(3, 26560.0), delay = {30, 40, 50};
    const JointInput in{q, rleo, rgps, delay, q, q};
    TestIo t;
    t.io.log.connect("joint.log");
    expect_stop([&] { joint_retrieval(in, t.io.log); },
                "STOP ERROR: joint: Cholesky factorisation failed");
  }
}

}  // namespace
}  // namespace roedp::joint
