#include "topside/corrTopNe.hpp"

#include <cmath>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"
#include "common/free_form.hpp"
#include "common/method.hpp"

namespace roedp {

std::optional<std::vector<double>> corrTopNe(const TiData& sti, const ExtProfile& ext, Io& io) {
  const F1<const double> ext_alt(std::span<const double>(ext.ext_alt)),
      ext_ne(std::span<const double>(ext.ext_ne));
  const F1<const Observation> obs(std::span<const Observation>(sti.obs));
  const auto rleo = [&](int i) { return obs(i).rleo; };
  const auto p = [&](int i) { return obs(i).p; };
  const int next = ext.next;
  const int ntop = ext.ntop;
  std::vector<double> delay_corr_out(sti.obs.size());
  const F1<double> delay_corr(delay_corr_out);

  const int m = next - ntop + 1;
  const auto nlev = static_cast<std::size_t>(m > 0 ? m : 0);
  std::vector<double> r_buf(nlev), r2_buf(nlev), n_buf(nlev);
  const F1<double> r(r_buf), r2(r2_buf), n(n_buf);
  for (int j = 1; j <= m; ++j) {
    r(j) = RE + ext_alt(ntop + j - 1);
    r2(j) = r(j) * r(j);
    n(j) = ext_ne(ntop + j - 1);
  }

  const double dis0 = (rleo(1) * rleo(1) - p(1) * p(1)) + 1e-6;
  if (dis0 < 0) {
    io.out_line(free_line("ERROR dis0 = ", dis0, " .lt.0"));
    return std::nullopt;
  }
  // The first counted stretch of every ray starts at the distance from the first ray's
  // tangent point to the LEO, whichever model level is the first above p(1).
  const double l0 = std::sqrt(dis0);

  for (int i = 1; i <= sti.count(); ++i) {
    const double q = p(i);
    double total = 0;
    double l_prev = l0;
    for (int j = 1; j <= m; ++j) {
      if (!(r(j) > p(1))) continue;
      const double dis = r2(j) - q * q;
      if (dis < 0) {
        io.out_line(free_line("ERROR j,p,r(j),dis = ", j, p(i), r(j), dis, " .lt.0"));
        return std::nullopt;
      }
      const double l = std::sqrt(r2(j) - q * q);
      // One side of the tangent point only: the stretch from the previous sphere to this one.
      const double s = 1000.0 * (l - l_prev);
      total = s * n(j) + total;
      l_prev = l;
    }
    const double c = (method::delay_m_per_1e17_el_m2 * total) / 1e17;
    delay_corr(i) = obs(i).delay - c;
  }
  return delay_corr_out;
}

}  // namespace roedp
