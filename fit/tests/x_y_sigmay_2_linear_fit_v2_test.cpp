/*
 * Checks a straight-line fit that runs in passes, each leaving out the points the pass before
 * found too far from its line. The helpers run the fit with unit sigmas and take apart its two
 * outputs: the log file, which follows every pass, and standard output, which gets a table from
 * the last pass. Expected values are exact fractions worked out by hand. The tests cover the
 * coefficients, the order of log lines, the edge of the rejection band, points that return, the
 * pass limit, the capacity and singular input.
 */
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::TestIo;

const char* const kLog = "x_y_sigmay_2_linear_fit.log";
// The coefficients of a fit without a last pass.
constexpr double kUntouched = 0;

LineFit run_fit(TestIo& t,
                const std::vector<double>& x,
                const std::vector<double>& y,
                double res_max_sigmas,
                int max_iter_outliers) {
  // With every sigma at 1 the normal matrix holds plain sums, which can be checked by hand.
  const std::vector<double> sigma_y(x.size(), 1.0);
  return x_y_sigmay_2_linear_fit_v2(x, y, sigma_y, {res_max_sigmas, max_iter_outliers}, t.io);
}

// strtod must use up the whole token: "-0.3" is a number, "iter_outliers,nobs_sel=" is not. The
// empty token is refused first, because strtod would stop at its start, which is also its end, and
// make it look like a number.
bool is_number(const std::string& tok) {
  if (tok.empty()) return false;
  char* end = nullptr;
  std::strtod(tok.c_str(), &end);
  return end == tok.c_str() + tok.size();
}

/// The line with every number replaced by '#': its texts and blanks.
std::string shape(const std::string& line) {
  // Splitting at each blank turns leading blanks into empty tokens, which the loop writes back as
  // blanks. " nobs,nunk= 10 2" becomes " nobs,nunk= # #".
  std::string out, tok;
  std::istringstream in(line);
  bool first = true;
  while (std::getline(in, tok, ' ')) {  // single blanks, so leading blanks survive
    if (!first) out += ' ';
    out += is_number(tok) ? "#" : tok;
    first = false;
  }
  return out;
}

/// The numbers of a free-form line, in order.
std::vector<double> numbers(const std::string& line) {
  // Tokens are split at blanks, so digits inside a label such as "(At.A)**-1" are not taken for
  // values.
  std::vector<double> v;
  std::istringstream in(line);
  std::string tok;
  while (in >> tok)
    if (is_number(tok)) v.push_back(std::strtod(tok.c_str(), nullptr));
  return v;
}

/// The nth line that starts with `prefix`.
std::string find_line(const std::vector<std::string>& lines,
                      const std::string& prefix,
                      int nth = 1) {
  // nth is counted down only on lines that match, since && stops at the first false test. Without
  // a match the test is marked as failed and "" returned, so the caller carries on and should
  // check the size before indexing.
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0 && --nth == 0) return l;
  ADD_FAILURE() << "no line " << nth << " starting with " << prefix;
  return "";
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
  std::vector<std::string> v;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
  return v;
}

// Ten points on y = 2x + 1, alternately 0.1 above and below, the fifth raised by 5.
void ten_points(std::vector<double>& x, std::vector<double>& y) {
  // Values are appended, so both vectors must come in empty. The fifth y is 10 + 1 + 0.1 + 5 =
  // 16.1.
  for (int i = 1; i <= 10; ++i) {
    x.push_back(i);
    y.push_back(2.0 * i + 1 + (i % 2 == 1 ? 0.1 : -0.1) + (i == 5 ? 5.0 : 0.0));
  }
}

TEST(x_y_sigmay_2_linear_fit_v2, FourPointsOnALine) {
  TestIo t;
  const LineFit f = run_fit(t, {0, 1, 2, 3}, {1, 3, 5, 7}, 2.5, 1);
  const auto log = t.file_lines(kLog);
  // The three numbers are the sum of x squared, the sum of x and the number of points: 0 + 1 + 4 +
  // 9 = 14, 6 and 4.
  EXPECT_EQ(find_line(log, " (At.A) ="), " (At.A) = 14.0 6.0 4.0");
  const auto inv = numbers(find_line(log, " (At.A)**-1 ="));
  ASSERT_EQ(inv.size(), 3u);
  // The determinant is 14 * 4 - 6 * 6 = 20, so the inverse holds 4/20, -6/20 and 14/20.
  EXPECT_NEAR(inv[0], 0.2, 1e-14);
  EXPECT_NEAR(inv[1], -0.3, 1e-14);
  EXPECT_NEAR(inv[2], 0.7, 1e-14);
  const auto c = numbers(find_line(log, " x=(At.A)^-1 * (At.y)="));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0], 2.0, 1e-13);
  EXPECT_NEAR(c[1], 1.0, 1e-13);
  EXPECT_NEAR(f.slope, 2.0, 1e-13);
  EXPECT_NEAR(f.intercept, 1.0, 1e-13);
  EXPECT_NEAR(f.sigma_fit, 0.0, 1e-13);
  EXPECT_NEAR(f.slope_sigma, 0.0, 1e-13);
  EXPECT_NEAR(f.intercept_sigma, 0.0, 1e-13);

  // I2, I2, 1X, E18.8, 1X, A
  const auto out = t.out_lines();
  // One row for each point is followed by four lines: SIGMA, two COEF and CORR.
  ASSERT_EQ(out.size(), 4u + 4u);
  const std::string& corr = out[7];
  // The widths add up to 2 + 2 + 1 + 18 + 1 + 4 = 28. The value is the off-diagonal term of the
  // inverse over the root of the product of the diagonal ones, 0.2 * 0.7 = 0.14.
  ASSERT_EQ(corr.size(), 28u);
  EXPECT_EQ(corr.substr(0, 5), " 1 2 ");
  EXPECT_EQ(corr.substr(23), " CORR");
  EXPECT_NEAR(std::strtod(corr.substr(5, 18).c_str(), nullptr), -0.3 / std::sqrt(0.14), 1e-8);
}

TEST(x_y_sigmay_2_linear_fit_v2, TenPointsRejectTheRaisedFifth) {
  TestIo t;
  std::vector<double> x, y;
  ten_points(x, y);
  const LineFit f = run_fit(t, x, y, 2.5, 5);
  // Nine kept points: sum x = 50, sum x^2 = 360, so N^-1 = (9, -50, 360) / 740.
  const double sk = std::sqrt(16.0 / 1295);
  EXPECT_NEAR(f.slope, 369.0 / 185, 1e-13);
  EXPECT_NEAR(f.intercept, 377.0 / 370, 1e-13);
  EXPECT_NEAR(f.sigma_fit, sk, 1e-14);
  // A coefficient's sigma is the sigma of the fit times the root of its diagonal term in N^-1:
  // 0.11115 * sqrt(9 / 740) = 0.01226, as the first COEF line below prints it.
  EXPECT_NEAR(f.slope_sigma, sk * std::sqrt(9.0 / 740), 1e-14);
  EXPECT_NEAR(f.intercept_sigma, sk * std::sqrt(360.0 / 740), 1e-14);
  // The final line rejects the fifth point only.
  std::vector<bool> kept(10, true);
  // The vector counts from 0 and the log from 1, so index 4 is the point logged as 5.
  kept[4] = false;
  EXPECT_EQ(f.kept, kept);
  EXPECT_EQ(f.outliers(), 1);

  const auto log = t.file_lines(kLog);
  // Pass 1 fits all ten and rejects point 5; passes 2 to 5 leave it out and reject it again.
  const auto c1 = numbers(find_line(log, " x=(At.A)^-1 * (At.y)="));
  // In this pass the line gives 11.518 at x = 5, so the residual is 4.582. Sigma is sqrt(323 /
  // 110) = 1.714 and the band 2.5 * 1.714 = 4.284, which puts the point outside.
  EXPECT_NEAR(c1[0], 108.0 / 55, 1e-13);
  EXPECT_NEAR(c1[1], 1.7, 1e-13);
  EXPECT_NEAR(
      numbers(find_line(log, " iter_outliers, Std.Dev.Sel.="))[1], std::sqrt(323.0 / 110), 1e-13);
  const auto rejected = starting_with(log, " Warning: iter_outliers,rejected obs. # ");
  // The warning is logged at the start of a pass for points rejected by the one before, so pass 1
  // has none and five passes give four.
  ASSERT_EQ(rejected.size(), 4u);
  for (int pass = 2; pass <= 5; ++pass)
    EXPECT_EQ(rejected[static_cast<std::size_t>(pass - 2)],
              " Warning: iter_outliers,rejected obs. # " + std::to_string(pass) + " 5");
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_EQ(find_line(log, " iter_outliers,noutliers=", pass),
              " iter_outliers,noutliers= " + std::to_string(pass) + " 1");
    EXPECT_EQ(find_line(log, " iter_outliers,nobs_sel=", pass),
              " iter_outliers,nobs_sel= " + std::to_string(pass) + (pass == 1 ? " 10" : " 9"));
  }
  // Rejected points still count in n: 10 points, 9 kept.
  const auto fin = numbers(find_line(log, " Final SIGMA,nobs, iter_outliers="));
  ASSERT_EQ(fin.size(), 3u);
  EXPECT_NEAR(fin[0], std::sqrt(179197.0 / 54760), 1e-13);
  EXPECT_EQ(fin[1], 10);
  EXPECT_EQ(fin[2], 5);
  const auto fin_sel = numbers(find_line(log, " Final filtered SIGMA & nobs="));
  ASSERT_EQ(fin_sel.size(), 2u);
  EXPECT_NEAR(fin_sel[0], sk, 1e-14);
  EXPECT_EQ(fin_sel[1], 9);

  // The table of the last pass, column for column. sigma_all^2 = 179197/54760 divides all ten
  // squared residuals by 8.
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 10u + 4u);
  // The columns are x, y, the fitted value, the residual, the pass and the kept flag: 16.1 -
  // 10.9919 = 5.1081, and F marks the point as rejected.
  EXPECT_EQ(out[4],
            "  0.500000000000000E+01   0.161000000000000E+02   0.109918918918919E+02"
            "   0.510810810810811E+01  5 F FITTED");
  // The first 96 characters hold the four reals, 23 wide each, and a blank after each of them.
  EXPECT_EQ(out[5].substr(96), " 5 T FITTED");
  // The kept points' sigma and count come first, then those of all points, then the pass.
  EXPECT_EQ(out[10], "    0.111       9    1.809      10  5 SIGMA");
  EXPECT_EQ(out[11], " 1     0.1994594594595E+01     0.12258307E-01 COEF");
  EXPECT_EQ(out[12], " 2     0.1018918918919E+01     0.77528342E-01 COEF");
  // From N^-1 above: -50 / sqrt(9 * 360) = -0.87841.
  EXPECT_EQ(out[13], " 1 2    -0.87841046E+00 CORR");
}

TEST(x_y_sigmay_2_linear_fit_v2, LogLinesInOrder) {
  TestIo t;
  std::vector<double> x, y;
  ten_points(x, y);
  run_fit(t, x, y, 2.5, 2);
  const std::vector<std::string> pass_start = {
      " nobs,nunk= # #",
  };
  const std::vector<std::string> pass_body = {
      " iter_outliers,nobs_sel= # #",
      " (At.A) = # # #",
      "",
      "  INVERTING At.A",
      "",
      "  Cholesky decomposition...",
      " Error status dpptrf= #",
      "  Inversion...",
      " Error status dpptri= #",
      " (At.A)**-1 = # # #",
      "",
      "  COMPUTING x=(At.A)^-1 * (At.y)",
      "",
      " x=(At.A)^-1 * (At.y)= # #",
      "",
      "  COMPUTING residuals: (y-A.x) and X**2",
      "",
      " Chi**2 = #",
  };
  // The raised point falls outside the band in both passes, so the same four lines end each of
  // them.
  const std::vector<std::string> pass_end = {
      " iter_outliers, Std.Dev.= # #",
      " iter_outliers, Std.Dev.Sel.= # #",
      " # # # # # outlier",
      " iter_outliers,noutliers= # #",
  };
  std::vector<std::string> expected = {" res_max_sigmas = #", " max_iter_outliers = #"};
  const auto append = [&](const std::vector<std::string>& v) {
    expected.insert(expected.end(), v.begin(), v.end());
  };
  append(pass_start);
  append(pass_body);
  append(pass_end);
  append(pass_start);
  // The first # is part of the log text itself; the other two stand for the pass and the point.
  append({" Warning: iter_outliers,rejected obs. # # #"});
  append(pass_body);
  // The last pass logs its two final lines between the residuals and the closing sigma and outlier
  // lines.
  append({" Final SIGMA,nobs, iter_outliers= # # #", " Final filtered SIGMA & nobs= # #"});
  append(pass_end);

  std::vector<std::string> shapes;
  for (const std::string& l : t.file_lines(kLog)) shapes.push_back(shape(l));
  EXPECT_EQ(shapes, expected);
}

// Four points x = 0, 0, 1, 1 with residuals 3, -3, 4, -4 against the exact line y = 0, so
// sigma_kept = sqrt(50 / 2) = 5 exactly and T = 0.8 * 5 = 4 exactly.
TEST(x_y_sigmay_2_linear_fit_v2, RejectsOnlyStrictlyOutsideTheBand) {
  struct Case {
    const char* name;
    double res_max_sigmas;
    std::vector<std::string> outliers;
  };
  // With 0.79 the limit is 3.95, so the residuals of 4 and -4 fall outside and those of 3 and -3
  // stay.
  const Case cases[] = {
      {"squared residual equal to T^2 is kept", 0.8, {}},
      {"just outside the band",
       0.79,
       {" 1.0 4.0 0.0 4.0 1 outlier", " 1.0 -4.0 0.0 -4.0 1 outlier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const LineFit f = run_fit(t, {0, 0, 1, 1}, {3, -3, 4, -4}, c.res_max_sigmas, 1);
    // The comparison is exact on purpose: the first case sits right on the edge of the band, and a
    // rounding error in sigma could tip it either way.
    EXPECT_EQ(f.sigma_fit, 5.0);
    const auto log = t.file_lines(kLog);
    std::vector<std::string> outliers;
    // The size is tested first because size() - 8 is unsigned and would wrap around on a shorter
    // line.
    for (const std::string& l : log)
      if (l.size() > 8 && l.substr(l.size() - 8) == " outlier") outliers.push_back(l);
    EXPECT_EQ(outliers, c.outliers);
  }
}

TEST(x_y_sigmay_2_linear_fit_v2, RejectedPointReturnsWhenInsideTheNewBand) {
  // Pass 1 rejects points 5 and 6; the line through points 1 to 4 passes through point 5,
  // so pass 2 keeps it again and only point 6 stays out of pass 3.
  TestIo t;
  // The factor 1.0 makes the band one sigma wide. Pass 1 has sigma 1.19 and residuals of 1.22 and
  // -1.52 at points 5 and 6. Pass 2 gives y = 0.2x + 2.2, which is 3.0 at x = 4, the y of point 5.
  run_fit(t, {0, 1, 2, 3, 4, 5}, {2, 3, 2, 3, 3, 0}, 1.0, 3);
  const auto log = t.file_lines(kLog);
  EXPECT_EQ(starting_with(log, " Warning: iter_outliers,rejected obs. # "),
            (std::vector<std::string>{" Warning: iter_outliers,rejected obs. # 2 5",
                                      " Warning: iter_outliers,rejected obs. # 2 6",
                                      " Warning: iter_outliers,rejected obs. # 3 6"}));
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 6u + 4u);
  EXPECT_EQ(out[4].substr(96), " 3 T FITTED");
  EXPECT_EQ(out[5].substr(96), " 3 F FITTED");
}

TEST(x_y_sigmay_2_linear_fit_v2, PassCountAndLastPass) {
  struct Case {
    int max_iter_outliers;
    bool last_pass;  // whether the single pass counts as the last one
  };
  // A limit of 0 or below still gives one pass, but that pass does not count as the last: no final
  // lines, no table, and coefficients left at 0.
  const Case cases[] = {{1, true}, {0, false}, {-3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_iter_outliers);
    TestIo t;
    std::vector<double> x, y;
    ten_points(x, y);
    const LineFit f = run_fit(t, x, y, 2.5, c.max_iter_outliers);
    const auto log = t.file_lines(kLog);
    EXPECT_EQ(starting_with(log, " nobs,nunk=").size(), 1u);
    // The test of the only pass is still run and logged.
    EXPECT_EQ(find_line(log, " iter_outliers,noutliers="), " iter_outliers,noutliers= 1 1");
    // Sigma is set in all three cases, unlike the coefficients.
    EXPECT_NEAR(f.sigma_fit, std::sqrt(323.0 / 110), 1e-13);
    EXPECT_EQ(starting_with(log, " Final ").size(), c.last_pass ? 2u : 0u);
    EXPECT_EQ(t.out_lines().size(), c.last_pass ? 14u : 0u);
    if (c.last_pass) {
      EXPECT_NEAR(f.slope, 108.0 / 55, 1e-13);
      EXPECT_NEAR(f.intercept, 1.7, 1e-13);
    } else {
      EXPECT_EQ(f.slope, kUntouched);
      EXPECT_EQ(f.slope_sigma, kUntouched);
      EXPECT_EQ(f.intercept, kUntouched);
      EXPECT_EQ(f.intercept_sigma, kUntouched);
    }
  }
}

TEST(x_y_sigmay_2_linear_fit_v2, CapacityIs3000Points) {
  std::vector<double> x, y;
  // One point more than the capacity is built; the first block drops it, the second passes it on.
  for (int i = 1; i <= 3001; ++i) {
    x.push_back(i);
    y.push_back(2.0 * i + 1);
  }
  {
    TestIo t;
    const LineFit f = run_fit(t,
                              std::vector<double>(x.begin(), x.end() - 1),
                              std::vector<double>(y.begin(), y.end() - 1),
                              2.5,
                              1);
    // The sum of x squared reaches about 9.0e9 here, so the tolerance is wider than in the small
    // fits.
    EXPECT_NEAR(f.slope, 2.0, 1e-9);
    EXPECT_EQ(t.out_lines().size(), 3000u + 4u);
  }
  {
    TestIo t;
    expect_stop([&] { run_fit(t, x, y, 2.5, 1); },
                "STOP ERROR: nobs.gt.maxobs, please increase maxobs & recom.");
    // The count is checked after the two settings are logged and before a pass starts, so the log
    // ends with the error and standard output stays empty.
    EXPECT_EQ(t.file_lines(kLog),
              (std::vector<std::string>{" res_max_sigmas = 2.5",
                                        " max_iter_outliers = 1",
                                        " ERROR: nobs>maxobs, please increase maxobs & recom."}));
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(x_y_sigmay_2_linear_fit_v2, SingularNormalMatrixStops) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int status;
  };
  // The status is the order of the first leading minor that is not positive. With x all zero the
  // sum of squares is already 0, so it is 1. For the single point 3 the matrix is 9, 3, 1: the
  // first step works, the second leaves 1 - 3 * 3 / 9 = 0, so it is 2.
  const Case cases[] = {
      {"no points", {}, 1},
      {"all x zero", {0, 0, 0}, 1},
      {"all x one", {1, 1, 1, 1}, 2},
      {"one point", {3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    const std::vector<double> y(c.x.size(), 5.0);
    expect_stop(
        [&] { run_fit(t, c.x, y, 2.5, 5); },
        "STOP ERROR: fit normal matrix is singular, dpptrf status = " + std::to_string(c.status));
    const auto log = t.file_lines(kLog);
    ASSERT_FALSE(log.empty());
    // The status is logged before the stop and nothing follows it, so the inversion is not
    // reached.
    EXPECT_EQ(log.back(), " Error status dpptrf= " + std::to_string(c.status));
    EXPECT_EQ(t.out.str(), "");
  }
}

}  // namespace
}  // namespace roedp
