#include "obs/truncateTiData.hpp"

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"
#include "common/method.hpp"

namespace roedp {

void truncateTiData(const TiData& sti, std::span<const double> alt_in, int nalt, TiData& stilt) {
  const F1<const double> alt(alt_in);
  double top = 0;
  for (int i = 1; i <= nalt; ++i)
    if (alt(i) < method::truncation_ceiling_km && alt(i) > top) top = alt(i);
  const double rlim = (top + RE) + method::truncation_margin_km;  // added in this order
  int k = 0;
  for (int i = 0; i < sti.count; ++i) {
    if (sti.p[static_cast<std::size_t>(i)] < rlim) {
      copy_entry(sti, i, stilt, k);
      ++k;
    }
  }
  stilt.count = k;
}

}  // namespace roedp
