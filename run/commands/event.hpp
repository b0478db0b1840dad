#pragma once

// The command `roedp-event [options] TI`: the retrieval of roedp, then the profile product
// (NetCDF) and a one-row summary for batch processing.

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "run/outputs/day_part.hpp"

namespace roedp {

/// args[0] is the invocation name. Writes the run's fixed-name files into the output
/// directory (created when missing), then the product and the summary. Returns 0 for a
/// complete run, 2 for a command-line error (message and usage on err), 1 for every failure
/// (after its line on err; the summary row and a product marked as failed are still written
/// where possible). --help and --version print on out and return 0. With day_part, a
/// complete run also sets its product's part of the day file there.
int event_main(std::span<const std::string> args,
               std::ostream& out,
               std::ostream& err,
               std::optional<DayPart>* day_part = nullptr);

}  // namespace roedp
