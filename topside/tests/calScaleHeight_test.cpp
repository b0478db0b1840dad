#include "topside/calScaleHeight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace roedp {
namespace {

struct Hs {
  std::vector<double> alt, h, sigma;
};

Hs scale_heights(const std::vector<double>& alt,
                 const std::vector<double>& ne,
                 const std::vector<double>& ne_sigma) {
  ScaleHeights r = calScaleHeight(Profile{alt, ne, ne_sigma});
  return {std::move(r.hs_alt), std::move(r.hs), std::move(r.hs_sigma)};
}

TEST(calScaleHeight, LevelsStrictlyInsideTheWindowWithAPredecessor) {
  const double e = std::exp(1.0);
  struct Case {
    const char* name;
    std::vector<double> alt, ne;
    std::vector<double> hs_alt, hs;
  };
  const Case cases[] = {
      {"bounds 440 and 380 give nothing", {450, 440, 380, 370}, {1, e, e * e, e * e * e}, {}, {}},
      {"nothing in the window", {500, 300}, {1, 2}, {}, {}},
      // 430 pairs with 445 across the upper bound; 410 pairs with 430, not with 445.
      {"predecessor outside the window", {445, 430, 410}, {1, e, e * e * e}, {430, 410}, {15, 10}},
      // The first level has no predecessor; the level at 380 after it gives nothing.
      {"first level inside the window", {420, 400, 380}, {1, e * e, e * e * e}, {400}, {10}},
      {"density growing upwards", {430, 420}, {e, 1}, {420}, {-10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hs r = scale_heights(c.alt, c.ne, std::vector<double>(c.alt.size(), 0.0));
    EXPECT_EQ(r.alt, c.hs_alt);
    ASSERT_EQ(r.h.size(), c.hs.size());
    for (std::size_t k = 0; k < c.hs.size(); ++k) EXPECT_NEAR(r.h[k], c.hs[k], 1e-12);
  }
}

TEST(calScaleHeight, ScaleHeightAndItsDeviation) {
  // 430 km: 1e11 +- 1e9; 420 km: 1.2e11 +- 2e9. H = 10 / ln 1.2; relative errors a = 0.01 and
  // b = 1/60 correlated at 0.999: sigma_H = sqrt(a^2 + b^2 - 1.998 a b) * 10 / ln(1.2)^2.
  const Hs r = scale_heights({430, 420}, {1e11, 1.2e11}, {1e9, 2e9});
  ASSERT_EQ(r.h.size(), 1u);
  EXPECT_EQ(r.alt[0], 420);
  EXPECT_NEAR(r.h[0], 54.848149477470784, 1e-12);
  EXPECT_NEAR(r.sigma[0], 2.0130530839577805, 1e-12);
}

}  // namespace
}  // namespace roedp
