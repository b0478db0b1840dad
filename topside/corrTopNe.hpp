#pragma once

#include <span>

#include "common/io.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// delay_corr(i) = delay(i) - the topside delay (m) that the model levels ntop..next above
/// p(1) place along one side of ray i. status 0, or 1 after writing its failure line on
/// io.out (delay_corr then holds the entries computed before the failure).
void corrTopNe(const TiData& sti,
               std::span<const double> ext_alt,
               std::span<const double> ext_ne,
               std::span<const double> ext_sigma,
               int next,
               int ntop,
               std::span<double> delay_corr,
               int& status,
               Io& io);

}  // namespace roedp
