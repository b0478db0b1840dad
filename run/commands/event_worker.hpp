#pragma once

// `roedp-event [options] --events-from LIST`: one process retrieves many events in turn, so
// that process and library set-up is paid once, not once per event.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace roedp {

/// What an event directory keeps once its event has ended.
enum class Keep {
  all,       // every output of the run and its captured standard output
  products,  // the product, the summary, standard error and the record only
};

/// The options of the worker mode taken out of a command line: the list, what to keep and
/// the options passed on to every event.
struct WorkerArgs {
  std::string list;  // LIST; "-" is standard input
  Keep keep = Keep::all;
  std::vector<std::string> event_options;  // after args[0]
};

/// The worker's options when args hold --events-from (else nothing); a usage error is
/// described in error.
std::optional<WorkerArgs> worker_args(std::span<const std::string> args, std::string& error);

/// Runs every event of the list: each line is OUTPUT_DIR, a tab and the input file. For each
/// event the process's standard output and error (descriptors 1 and 2, so that what the
/// libraries print goes there too) are OUTPUT_DIR/stdout.txt and stderr.txt (standard output
/// discarded with Keep::products), the event runs as `roedp-event OPTIONS --output-dir
/// OUTPUT_DIR INPUT` would, and then OUTPUT_DIR/batch_job.txt records it: exit status, wall
/// time (s), version, host, tab-separated; the product of an event that succeeded gives its part of
/// the day file (OUTPUT_DIR/.day_part). An event whose directory already holds its record is
/// not run again. Returns 0 when every event succeeded, 1 when one failed, 2 on a usage
/// error, 75 when an event's directory or record could not be written (the events after it
/// are then not run). The events write on std::cout and std::cerr; messages of the worker
/// itself go to err.
int worker_main(const std::string& program, const WorkerArgs& w, std::ostream& err);

}  // namespace roedp
