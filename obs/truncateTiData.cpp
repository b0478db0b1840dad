/*
 * Cuts an observation set in two passes: the altitudes give the limit, then each ray's p is
 * compared with it, a ray exactly at the limit being dropped.
 */
#include "obs/truncateTiData.hpp"

#include "common/method.hpp"

namespace roedp {

TiData truncateTiData(const TiData& sti, std::span<const double> alt) {
  double top = 0;
  for (const double a : alt)
    if (a < method::truncation_ceiling_km && a > top) top = a;
  const double rlim = (top + RE) + method::truncation_margin_km;  // added in this order
  TiData stilt;
  for (const Observation& o : sti.obs)
    if (o.p < rlim) stilt.obs.push_back(o);
  return stilt;
}

}  // namespace roedp
