#pragma once

// What every NetCDF reader and writer of the system shares: the fill rule.

#include <netcdf.h>

namespace roedp {

/// The fill value of the reals the system writes (products, day file) and of a real
/// attribute without a value.
inline constexpr double real_fill = -999.0;

/// The library's default fill value of a numeric type: what an unwritten value reads as.
double library_fill(nc_type t);

/// The fill value of an output variable of type t: real_fill for doubles and 64-bit integers,
/// the library's default for the other numeric types.
double output_fill(nc_type t);

}  // namespace roedp
