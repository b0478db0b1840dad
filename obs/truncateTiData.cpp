#include "obs/truncateTiData.hpp"

#include "common/Mod_Const.hpp"
#include "common/f_array.hpp"

namespace roedp {

void truncateTiData(const TiData& sti, std::span<const double> alt_in, int nalt, TiData& stilt) {
  const F1<const double> alt(alt_in);
  double top = 0;
  for (int i = 1; i <= nalt; ++i)
    if (alt(i) < 500.0 && alt(i) > top) top = alt(i);
  const double rlim = (top + RE) + 0.01;  // added in this order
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
