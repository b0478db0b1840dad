#include "topside/calScaleHeight.hpp"

#include <cmath>

#include "common/f_array.hpp"
#include "common/method.hpp"

namespace roedp {

void calScaleHeight(std::span<const double> alt_in,
                    std::span<const double> ne_in,
                    std::span<const double> ne_sigma_in,
                    int nprof,
                    std::span<double> hs_alt_out,
                    std::span<double> hs_out,
                    std::span<double> hs_sigma_out,
                    int& nhs) {
  const F1<const double> alt(alt_in), ne(ne_in), ne_sigma(ne_sigma_in);
  const F1<double> hs_alt(hs_alt_out), hs(hs_out), hs_sigma(hs_sigma_out);
  int count = 0;
  // Every level becomes the predecessor of the next, whether it qualified or not; only the
  // level's own altitude is tested, so the pair straddling 440 km counts.
  for (int j = 2; j <= nprof; ++j) {
    const double z = alt(j);
    if (!(z > method::scale_height_window_min_km && z < method::scale_height_window_max_km))
      continue;
    const double n = ne(j);
    const double s = ne_sigma(j);
    const double zp = alt(j - 1);
    const double np = ne(j - 1);
    const double sp = ne_sigma(j - 1);
    const double dz = z - zp;
    const double l = std::log(n / np);
    const double h = -(dz / l);
    // Relative variance of the ratio with a correlation of 0.999 between the two densities.
    const double v = (sp * sp / np / np + s * s / n / n) - ((1.998 * s) * sp) / n / np;
    const double sigma_h = std::sqrt(v) * (std::sqrt(dz * dz) / l / l);
    ++count;
    hs_alt(count) = z;
    hs(count) = h;
    hs_sigma(count) = sigma_h;
  }
  nhs = count;
}

}  // namespace roedp
