#include "topside/extrapNeTop.hpp"

#include <cmath>

#include "common/Mod_Par.hpp"
#include "common/f_array.hpp"
#include "common/free_form.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"

namespace roedp {

ExtProfile extrapNeTop(const LineFit& fit, const Profile& prof, Io& io) {
  const double slope = fit.slope;
  const double intercept = fit.intercept;
  const double sigma_fit = fit.sigma_fit;
  const int nprof = prof.nprof();
  const F1<const double> alt(std::span<const double>(prof.alt)),
      ne(std::span<const double>(prof.ne)), ne_sigma(std::span<const double>(prof.ne_sigma));
  const auto nlev = static_cast<std::size_t>(nprof);
  ExtProfile e;
  std::vector<double>& ext_alt_out = e.ext_alt;
  std::vector<double>& ext_ne_out = e.ext_ne;
  std::vector<double>& ext_sigma_out = e.ext_sigma;
  int& next = e.next;
  int& ntop = e.ntop;

  // Working profile in ascending altitude.
  std::vector<double> wa_buf(nlev), wn_buf(nlev), ws_buf(nlev);
  const F1<double> wa(wa_buf), wn(wn_buf), ws(ws_buf);
  for (int i = 1; i <= nprof; ++i) {
    wa(i) = alt(nprof - i + 1);
    wn(i) = ne(nprof - i + 1);
    ws(i) = ne_sigma(nprof - i + 1);
  }

  ext_alt_out.assign(nlev, 0.0);
  ext_ne_out.assign(nlev, 0.0);
  ext_sigma_out.assign(nlev, 0.0);
  int count = 0;
  {
    const F1<double> ext_alt(ext_alt_out), ext_ne(ext_ne_out), ext_sigma(ext_sigma_out);
    for (int i = 1; i <= nprof; ++i) {
      if (wa(i) < method::extrapolation_model_base_km) {
        ++count;
        ext_alt(i) = wa(i);
        ext_ne(i) = wn(i);
        ext_sigma(i) = ws(i);
      }
    }
    // The model continues from the highest retrieved level below 440 km.
    if (count == 0)
      stop("ERROR: extrapNeTop: no retrieved level below 440 km to start the topside model");
    ntop = count + 1;
    for (int i = ntop; i <= nprof; ++i) ext_alt(i) = wa(i);
  }

  // 1 km steps above the highest retrieved level; the first at 800 km or more is dropped.
  // Written as !(a < 800) so that a non-finite altitude ends the loop too; the profile must
  // fit the capacity of a profile list (a top far below the ground would never get there).
  double a = ext_alt_out.back();
  while (true) {
    a = a + method::extrapolation_step_km;
    if (!(a < method::extrapolation_top_km)) break;
    if (static_cast<int>(ext_alt_out.size()) >= maxobs)
      stop("ERROR: extrapNeTop: extrapolated profile exceeds 3000 levels");
    ext_alt_out.push_back(a);
  }
  next = static_cast<int>(ext_alt_out.size());
  ext_ne_out.resize(ext_alt_out.size(), 0.0);
  ext_sigma_out.resize(ext_alt_out.size(), 0.0);

  const F1<double> ext_alt(ext_alt_out), ext_ne(ext_ne_out), ext_sigma(ext_sigma_out);
  for (int i = ntop; i <= next; ++i) {
    const double z = ext_alt(i);
    const double zp = ext_alt(i - 1);
    const double np = ext_ne(i - 1);
    const double sp = ext_sigma(i - 1);
    double h = 0;
    if (!topside_gradient_falls_back(slope)) {
      h = intercept + slope * z;
    } else {
      h = intercept + slope * method::fallback_scale_height_altitude_km;
      io.out_line(free_line("WARNING: negative scale height gradient;",
                            "assuming scale height at ",
                            method::fallback_scale_height_altitude_km,
                            ": H= ",
                            h));
    }
    const double dz = z - zp;
    const double n = np * std::exp(-(dz / h));
    // H**4 with an integer exponent is evaluated as (H*H)*(H*H).
    const double h2 = h * h;
    ext_sigma(i) =
        std::sqrt(((dz * dz) * sigma_fit) * sigma_fit / (h2 * h2) + sp * sp / np / np) * n;
    ext_ne(i) = n;
  }
  return e;
}

}  // namespace roedp
