#pragma once

// The attributes of a profile product that identify an event read from a mission file.

#include "obs/mission_file.hpp"

namespace roedp {

/// Writes the event's metadata as global attributes of the NetCDF file ncid (in define mode):
/// event_time (ISO 8601), prn, leo, gnss, input_file (its name), input_epochs,
/// input_dropped_epochs, and every global attribute of the input file as input_<name>.
/// Returns the first NetCDF error status, NC_NOERR when all were written.
int put_mission_metadata(int ncid, const MissionMetadata& m);

}  // namespace roedp
