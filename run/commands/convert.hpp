#pragma once

// The command `roedp-convert IN OUT.ti`: the observations of a mission NetCDF file (or of a
// ti file) written as a ti file that reads back to the same values.

#include <ostream>
#include <span>
#include <string>

namespace roedp {

/// args[0] is the invocation name. Returns 0 when OUT.ti was written, 1 when IN cannot be
/// read or OUT.ti cannot be written (the reason on err; an existing OUT.ti is then left as
/// it was), 2 for a command-line error, among them OUT.ti being IN itself.
int convert_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace roedp
