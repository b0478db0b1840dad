#pragma once

// The command `roedp-books`, the books of roedp-batch:
//   roedp-books prepare DIR [--resume | --resume-failed] [--method M] [--cwd D] < FILES
//       FILES: input files, each ended by a NUL byte (none: the batch's stored list). Checks
//       and stores the event list and the method, chooses the events of this run (run.tsv)
//       and removes the job log of the previous run. Prints "EVENTS TO_RUN METHOD".
//   roedp-books summary DIR [--events-per-job K] [--timeout T] [--stopped] [--version V]
//       Writes summary.csv, failed.txt and not_run.txt. Prints "EVENTS OK FAILED NOT_RUN
//       SUSPECT BAD HAVE_QUALITY".
//   roedp-books run NAME<TAB>FILE...
//       The job of GNU parallel (settings from ROEDP_BATCH_ROOT, ROEDP_BATCH_EVENT,
//       ROEDP_BATCH_SIDE, ROEDP_BATCH_VERSION).
// Exit status 0, 1 on a failure, 2 on a usage error (messages prefixed "roedp-batch: ").

#include <ostream>
#include <span>
#include <string>

namespace roedp::batch {

int books_main(std::span<const std::string> args,
               std::istream& in,
               std::ostream& out,
               std::ostream& err);

}  // namespace roedp::batch
