/*
 * Checks that numbers written into fixed-width columns and free-form lines have the expected text
 * to the last character. A table covers real fields with chosen edge values, a random comparison
 * with std::to_chars covers rounding, and further tests cover integers, logicals, whole output
 * lines and free-form joining. One Line is reused throughout a test, so each new text has to start
 * with clear(), or it would be appended to the one before.
 */
#include "common/fixed_width.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "common/Mod_Const.hpp"
#include "common/free_form.hpp"

namespace roedp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every expected text was written by gfortran 12 for the same descriptor and value.
TEST(Line, RealFieldsMatchFortran) {
  struct Case {
    char kind;
    int w, d;
    double v;
    const char* text;
  };
  // A tie goes to the even digit: 0.125 in F5.2 gives 0.12 and 0.375 gives 0.38. 2.675 gives 2.67
  // because its binary value lies just below the tie. The zero before the point is dropped when
  // the width has no room for it, as with 0.5 in F4.3; if the text still does not fit, the field
  // is filled with asterisks.
  const Case cases[] = {
      {'F', 12, 6, 100.5, "  100.500000"},
      {'F', 12, 6, -1e-9, "   -0.000000"},
      {'F', 12, 6, 1e7, "************"},
      {'F', 4, 3, 0.5, ".500"},
      {'F', 9, 3, 0.0, "    0.000"},
      {'F', 9, 3, -0.0, "   -0.000"},
      {'F', 9, 3, -0.0004, "   -0.000"},
      {'F', 4, 0, -0.3, " -0."},
      {'F', 2, 0, -0.3, "**"},
      {'F', 1, 0, 0.0, "*"},
      {'F', 2, 1, 0.5, ".5"},
      {'F', 5, 3, -0.5, "-.500"},
      {'F', 4, 3, -0.0, "****"},
      {'F', 5, 2, 0.125, " 0.12"},
      {'F', 5, 2, 0.375, " 0.38"},
      {'F', 4, 0, 2.5, "  2."},
      {'F', 4, 0, 3.5, "  4."},
      {'F', 5, 2, 2.675, " 2.67"},
      {'F', 9, 3, 99999.999, "99999.999"},
      {'F', 9, 3, 99999.9995, "*********"},
      {'F', 9, 3, -9999.999, "-9999.999"},
      {'F', 9, 3, -9999.9996, "*********"},
      {'F', 18, 6, 1e11, "******************"},
      {'F', 40, 6, 1e30, "  1000000000000000019884624838656.000000"},
      {'F', 30, 25, 0.1, "   0.1000000000000000055511151"},
      {'F', 13, 6, 6370.0, "  6370.000000"},
      {'F', 12, 6, -179.99999999, " -180.000000"},
      {'F', 10, 5, 5e-324, "   0.00000"},
      {'F', 9, 3, kInf, " Infinity"},
      {'F', 9, 3, -kInf, "-Infinity"},
      {'F', 9, 3, kNaN, "      NaN"},
      {'F', 7, 3, kInf, "    Inf"},
      {'F', 3, 1, -kInf, "***"},
      {'F', 8, 1, -kInf, "    -Inf"},
      {'F', 2, 1, kNaN, "**"},
      {'E', 16, 8, 1.2345e11, "  0.12345000E+12"},
      {'E', 12, 4, 9.99995, "  0.1000E+02"},
      {'E', 16, 8, 1.2345678e100, "  0.12345678+101"},
      {'E', 11, 3, 0.0, "  0.000E+00"},
      {'E', 11, 3, -0.0, " -0.000E+00"},
      {'E', 9, 3, -0.0, "-.000E+00"},
      {'E', 8, 3, -1.5, "********"},
      {'E', 7, 3, 1.5, "*******"},
      {'E', 12, 4, 1.23456e-100, "  0.1235E-99"},
      {'E', 12, 4, 1e100, "  0.1000+101"},
      {'E', 12, 4, 1.2344e-101, "  0.1234-100"},
      {'E', 16, 8, 5e-324, "  0.49406565-323"},
      {'E', 11, 3, 1e300, "  0.100+301"},
      {'E', 9, 2, 0.125, " 0.12E+00"},
      {'E', 10, 3, 9.9996, " 0.100E+02"},
      {'E', 12, 4, 3.2e9, "  0.3200E+10"},
      {'E', 12, 4, kInf, "    Infinity"},
      {'E', 23, 15, -0.3, " -0.300000000000000E+00"},
  };
  Line line;
  for (const Case& c : cases) {
    std::string trace(1, c.kind);
    trace.append(std::to_string(c.w)).append(".").append(std::to_string(c.d));
    trace.append(" of ").append(real_text(c.v));
    SCOPED_TRACE(trace);
    line.clear();
    if (c.kind == 'F')
      line.F(c.w, c.d, c.v);
    else
      line.E(c.w, c.d, c.v);
    EXPECT_EQ(line.str(), c.text);
  }
}

// The fast paths against to_chars, which rounds the exact binary value: random values of
// every magnitude the layouts meet, and values one ulp around decimal ties.
TEST(Line, FixedAgreesWithExactRounding) {
  // The fixed seed repeats the same values from run to run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Line line;
  char ref[400];
  for (int k = 0; k < 400000; ++k) {
    const int d = k % 10;
    // The exponent runs from -30 to 29, so v stays below 2^29 before it is moved next to a tie.
    double v = std::ldexp(unit(rng), static_cast<int>(rng() % 60) - 30);
    if (k % 3 == 0) {  // next to a tie: n + 0.5 at the d-th decimal
      // With d = 2 and v = 1.237: floor(123.7) + 0.5 = 123.5, and divided by 100 this is 1.235,
      // halfway between 1.23 and 1.24.
      const double tie = (std::floor(v * std::pow(10.0, d)) + 0.5) / std::pow(10.0, d);
      // Bit 2 of k chooses the neighbour below or above the tie; the next line puts the tie itself
      // back for multiples of 9.
      v = std::nextafter(tie, (k & 4) != 0 ? 0.0 : 1e300);
      if (k % 9 == 0) v = tie;
    }
    if ((k & 8) != 0) v = -v;
    const auto res =
        std::to_chars(ref, ref + sizeof ref, std::fabs(v), std::chars_format::fixed, d);
    // to_chars got the absolute value, so the sign is added here from signbit, which keeps it for
    // values that round to zero. With d = 0 to_chars writes no point, whereas the F field ends in
    // one.
    std::string expected(ref, res.ptr);
    if (d == 0) expected += ".";
    if (std::signbit(v)) expected = "-" + expected;
    // Two columns to spare leave room for the zero before the point, so the field must start with
    // exactly two blanks.
    const int w = static_cast<int>(expected.size()) + 2;
    line.clear().F(w, d, v);
    ASSERT_EQ(line.str(), "  " + expected) << "F" << w << "." << d << " of " << real_text(v);
  }
}

TEST(Line, IntegerLogicalAndTextFields) {
  Line line;
  EXPECT_EQ(line.clear().I(2, -1).str(), "-1");
  EXPECT_EQ(line.clear().I(3, -100).str(), "***");
  EXPECT_EQ(line.clear().I(11, -2147483648LL).str(), "-2147483648");
  // The second of three arguments is the least number of digits. 123 is padded to 000123, and -123
  // needs a seventh column for its sign and overflows. With a least number of 0 the value 0 leaves
  // the field blank.
  EXPECT_EQ(line.clear().I(6, 6, 123).str(), "000123");
  EXPECT_EQ(line.clear().I(6, 6, -123).str(), "******");
  EXPECT_EQ(line.clear().I(3, 0, 0).str(), "   ");
  EXPECT_EQ(line.clear().I(1, 10).str(), "*");
  EXPECT_EQ(line.clear().L(true).L(false, 3).str(), "T  F");
  EXPECT_EQ(line.clear().A("[").I(2, 5).X().A("]").str(), "[ 5 ]");
}

// The profile file's layout on the worked example, and a side-file line.
TEST(Line, LayoutsOfTheOutputFiles) {
  Line line;
  line.clear().F(12, 6, 100.5).X().E(16, 8, 1.2345e11).X().E(12, 4, 3.2e9);
  // The widths add up to 12 + 1 + 16 + 1 + 12 = 42.
  EXPECT_EQ(line.str(), "  100.500000   0.12345000E+12   0.3200E+10");
  EXPECT_EQ(line.str().size(), 42U);
  line.clear().I(2, 11).I(4, 261).F(10, 6, 13.3723).X().A("l220").I(3, 13).F(9, 4, 90.0);
  line.F(13, 6, 6370.0).F(12, 6, -12.5).F(12, 6, 33.25).F(13, 6, 26560.0).F(12, 6, -12.5);
  line.F(12, 6, 33.25).F(12, 5, 4.5).X().I(6, 6, 12).A("_").I(6, 6, 34).A("_").I(1, 1);
  EXPECT_EQ(line.str(),
            "11 261 13.372300 l220 13  90.0000  6370.000000  -12.500000   33.250000"
            " 26560.000000  -12.500000   33.250000     4.50000 000012_000034_1");
}

TEST(FreeLine, JoinsTextsAndSetsOffNumbers) {
  // The line starts with a blank and texts are joined as they are. A blank sets a number off from
  // its neighbours, but it is not doubled where the text already brings one, as after "= ".
  EXPECT_EQ(free_line("ERROR: ele(nobs) = ", 0.5, "> tol = tolele = ", 0.001, " for nobs = ", 3),
            " ERROR: ele(nobs) = 0.5 > tol = tolele = 0.001 for nobs = 3");
  EXPECT_EQ(free_line("Usage   :", std::string("./abc"), " ti.x"), " Usage   :./abc ti.x");
  EXPECT_EQ(free_line("exp_iter_cmS= ", false), " exp_iter_cmS= F");
  EXPECT_EQ(free_line(6370.0, pi), " 6370.0 3.141592653589793");
  EXPECT_EQ(free_line("nobs,nunk=", 10, 2), " nobs,nunk= 10 2");
  EXPECT_EQ(free_line(1e300, -kInf, kNaN), " 1e+300 -Infinity NaN");
}

}  // namespace
}  // namespace roedp
