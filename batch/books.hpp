#pragma once

// The books of a batch directory (roedp-batch): the event list, each event's record of its
// run, the choice of what a resumed batch runs, and the summary, failed.txt and not_run.txt.
//
// A batch directory DIR holds
//   events.tsv          the event list: name TAB input file, one line per event, in list order
//   method              the retrieval method of the batch
//   run.tsv             the events of the current run, in the order GNU parallel takes them
//                       (K lines per job with --events-per-job K)
//   joblog              GNU parallel's job log of the current run
//   events/NAME/        one directory per event, with batch_job.txt, the record of its run
// The record is the one truth of whether an event has run: an event with a record has run
// (succeeded or failed), one without has not and runs again on a resume.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roedp::batch {

inline constexpr const char* record_file = "batch_job.txt";

struct Event {
  std::string name;  // the event's directory under DIR/events
  std::string file;  // its input file, an absolute path
};

/// Names for the input files in list order: the base name with every character other than a
/// letter, digit or one of "._+-" made '_' (a UTF-8 sequence counts as one character), "_"
/// put before a name that is empty or starts with '.', and ".2", ".3", ... added to the
/// later ones of a name already taken. The same list always gives the same names.
std::vector<Event> name_events(std::span<const std::string> files);

/// The files without repeats: a file given again (the same inode, or the same path once
/// normalised when it cannot be looked at) is left out, and said in `repeated`, one line each
/// ("FILE is FIRST given again: it runs once", or "FILE is given more than once: ...").
std::vector<std::string> unique_files(std::vector<std::string> files,
                                      std::vector<std::string>& repeated);

/// The record of an event's run: one line, its fields separated by tabs.
struct Record {
  int status = 0;       // exit status of roedp-event; 128 + N when killed by signal N
  std::string wall_s;   // wall time in seconds, "12.345"
  std::string version;  // version of the system that ran it
  std::string host;     // host it ran on
  std::string note;     // the batch's reason for a failure the event could not write itself
};
std::string format_record(const Record& r);
/// Nothing when the line is not a record (no integer status first).
std::optional<Record> parse_record(std::string_view line);

/// Small files of the batch directory, read without following a link at DIR/events, at the
/// event's directory or at the file; nothing when absent or not a regular file.
std::optional<std::string> read_event_file(const std::filesystem::path& root,
                                           const std::string& event,
                                           const char* file);
std::optional<Record> read_record(const std::filesystem::path& root, const std::string& event);

/// Replaces the file root/name by content, whole or not at all; throws std::runtime_error with
/// the reason when it cannot be written.
void replace_books_file(const std::filesystem::path& root,
                        const char* name,
                        const std::string& content);

/// The event list of DIR/events.tsv; throws std::runtime_error naming the file and line of a
/// line that is not "name TAB file".
std::vector<Event> read_event_list(const std::filesystem::path& path);
std::string format_event_list(std::span<const Event> events);

enum class Resume { none, resume, failed };
/// The events a run takes, in list order: those without a record, and with Resume::failed
/// also those whose record is not of status 0.
std::vector<Event> select_to_run(const std::filesystem::path& root,
                                 std::span<const Event> events,
                                 Resume resume);

/// The events in the order a run takes them: the largest input files first (stable), so
/// that the long events start early and the last jobs are short ones that fill the cores
/// up to the end of the batch instead of one long event running on alone.
void order_longest_first(std::vector<Event>& events);

/// A line of GNU parallel's job log.
struct JobLogLine {
  long seq = 0;
  std::string host;     // ":" for this host
  std::string runtime;  // seconds
  long exitval = 0;     // -1: killed for --timeout
  int signal = 0;
};
/// The complete lines of a job log, by sequence number; the header and lines cut short or
/// malformed are left out. A job retried keeps its last line.
std::vector<JobLogLine> parse_joblog(std::string_view text);

struct SummaryOptions {
  std::filesystem::path root;
  std::size_t events_per_job = 1;  // of the current run (run.tsv)
  std::string timeout;             // --timeout of the run, "" when none
  bool stopped = false;            // the run was stopped (a signal): its killed jobs did not run
  std::string version;             // the version recorded for an event the batch ends
  std::string fallback_header;     // the event summary's header when no event wrote one
};
struct Counts {
  std::size_t all = 0, ok = 0, failed = 0, not_run = 0, suspect = 0, bad = 0;
  bool have_quality = false;  // the event summaries have a quality column
};
/// Writes the records of events whose job ended them without one (killed for --timeout),
/// then DIR/summary.csv, failed.txt and not_run.txt, each replaced atomically. Throws
/// std::runtime_error when the books cannot be read or written.
Counts write_books(const SummaryOptions& opt);

/// The short class of a failure, for grouping failed.txt: timeout, host, signal, memory,
/// write, input, retrieval, usage or other; from the event's exit status and message.
std::string failure_class(int status, std::string_view message);

/// The message as failed.txt gives it: paths inside the batch directory relative to it, and
/// the event's input file by its file name, so that equal failures read alike.
std::string failure_message(std::string_view message,
                            const std::filesystem::path& root,
                            const std::string& input);

}  // namespace roedp::batch
