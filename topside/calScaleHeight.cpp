#include "topside/calScaleHeight.hpp"

#include <cmath>
#include <span>

#include "common/f_array.hpp"
#include "common/method.hpp"

namespace roedp {

ScaleHeights calScaleHeight(const Profile& prof) {
  const F1<const double> alt(std::span<const double>(prof.alt)),
      ne(std::span<const double>(prof.ne)), ne_sigma(std::span<const double>(prof.ne_sigma));
  ScaleHeights out;
  // Every level becomes the predecessor of the next, whether it qualified or not; only the
  // level's own altitude is tested, so the pair straddling 440 km counts.
  for (int j = 2; j <= prof.nprof(); ++j) {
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
    out.hs_alt.push_back(z);
    out.hs.push_back(h);
    out.hs_sigma.push_back(sigma_h);
  }
  return out;
}

}  // namespace roedp
