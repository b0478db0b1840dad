#pragma once

// Run control shared by roedp and roedp-event: the retrieval of one event from its ti file
// to its profile file, and the end of a run (every file flushed, a stop turned into its line).

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/io.hpp"
#include "common/stop_run.hpp"
#include "obs/Mod_Ti.hpp"
#include "run/classic/retrieval.hpp"
#include "run/joint/joint_event.hpp"
#include "run/mapaided/map_aided.hpp"
#include "run/verdict/event_result.hpp"

namespace roedp {

/// How the retrieval of one event ended when no stage stopped it.
enum class Outcome {
  complete,           // the profile file is written
  cannot_open,        // the ti file could not be opened (the reader has written its line)
  correction_failed,  // the topside delay correction failed (it has written its line)
};

struct EventOutcome {
  Outcome outcome = Outcome::cannot_open;
  std::optional<Observation> first;  // the first observation of the set, when there is one
  std::string open_reason;           // why the ti file could not be opened (strerror)
  /// The result of the method that ran, complete or with the topside correction failed.
  EventResult event;
  /// When the run had VTEC maps: the map-aided run's report (event holds the profile it
  /// delivered).
  std::optional<MapAidedReport> map_aided;
  /// Why the run failed, for a summary ("" when complete).
  std::string message(const std::string& ti_file) const;
};

/// The one retrieval entry: reads ti_file, retrieves the profile with settings (the classic
/// method) or with the joint method, and writes the profile file when complete; the joint
/// method also writes its result line on standard output. Stops the run (StopRun) where a
/// stage does; outcome is filled as the run goes, so that after a stop it still holds what was
/// known (the first observation). With refuse_cut_record a last record cut short by the end
/// of the file stops the run (roedp drops it).
void run_event(const std::string& ti_file,
               const RetrievalSettings& settings,
               Io& io,
               EventOutcome& outcome,
               Method method = Method::classic,
               bool refuse_cut_record = false);

/// The same from an observation set already read (from another source than a ti file).
void run_set(const TiData& sti,
             const RetrievalSettings& settings,
             Io& io,
             EventOutcome& outcome,
             Method method = Method::classic);

/// The profile file of an extrapolated profile, lowest level first (F12.6, 1X, E16.8, 1X,
/// E12.4 per level), written by Io::write_profile.
void write_profile(const ExtProfile& e, Io& io);

/// How a run's work ended: the stop that ended it, and a failure of the final flush.
struct RunEnd {
  std::optional<StopRun> stop;
  std::optional<StopRun> flush_failure;
  bool ok() const { return !stop && !flush_failure; }
  /// The exit status of a run whose work returned `status` (0, 2) when nothing failed.
  int exit_status(int status) const;
};

/// The stop that an exception other than StopRun ends a run with: "ERROR: out of memory"
/// for an allocation failure, else "ERROR: " and its what() (a thread that cannot start).
StopRun stop_of(const std::exception& e);

/// Runs work, then flushes every unit of io and standard output, after a stop too, so that
/// every line written before it is in its file. Then writes on io.err the flush failure's
/// line and the stop's line (a quiet stop has none). Any other exception of work (an
/// allocation failure) is a stop too (stop_of).
RunEnd run_guarded(Io& io, const std::function<void()>& work);

}  // namespace roedp
