/*
 * Tests the iteration scheme of retrieve() on sample files. One test runs it with two and with
 * three iterations and rebuilds the third from the result of the second by calling the stages
 * directly; the other checks what is returned when the delay correction fails.
 */
#include "run/classic/retrieval.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/testing/test_support.hpp"
#include "obs/readTiData.hpp"
#include "obs/truncateTiData.hpp"
#include "topside/corrTopNe.hpp"
#include "topside/extrapNeTop.hpp"

namespace roedp {
namespace {

using testing::TestIo;

// Paths are relative to ROEDP_SOURCE_DIR, or to the working directory when it is not set.
std::filesystem::path source(const char* rel) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return std::filesystem::path(src != nullptr ? src : ".") / rel;
}

// A failed read is recorded as a test failure but does not end the test, which goes on with an
// empty set.
TiData read_set(const char* rel, TestIo& t) {
  std::optional<TiData> s = readTiData(source(rel).string(), t.io);
  EXPECT_TRUE(s);
  return s ? std::move(*s) : TiData{};
}

RetrievalSettings quiet(int iterations) {
  RetrievalSettings s;
  s.inversion.write_side_file = false;
  s.iterations = iterations;
  return s;
}

// Iteration 2 inverts the truncated set with the delays corrected by iteration 1's model;
// iteration 3's correction starts again from the uncorrected delays (nothing accumulates);
// the result keeps the extrapolated profile of the iteration before the last.
TEST(retrieve, IterationsCorrectTheUncorrectedDelaysAndKeepThePreviousProfile) {
  TestIo t;
  const TiData sti = read_set("examples/ti_small.txt", t);
  // Each run has its own cache, so neither starts from state that the other left.
  InversionCache cache2, cache3;
  const RetrievalResult two = retrieve(sti, quiet(2), t.io, cache2);
  const RetrievalResult three = retrieve(sti, quiet(3), t.io, cache3);
  ASSERT_TRUE(two.complete);
  ASSERT_TRUE(three.complete);
  EXPECT_EQ(two.iterations, 2);
  // The last profile of the two-iteration run must be the one before the last of the
  // three-iteration run, value for value.
  EXPECT_EQ(three.ext_previous.ext_ne, two.ext.ext_ne);
  EXPECT_EQ(three.ext_previous.ext_alt, two.ext.ext_alt);

  // Iteration 3 by hand, from iteration 2's extrapolated profile and the uncorrected delays.
  InversionCache cache;
  // This chain makes two inversions where retrieve() makes five for three iterations. The exact
  // comparisons below thus also require that the earlier calls on a cache do not change a later
  // profile.
  const InversionSettings no_side = quiet(1).inversion;
  const InversionResult full = ti2abel_iter_v3(sti.obs, delays_of(sti), no_side, t.io, cache);
  const TiData stilt500 = truncateTiData(sti, full.profile.alt);
  EXPECT_EQ(two.n_truncated, stilt500.count());
  const std::optional<std::vector<double>> corrected = corrTopNe(stilt500, two.ext, t.io);
  ASSERT_TRUE(corrected);
  const InversionResult third = ti2abel_iter_v3(stilt500.obs, *corrected, no_side, t.io, cache);
  EXPECT_EQ(three.inversion.profile.ne, third.profile.ne);
  const ScaleHeights hs = calScaleHeight(third.profile);
  EXPECT_EQ(three.scale_heights.hs, hs.hs);
  // The empty braces give the default fit settings, which quiet() leaves untouched.
  const LineFit fit = x_y_sigmay_2_linear_fit_v2(hs.hs_alt, hs.hs, hs.hs_sigma, {}, t.io);
  EXPECT_EQ(three.fit.slope, fit.slope);
  EXPECT_EQ(three.ext.ext_ne, extrapNeTop(fit, third.profile, t.io).ext_ne);
  EXPECT_EQ(three.settings.iterations, 3);
}

TEST(retrieve, AFailedCorrectionEndsTheIterations) {
  TestIo t;
  const TiData sti = read_set("tests/golden/correction_fail.ti", t);
  InversionCache cache;
  const RetrievalResult r = retrieve(sti, quiet(10), t.io, cache);
  EXPECT_FALSE(r.complete);
  // Ten iterations were allowed; the count stays at the one whose correction failed.
  EXPECT_EQ(r.iterations, 1);
  // The failure line must be the last output, so nothing is printed after it.
  EXPECT_TRUE(t.out_lines().back().starts_with(" ERROR j,p,r(j),dis = ")) << t.out_lines().back();
}

}  // namespace
}  // namespace roedp
