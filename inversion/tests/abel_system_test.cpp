/*
 * Checks the building blocks of the observation equations one by one, from the layer grid through
 * path coefficients, pseudo-observations and normal matrix to the solver and the peak search.
 * Small hand-made radii feed the grid, and its layer starts then drive the coefficient and matrix
 * tests, as in a real pass. Exact comparisons are used where the test repeats the same arithmetic,
 * tolerances where rounding may differ. Buffers are often prefilled with odd values so that a
 * missing or stray write shows up.
 */
#include "inversion/abel_system.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/f_array.hpp"
#include "common/testing/test_support.hpp"

namespace roedp::abel {
namespace {

using roedp::testing::expect_stop;
using roedp::testing::TestIo;

// p(0..n) from the depths below the first radius, p(0) = rtop.
std::vector<double> radii(double rtop, double p1, const std::vector<double>& depth) {
  std::vector<double> p = {rtop};
  for (double d : depth) p.push_back(p1 - d);
  return p;
}

// Keeps the indexing of p, so entry 0 becomes rtop^2 as layer_coefficients expects.
std::vector<double> squares(const std::vector<double>& p) {
  std::vector<double> q;
  for (double v : p) q.push_back(v * v);
  return q;
}

TEST(abel_system, LayerGrid) {
  struct Case {
    const char* name;
    std::vector<double> depth;  // km below observation 1
    double dp_min;
    std::vector<int> jfirst;  // 1..nprof+1
  };
  // The distance is measured from the layer's first observation, not from the previous one. In the
  // fine grid 5.9 is 2.9 below 3 and stays, while 6.1 is 3.1 below it and opens layer 3 at
  // observation 5. The last entry of each expected list is n + 1.
  const Case cases[] = {
      {"19.5 stays, 20.1 opens, 40 is 19.9 below it", {0, 10, 19.5, 20.1, 40}, 20, {1, 4, 6}},
      {"exactly dp_min opens a layer", {0, 20, 39.999, 40}, 20, {1, 2, 4, 5}},
      {"a gap of several dp_min opens one layer", {0, 100, 101}, 20, {1, 2, 4}},
      {"all within dp_min: one layer", {0, 1, 2.9}, 3, {1, 4}},
      {"fine grid", {0, 2, 3, 5.9, 6.1, 9.2}, 3, {1, 3, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = radii(7000, 6800, c.depth);
    const int n = static_cast<int>(c.depth.size());
    // Worst case: each observation opens its own layer, plus the closing entry.
    std::vector<int> jfirst(static_cast<std::size_t>(n + 1), -1);
    const int nprof = layer_grid(p, n, c.dp_min, jfirst);
    EXPECT_EQ(nprof + 1, static_cast<int>(c.jfirst.size()));
    jfirst.resize(static_cast<std::size_t>(nprof + 1));
    EXPECT_EQ(jfirst, c.jfirst);
  }
}

// A grid of three layers over eight observations, the last of them the first of layer 3.
struct Grid {
  // Member order matters: the initialiser of nprof fills jfirst from p and n, so it has to come
  // after all three.
  std::vector<double> p = radii(7100, 7000, {0, 5, 12, 20, 26, 39, 39.5, 40});
  std::vector<double> psq = squares(p);
  int n = 8;
  std::vector<int> jfirst = std::vector<int>(9);
  int nprof = layer_grid(p, n, 20, jfirst);  // layers start at 1, 4, 8
};

TEST(abel_system, LayerCoefficients) {
  Grid g;
  ASSERT_EQ(g.nprof, 3);
  ASSERT_EQ(g.jfirst[1], 4);
  ASSERT_EQ(g.jfirst[2], 8);
  const int lda = g.n + 2;  // leading dimension larger than the rows in use
  // The 99 fill proves that columns below a row's own layer are really set to 0 and that the spare
  // rows stay untouched.
  std::vector<double> a_s(static_cast<std::size_t>(lda * g.nprof), 99.0);
  std::vector<double> h(4);
  layer_coefficients(g.psq, g.n, g.jfirst, g.nprof, a_s, lda, h);
  const F2<double> a(a_s, lda);
  const F1<const double, 0> p(g.p);
  // Half the chord that ray i cuts from the sphere of radius b; 0 when b is the ray's own tangent
  // radius.
  const auto half = [&](double b, int i) { return std::sqrt(b * b - p(i) * p(i)); };
  const int layer[] = {0, 1, 1, 1, 2, 2, 2, 2, 3};

  for (int i = 1; i <= g.n; ++i) {
    SCOPED_TRACE(i);
    double sum = 0;
    for (int m = 1; m <= g.nprof; ++m) {
      if (m > layer[i]) {
        EXPECT_EQ(a(i, m), 0.0);
      }
      EXPECT_GE(a(i, m), 0.0);
      sum += a(i, m);
    }
    // The coefficients add up to the full chord inside the sphere of radius rtop.
    EXPECT_NEAR(sum, 2 * half(p(0), i), 1e-12 * sum);
  }
  // Layer 1: the whole chord; first observation of layer 2: 2 h(0) - h(1) and h(1).
  EXPECT_EQ(a(2, 1), 2.0 * half(p(0), 2));
  // The path between two neighbouring node radii is shared equally by their layers, and the path
  // above the first node goes wholly to layer 1. For observation 4 (6980 km) h(0) is about 1300
  // and h(1) about 529, so layer 1 gets 2071 km and layer 2 gets 529 km, together the full chord
  // of 2600 km.
  EXPECT_EQ(a(4, 1), 2.0 * half(p(0), 4) - half(p(1), 4));
  EXPECT_EQ(a(4, 2), half(p(1), 4));
  EXPECT_EQ(a(6, 2), half(p(1), 6) + half(p(4), 6));
  // First observation of layer 3: h(3) = 0.
  EXPECT_EQ(a(8, 1), 2.0 * half(p(0), 8) - half(p(1), 8) - half(p(4), 8));
  EXPECT_EQ(a(8, 2), half(p(1), 8) - half(p(8), 8));
  EXPECT_EQ(a(8, 3), half(p(4), 8) + half(p(8), 8));
  EXPECT_EQ(a(g.n + 1, 1), 99.0);  // rows beyond n untouched
}

TEST(abel_system, PseudoObservations) {
  // Node radii 7400, 7369 (none: not strictly below), 6430 (w = 0.001), 6400.
  const std::vector<double> p = {7500, 7400, 7369.0, 6430.0, 6400.0};
  // Each observation is its own layer here, so layer l has node radius p(l).
  const std::vector<int> jfirst = {1, 2, 3, 4, 5};
  const int n = 4, nprof = 4;
  ASSERT_EQ(pseudo_count(p, jfirst, nprof), 2);
  const int lda = n + 2;
  std::vector<double> a_s(static_cast<std::size_t>(lda * nprof), 0.0);
  std::vector<double> yobs(static_cast<std::size_t>(lda), -1.0);
  EXPECT_EQ(pseudo_observations(p, jfirst, nprof, n, a_s, lda, yobs), n + 2);
  const F2<double> a(a_s, lda);
  // At 6430 the exponent is 0 and w = 0.001, giving 1/w = 1000 and 1.05e-6/w = 1.05e-3. Layer 3 is
  // the first to qualify, so it takes row n + 1.
  EXPECT_DOUBLE_EQ(a(n + 1, 3), 1000.0);
  EXPECT_DOUBLE_EQ(yobs[n], 1.05e-3);
  const double w = 0.001 * std::exp((6400.0 - 6430.0) / 30.0);
  EXPECT_EQ(a(n + 2, 4), 1.0 / w);
  EXPECT_EQ(yobs[n + 1], 1.05e-6 / w);
  for (int m : {1, 2, 4}) EXPECT_EQ(a(n + 1, m), 0.0);
  for (int m : {1, 2, 3}) EXPECT_EQ(a(n + 2, m), 0.0);
  EXPECT_EQ(yobs[0], -1.0);  // observation rows untouched
}

// The structured normal matrix equals the plain sum over every row, to the bit.
TEST(abel_system, NormalMatrixMatchesTheFullSum) {
  struct Case {
    const char* name;
    double dp_min;
    bool bias;
  };
  const Case cases[] = {{"pass 1 with the bias column", 20, true},
                        {"pass 2 with pseudo-observations", 3, false},
                        {"a layer count that is not a multiple of four", 9, false}};
  std::vector<double> depth;
  // Steps of about 1.7 km with a small uneven offset; the smallest is 1.68, so the radii still
  // fall strictly. A spacing of 20 opens layers at observations 1, 13, 25 and 37, and a spacing of
  // 9 gives seven layers.
  for (int i = 0; i < 40; ++i) depth.push_back(i * 1.7 + 0.01 * (i % 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = radii(7200, 6800, depth);
    const auto psq = squares(p);
    const int n = static_cast<int>(depth.size());
    std::vector<int> jfirst(static_cast<std::size_t>(n + 1));
    const int nprof = layer_grid(p, n, c.dp_min, jfirst);
    EXPECT_GE(nprof, 4);
    const int ncol = c.bias ? nprof + 1 : nprof;
    const int nrow = c.bias ? n : n + pseudo_count(p, jfirst, nprof);
    std::vector<double> a_s(static_cast<std::size_t>(nrow * ncol), 0.0);
    std::vector<double> yobs(static_cast<std::size_t>(nrow));
    std::vector<double> h(static_cast<std::size_t>(nprof + 1));
    layer_coefficients(psq, n, jfirst, nprof, a_s, nrow, h);
    const F2<double> a(a_s, nrow);
    if (c.bias) {
      for (int r = 1; r <= n; ++r) a(r, ncol) = 1.0;
    } else {
      // Guards the purpose of these cases: without a pseudo row the extra diagonal terms would go
      // untested.
      ASSERT_GT(nrow, n);
      pseudo_observations(p, jfirst, nprof, n, a_s, nrow, yobs);
    }
    std::vector<double> ata(static_cast<std::size_t>(ncol * (ncol + 1) / 2), -7.0);
    normal_matrix(a_s, nrow, n, nrow, jfirst, nprof, ncol, ata);
    for (int k = 1; k <= ncol; ++k) {
      for (int m = 1; m <= k; ++m) {
        double s = 0;
        // Rows are added in ascending order because floating-point sums depend on it. The zero
        // products that normal_matrix may leave out do not change a finite sum, so exact equality
        // is a fair demand.
        for (int r = 1; r <= nrow; ++r) s += a(r, m) * a(r, k);
        EXPECT_EQ(ata[packed(m, k) - 1], s) << m << "," << k;
      }
    }
  }
}

TEST(abel_system, SolvesAndStopsOnABrokenFactor) {
  TestIo t;
  t.io.log.connect("ti2abel_iter_v3.log");
  // N = [[4, 2], [2, 3]] from a = [[2, 1], [0, 1], [0, 1]] (3 x 2); aty = (2, 5).
  const std::vector<double> a = {2, 0, 0, 1, 1, 1};
  // Packed by columns of the upper triangle: (1,1), (1,2), (2,2). The work array needs max(3, 3 *
  // 2) = 6 entries.
  std::vector<double> ata = {4, 2, 3};
  std::vector<double> xsol(2), work(6);
  std::vector<int> iwork(2);
  solve_normal_equations(3, 2, a, ata, std::vector<double>{2, 5}, xsol, {work, iwork}, t.io);
  EXPECT_NEAR(xsol[0], -0.5, 1e-15);  // N^-1 = [[3, -2], [-2, 4]] / 8
  EXPECT_NEAR(xsol[1], 2.0, 1e-15);
  EXPECT_NEAR(ata[0], 3.0 / 8, 1e-15);  // the inverse, packed
  EXPECT_NEAR(ata[1], -2.0 / 8, 1e-15);
  EXPECT_NEAR(ata[2], 4.0 / 8, 1e-15);

  // This is [[1, 2], [2, 1]]: after the first pivot the second becomes 1 - 2 * 2 = -3, so the
  // factorisation fails at order 2, the number expected in the log line. That line must be the
  // only one, which also shows that the successful solve above logged nothing.
  std::vector<double> indefinite = {1, 2, 1};
  expect_stop(
      [&] {
        solve_normal_equations(
            3, 2, a, indefinite, std::vector<double>{1, 1}, xsol, {work, iwork}, t.io);
      },
      "STOP ERROR: At.A Cholesky decomposition failed");
  EXPECT_EQ(
      t.file_lines("ti2abel_iter_v3.log"),
      std::vector<std::string>{" Error: Updated covariance Cholesky decomp. At.A, ierriata0= 2"});
}

TEST(abel_system, JlayerPeak) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> xsol;
    int peak;
  };
  // The comparison is strict, so a later equal value does not replace the peak and -9.9e19 itself
  // does not beat the starting value. Comparisons with NaN are false, which lets the search pass
  // over a leading NaN.
  const Case cases[] = {{"a tie takes the first", {1, 3, 3, 2}, 2},
                        {"single layer", {-5}, 1},
                        {"NaN never wins", {nan, 2, nan}, 2},
                        {"nothing above -9.9e19", {-1e20, -9.9e19}, -99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jlayer_peak(c.xsol, static_cast<int>(c.xsol.size())), c.peak);
  }
}

}  // namespace
}  // namespace roedp::abel
