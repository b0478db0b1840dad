#pragma once

#include <span>
#include <vector>

#include "common/io.hpp"

namespace roedp {

/// Extends a profile (highest level first) to just below 800 km, lowest level first:
/// retrieved levels below 440 km unchanged, the levels from 440 km up and 1 km steps above
/// the highest one modelled with the scale height intercept + slope * z. The ext_ lists are
/// resized to next; ntop is the first model level. Writes a warning line per model level on
/// io.out when slope is not positive. Stops the run when no level lies below 440 km.
void extrapNeTop(double slope,
                 double slope_sigma,
                 double intercept,
                 double intercept_sigma,
                 double sigma_fit,
                 std::span<const double> alt,
                 std::span<const double> ne,
                 std::span<const double> ne_sigma,
                 int nprof,
                 std::vector<double>& ext_alt,
                 std::vector<double>& ext_ne,
                 std::vector<double>& ext_sigma,
                 int& next,
                 int& ntop,
                 Io& io);

}  // namespace roedp
