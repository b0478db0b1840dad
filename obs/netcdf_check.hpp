#pragma once

// Checks of a NetCDF file's bytes before the NetCDF library sees them: the library trusts the
// counts and lengths of a header (allocating what they claim, reading past the end of a short
// file as zeros), so a damaged or cut file must be refused first.

#include <cstdint>
#include <string>
#include <string_view>

namespace roedp {

enum class NetcdfFormat { classic, hdf5 };

/// The format of a NetCDF image, after checking it: a classic (CDF-1, -2, -5) header must be
/// well formed, its counts and lengths within the file, and every variable's data (the records
/// the header counts times the record size) within the file; an HDF5 file must be as long as
/// its superblock says. Stops the run (fail) naming path: "file is empty", "file is truncated:
/// N of M bytes", or "cannot read it as NetCDF: " and what is wrong.
NetcdfFormat check_netcdf_image(const std::string& path, std::string_view bytes);

}  // namespace roedp
