/*
 * Carries one event from its observations to its profile file and settles how the run ends.
 * run_event reads the ti file and hands the set to run_set, which picks one of four retrieval
 * paths from the method and the presence of VTEC maps, then writes the profile and fills the
 * caller's outcome. A stop travels as an exception through both of them to run_guarded, which
 * records it, finishes the Io and returns a RunEnd. RunEnd::exit_status folds the stop, the flush
 * failure and the work's own status into one number.
 */
#include "run/commands/run_control.hpp"

#include <new>

#include "common/fixed_width.hpp"
#include "obs/readTiData.hpp"

namespace roedp {

std::string EventOutcome::message(const std::string& ti_file) const {
  switch (outcome) {
    case Outcome::complete:
      return "";
    case Outcome::cannot_open:
      return "cannot open ti file " + ti_file + ": " + open_reason;
    case Outcome::correction_failed:
      // The correction's one way to fail; the summary has always given it as status 1.
      return "topside delay correction failed in iteration " +
             std::to_string(event.topside_iterations_run.value_or(0)) + " (status 1)";
  }
  return "";
}

void run_event(const std::string& ti_file,
               const RetrievalSettings& settings,
               Io& io,
               EventOutcome& o,
               Method method,
               bool refuse_cut_record) {
  // Clears what an earlier event left, which puts cannot_open back as the standing outcome; it has
  // to precede the read, which fills open_reason in this same object.
  o = EventOutcome{};
  const std::optional<TiData> sti = readTiData(ti_file, io, &o.open_reason, refuse_cut_record);
  if (!sti) return;
  run_set(*sti, settings, io, o, method);
}

void run_set(
    const TiData& sti, const RetrievalSettings& settings, Io& io, EventOutcome& o, Method method) {
  if (sti.count() > 0) o.first = sti.obs.front();
  if (method == Method::joint && settings.vtec_maps) {
    JointMapAided m = retrieve_joint_map_aided(sti, *settings.vtec_maps, io);
    o.map_aided = std::move(m.report);
    write_profile(m.delivered.ext, io);
    io.out_line(joint_result_line(m.delivered));
    o.event = joint_event_result(m.delivered);
    // Has to follow the assignment above, which replaces the whole event and would drop a report
    // set earlier.
    o.event.map_aided = o.map_aided;
    o.outcome = Outcome::complete;
    return;
  }
  if (method == Method::joint) {
    const JointEventResult joint = retrieve_joint(sti, io);
    write_profile(joint.ext, io);
    io.out_line(joint_result_line(joint));
    o.event = joint_event_result(joint);
    o.outcome = Outcome::complete;
    return;
  }
  RetrievalResult res;
  if (settings.vtec_maps) {
    ClassicMapAided m = retrieve_classic_map_aided(sti, settings, *settings.vtec_maps, io);
    res = std::move(m.delivered);
    o.map_aided = std::move(m.report);
  } else {
    InversionCache cache;
    res = retrieve(sti, settings, io, cache);
  }
  if (res.complete) write_profile(res.ext, io);
  o.event = classic_event_result(res);
  o.event.map_aided = o.map_aided;
  o.outcome = res.complete ? Outcome::complete : Outcome::correction_failed;
}

void write_profile(const ExtProfile& e, Io& io) {
  std::string content;
  // 43 is one level's line: 12 + 1 + 16 + 1 + 12 = 42 characters and the line end.
  content.reserve(static_cast<std::size_t>(e.next) * 43);
  Line line;
  for (std::size_t i = 0; i < static_cast<std::size_t>(e.next); ++i) {
    line.clear().F(12, 6, e.ext_alt[i]).X().E(16, 8, e.ext_ne[i]).X().E(12, 4, e.ext_sigma[i]);
    content.append(line.str());
    content.push_back('\n');
  }
  io.write_profile(content);
}

int RunEnd::exit_status(int status) const {
  if (stop) {
    // The flush failure's status goes before the stop's, and 0 turns into 1 so that a stopped run
    // cannot report success: a stop with status 0 and a good flush gives 1.
    const int s = flush_failure ? flush_failure->exit_status : stop->exit_status;
    return s == 0 ? 1 : s;
  }
  if (flush_failure) return flush_failure->exit_status;
  return status;
}

StopRun stop_of(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return StopRun{"ERROR: out of memory", 1};
  return StopRun{std::string("ERROR: ") + e.what(), 1};
}

RunEnd run_guarded(Io& io, const std::function<void()>& work) {
  RunEnd end;
  try {
    work();
  } catch (const StopRun& s) {
    end.stop = s;
  } catch (const std::exception& e) {
    end.stop = stop_of(e);
  }
  // A try of its own, so that a stop caught above cannot skip the flush and a flush failure cannot
  // replace that stop.
  try {
    io.finish();
  } catch (const StopRun& s) {
    end.flush_failure = s;
    io.err << s.stderr_line << '\n';
  } catch (const std::exception& e) {
    end.flush_failure = stop_of(e);
    io.err << end.flush_failure->stderr_line << '\n';
  }
  if (end.stop && !end.stop->stderr_line.empty()) io.err << end.stop->stderr_line << '\n';
  io.err.flush();
  return end;
}

}  // namespace roedp
