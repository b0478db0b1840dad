#pragma once

// The command `roedp-collect [options] DIR`: the day file of a batch, DIR/profiles.nc, from
// the products of its events.

#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace roedp {

/// args[0] is the invocation name. Reads DIR/summary.csv and the product of every event
/// that succeeded (DIR/events/NAME/profile.nc), and writes them along a dimension `event`
/// (levels padded with fill) into the day file; failed, not run and filtered-out events are
/// listed in it. Returns 0 when the day file is written, 1 on a failure (message on err; no
/// day file then replaces an earlier one), 2 on a usage error.
int collect_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace roedp
