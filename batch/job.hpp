#pragma once

// The job that GNU parallel runs for roedp-batch: one or more events, one after another.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace roedp::batch {

struct JobSettings {
  std::filesystem::path root;              // the batch directory
  std::string event_program;               // roedp-event
  std::vector<std::string> event_options;  // given to every event before --output-dir
  std::string version;                     // recorded with every event
  bool worker = false;         // the event program runs a list of events (--events-from)
  bool keep_products = false;  // each directory keeps its product, summary, stderr, record
};

/// Runs the events "NAME TAB FILE" in order, each in its emptied directory DIR/events/NAME
/// with its standard output and error in stdout.txt and stderr.txt, and writes each one's
/// record when it has ended. A worker program is given all the events at once and writes the
/// records itself; when a crash (a signal such as SIGSEGV) ends it, the event it was running
/// gets its record here and a new worker goes on with the rest. SIGINT, SIGTERM and SIGHUP
/// are passed on to the running event program;
/// the job then starts no other, records nothing for an event they killed, and ends by the
/// same signal. An event killed by one of those from outside (the whole job being stopped)
/// gets no record either: it has not run. Returns 0 when every event has its record (a
/// failed event's failure is in its record, so that GNU parallel's --retries runs again only
/// a job whose transport failed), 75 when a directory or a record could not be written (the
/// job stops there), 2 for an argument that is not an event.
int run_job(const JobSettings& settings, std::span<const std::string> events);

}  // namespace roedp::batch
