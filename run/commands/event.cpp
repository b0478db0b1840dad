/*
 * Turns one command line into a retrieval, a NetCDF product and a CSV summary, and maps every way
 * of ending to an exit status. event_main first asks worker_args whether a list of events is
 * meant; a single event goes to event_run, which parses, checks the output paths against each
 * other and the input, creates and locks the directory, and only then retrieves. The steps after
 * parsing share one EventResult, one message and one ok flag: a failing step clears ok and leaves
 * its reason, and the code still goes on to the summary row, except when the lock is refused.
 */
#include "run/commands/event.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/io.hpp"
#include "common/stop_run.hpp"
#include "maps/ionex.hpp"
#include "obs/mission_file.hpp"
#include "obs/readTiData.hpp"
#include "roedp_version.hpp"
#include "run/classic/retrieval.hpp"
#include "run/commands/event_worker.hpp"
#include "run/commands/run_control.hpp"
#include "run/commands/run_outputs.hpp"
#include "run/joint/joint_event.hpp"
#include "run/outputs/product.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string ti_file;
  Method method = Method::classic;
  fs::path output_dir = ".";
  // Left unset unless given, because their defaults lie in output_dir, which a later argument may
  // still change; event_run fills them in once parsing is over.
  std::optional<fs::path> product, summary;
  bool side_file = false;
  int threads = 0;                     // side-file formatting threads; 0 = automatic
  std::vector<std::string> vtec_maps;  // IONEX files of the map-aided retrieval
};

enum class Parsed { run, help, version, error };

// The last path component of args[0], so /opt/bin/roedp-event reports itself as roedp-event. A
// missing or empty args[0], or one ending in a slash such as bin/ (its filename is empty), falls
// back to the fixed name.
std::string program_name(std::span<const std::string> args) {
  if (args.empty() || args[0].empty()) return "roedp-event";
  const std::string name = fs::path(args[0]).filename().string();
  return name.empty() ? "roedp-event" : name;
}

// The short form goes to err after a command-line error; usage puts the same lines at the head of
// the full help, so the two cannot drift apart.
void usage_line(std::ostream& os, const std::string& name) {
  os << "Usage: " << name << " [options] TI\n"
     << "       " << name << " [options] --events-from LIST [--keep all|products]\n";
}

void usage(std::ostream& os, const std::string& name) {
  usage_line(os, name);
  os << "Retrieves the electron density profile of one radio-occultation event from TI, as\n"
     << "roedp does, and writes it as a NetCDF product with quality flags and a one-row CSV\n"
     << "summary. TI is a ti file or a mission NetCDF file of TEC along the LEO-GPS link\n"
     << "(recognised by its content); epochs of the latter with a fill, missing or\n"
     << "not-a-number value are dropped and counted.\n"
     << "\n"
     << "Options:\n"
     << "  --output-dir DIR  directory of every file the run writes (default: the current\n"
     << "                    directory; created when missing)\n"
     << "  --product FILE    the NetCDF product (default: DIR/profile.nc); a relative FILE\n"
     << "                    is taken from the current directory\n"
     << "  --summary FILE    the CSV summary (default: DIR/summary.csv); relative as above\n"
     << "  --method M        retrieval method: classic (default: the retrieval of roedp) or\n"
     << "                    joint (exact path weights, topside and bias solved with the\n"
     << "                    profile, smoothing weighted by the noise; writes\n"
     << "                    joint_retrieval.log and no side file)\n"
     << "  --vtec-map FILE   the map-aided retrieval (either method) with the VTEC maps of\n"
     << "                    the IONEX file FILE (repeatable: the maps of several files are\n"
     << "                    merged in time); without a map the density is taken as\n"
     << "                    spherically symmetric\n"
     << "  --side-file       also write the ray-point side file ti4vtecs.tmp into DIR\n"
     << "  --threads N       with --side-file: threads that trace the rays and format the\n"
     << "                    side file (default 0: automatic, at most 4; a batch running one\n"
     << "                    event per core wants 1); without it the run uses one thread\n"
     << "  --events-from LIST  run many events in turn, one per line of LIST (\"-\": standard\n"
     << "                    input): OUTPUT_DIR, a tab, the input file. Each event's standard\n"
     << "                    output and error go to OUTPUT_DIR/stdout.txt and stderr.txt, and\n"
     << "                    OUTPUT_DIR/batch_job.txt records it (exit status, wall time in s,\n"
     << "                    version, host); an event that has its record is not run again. Exit\n"
     << "                    status 1 when an event failed, 75 when a directory or record\n"
     << "                    could not be written (the rest is then not run)\n"
     << "  --keep K          with --events-from: what each directory keeps, all (default) or\n"
     << "                    products (product, summary, stderr.txt and the record only)\n"
     << "  -h, --help        show this help and exit\n"
     << "  --version         show the version and exit\n"
     << "\n"
     << "Exit status: 0 complete run, 1 failure (the summary row says why), 2 usage error.\n";
}

// Works from left to right and stops at the first help, version or error: "--help --bogus" shows
// the help, "--bogus --help" is an error. What depends on the whole line (a missing input, options
// that exclude each other) is checked after the loop, so --help needs no input file. On
// Parsed::error the reason is in error and opt may be half filled.
Parsed parse(std::span<const std::string> args, Options& opt, std::string& error) {
  bool options_done = false;
  // Kept apart from ti_file because an empty argument counts as an operand too: an empty ti_file
  // does not mean that none was given.
  bool have_ti = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are operands, not options; after "--" everything is, which
    // lets an input name begin with a dash.
    if (options_done || a.size() < 2 || a[0] != '-') {
      if (have_ti) {
        error = "more than one ti file given: '" + opt.ti_file + "' and '" + a + "'";
        return Parsed::error;
      }
      opt.ti_file = a;
      have_ti = true;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h" || a == "--help") return Parsed::help;
    if (a == "--version") return Parsed::version;
    // Only the first '=' splits: "--product=a=b.nc" gives the name --product and the value a=b.nc.
    // Without one, eq is npos and substr yields the whole argument, with value left unset.
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = a.substr(eq + 1);
    if (name == "--side-file") {
      // Tests whether a value is present, not what it holds, so "--side-file=" is refused as well.
      if (value) {
        error = "option '--side-file' takes no value";
        return Parsed::error;
      }
      opt.side_file = true;
      continue;
    }
    // Names are checked before a value is fetched, so that an unknown option is reported as such
    // and does not swallow the argument after it. A new option with a value has to be added here
    // as well as below, and in worker_args, which must know that its value is a separate argument.
    if (name != "--output-dir" && name != "--product" && name != "--summary" &&
        name != "--threads" && name != "--method" && name != "--vtec-map") {
      error = "unknown option '" + a + "'";
      return Parsed::error;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = "option '" + name + "' needs a value";
        return Parsed::error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as an operand.
      value = args[++i];
    }
    if (value->empty()) {
      error = "option '" + name + "' needs a non-empty value";
      return Parsed::error;
    }
    if (name == "--method") {
      if (*value != "classic" && *value != "joint") {
        error = "option '--method' needs classic or joint, not '" + *value + "'";
        return Parsed::error;
      }
      opt.method = *value == "joint" ? Method::joint : Method::classic;
    }
    // Maps accumulate over repeated options, in command-line order; for the other options with a
    // value the last one given wins.
    if (name == "--vtec-map") opt.vtec_maps.push_back(*value);
    if (name == "--output-dir") opt.output_dir = *value;
    if (name == "--product") opt.product = *value;
    if (name == "--summary") opt.summary = *value;
    if (name == "--threads") {
      int t = -1;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), t);
      // The end check refuses trailing text: "4x" parses as 4 but stops before the x. A number too
      // large for int comes back as an error in ec, and from_chars accepts neither a leading space
      // nor a plus sign.
      if (ec != std::errc() || end != value->data() + value->size() || t < 0 || t > 64) {
        error = "option '--threads' needs a whole number from 0 to 64, not '" + *value + "'";
        return Parsed::error;
      }
      opt.threads = t;
    }
  }
  if (!have_ti) {
    error = "missing ti file";
    return Parsed::error;
  }
  // Tested here rather than in the loop because the two options may come in either order.
  if (opt.method == Method::joint && opt.side_file) {
    error = "option '--side-file' is for the classic method: the joint method writes no side file";
    return Parsed::error;
  }
  return Parsed::run;
}

/// A file the user names (or DIR/summary.csv): a plain file is replaced atomically, a device,
/// FIFO or link (/dev/stdout) written into. Standard output is complete first, for
/// /dev/stdout.
void write_beside(const fs::path& path, std::string_view content, std::ostream& out) {
  out.flush();
  write_named_file(path, content);
}

/// Every file the run writes: the fixed-name ones in DIR, the product and the summary.
std::vector<RunOutput> event_outputs(const Options& opt,
                                     const fs::path& product,
                                     const fs::path& summary) {
  // The same list serves the clash check and the removal of earlier outputs, so a file added to
  // the run must appear here to be covered by both.
  std::vector<RunOutput> v = {{"the product", product, true, true},
                              {"the summary", summary, true, true}};
  for (RunOutput& o : run_outputs(opt.output_dir, {opt.method, opt.side_file}))
    v.push_back(std::move(o));
  return v;
}

/// Runs f; a stop is reported on err (a quiet one has no line) and turned into false, the
/// reason the summary gives kept in message.
template <class F>
bool attempt(F&& f, std::ostream& err, std::string& message) {
  // The stop is only stored in the handlers and dealt with after them, so both kinds of exception
  // share one path. On success message is left untouched, which callers rely on to keep a text
  // they set before. An exception not derived from std::exception, other than StopRun, passes
  // through.
  std::optional<StopRun> stop;
  try {
    f();
  } catch (const StopRun& s) {
    stop = s;
  } catch (const std::exception& e) {
    stop = stop_of(e);
  }
  if (!stop) return true;
  message = stop->stderr_line.empty() ? "run stopped (see standard output)" : stop->stderr_line;
  if (!stop->stderr_line.empty()) err << stop->stderr_line << '\n';
  return false;
}

}  // namespace

namespace {

// Returns 0, 1 or 2 as event_main does. A command-line error returns before anything is created or
// removed and leaves no summary row.
int event_run(std::span<const std::string> args,
              std::ostream& out,
              std::ostream& err,
              std::optional<DayPart>* day_part) {
  const std::string name = program_name(args);
  Options opt;
  std::string error;
  switch (parse(args, opt, error)) {
    case Parsed::help:
      usage(out, name);
      return 0;
    case Parsed::version:
      out << name << ' ' << roedp_version << '\n';
      return 0;
    case Parsed::error:
      err << name << ": " << error << '\n';
      usage_line(err, name);
      err << "Try '" << name << " --help' for more information.\n";
      return 2;
    case Parsed::run:
      break;
  }
  // Only the defaults are placed under output_dir. With "--output-dir out" the product is
  // out/profile.nc; adding "--product p.nc" makes it p.nc in the current directory, not out/p.nc.
  const fs::path product = opt.product.value_or(opt.output_dir / "profile.nc");
  const fs::path summary = opt.summary.value_or(opt.output_dir / "summary.csv");
  const std::vector<RunOutput> outputs = event_outputs(opt, product, summary);
  // Must come before the directory is created and earlier outputs are removed: a clash found later
  // could already have cost the user the input file.
  if (const std::string clash = output_clash(outputs, opt.ti_file); !clash.empty()) {
    err << name << ": " << clash << '\n';
    usage_line(err, name);
    return 2;
  }

  EventMetadata info;
  info.ti_file = opt.ti_file;
  info.version = roedp_version;
  info.date_created = utc_now();
  // History is the date, the program name and the arguments joined by single spaces, without
  // quoting.
  info.history = info.date_created + " " + name;
  for (std::size_t i = 1; i < args.size(); ++i) info.history.append(" ").append(args[i]);

  // A failure of any step below ends the run; the summary row is written in every case.
  EventResult result;
  // Set already here because a directory that cannot be created skips the retrieval block, and the
  // summary row still has to name the method and input.
  result.method = opt.method;
  result.ti_file = opt.ti_file;
  bool ok = true;
  std::string message;
  std::string warning;  // of the retrieval; the message of a complete run
  std::error_code ec;
  // An existing directory is no error. A failure does not return: --summary may name a file
  // elsewhere, where the row can still be written.
  fs::create_directories(opt.output_dir, ec);
  if (ec) {
    ok = false;
    message = "cannot create output directory " + opt.output_dir.string() + ": " + ec.message();
    err << name << ": " << message << '\n';
  }
  // One run at a time in the directory: a second one is refused before it touches a file,
  // without a summary row (it would replace the other run's).
  std::optional<DirectoryLock> lock;
  // The lock lives until event_run returns, so it covers the writing of the product and the
  // summary too, not just the retrieval.
  if (ok) {
    std::string refused;
    if (!attempt([&] { lock.emplace(opt.output_dir); }, err, refused)) return 1;
  }
  if (ok) {
    Io io(out, err, opt.output_dir);
    RetrievalSettings settings;
    settings.inversion.write_side_file = opt.side_file;
    settings.inversion.threads = opt.threads;
    // These live outside the lambda so that what was reached before a stop is still there for the
    // failed run's product and summary.
    EventOutcome run;
    std::optional<maps::VtecMaps> vtec_maps;
    std::optional<int> dropped_epochs;  // of a mission file
    const RunEnd end = run_guarded(io, [&] {
      // Inside the guarded part, so that a failure to remove is handled as a stop of the run, and
      // after the lock, so that no other run's files are touched.
      remove_earlier_outputs(outputs, opt.ti_file);
      if (!opt.vtec_maps.empty()) {
        try {
          vtec_maps = maps::VtecMaps::read(opt.vtec_maps);
        } catch (const maps::MapError& e) {
          fail(std::string("ERROR: VTEC map: ") + e.what());
        }
        for (const std::string& note : vtec_maps->notes())
          err << name << ": note: " << note << '\n';
        // Points into vtec_maps of the enclosing block, which must therefore stay as it is until
        // the retrieval has ended.
        settings.vtec_maps = &*vtec_maps;
      }
      // A ti file is retrieved within its case and leaves the lambda; a NetCDF file breaks out to
      // the mission steps below. The two refusals between them rely on fail not returning.
      switch (input_kind(opt.ti_file)) {
        case InputKind::ti:
          run_event(opt.ti_file, settings, io, run, opt.method, true);
          return;
        case InputKind::empty:
          fail("ERROR: " + opt.ti_file + ": file is empty");
        case InputKind::unknown:
          fail("ERROR: " + opt.ti_file + ": neither a NetCDF file nor a ti file (binary content)");
        case InputKind::netcdf:
          break;
      }
      MissionEvent ev = read_mission_file(opt.ti_file);
      // Taken before the retrieval so that a failed one still reports its count. It stays unset
      // for a ti file, which keeps "not applicable" apart from zero dropped.
      dropped_epochs = ev.meta.dropped_epochs;
      if (ev.meta.dropped_epochs > 0) {
        err << name << ": " << opt.ti_file << ": dropped " << ev.meta.dropped_epochs << " of "
            << ev.meta.epochs << " epochs with a fill, missing or not-a-number value ("
            << ev.meta.dropped_note << ")\n";
      }
      // Moved ahead of run_set so that a retrieval that stops still has its mission metadata in
      // info. Nothing may read ev.meta after this; ev.records is a separate member and remains
      // usable.
      info.mission = std::move(ev.meta);
      run_set(select_observations(ev.records, opt.ti_file), settings, io, run, opt.method);
    });
    if (run.first) info.labels = event_labels(*run.first);
    // Takes the retrieval's values only from a run that ended well in all three respects. The
    // assignment replaces the whole result, which is why method, ti_file and the other fields are
    // set after it.
    if (run.outcome == Outcome::complete && !end.stop && !end.flush_failure) result = run.event;
    result.method = opt.method;
    result.ti_file = opt.ti_file;
    result.dropped_epochs = dropped_epochs;
    result.settings = settings;           // as the run was started, for a failed run's product too
    result.settings.vtec_maps = nullptr;  // they end with this block; the report describes them
    warning = run.event.message;          // the topside fallback (classic only)
    if (!warning.empty()) err << name << ": " << warning << '\n';
    // The first cause that applies gives the message: a stop, then a failed flush, then the
    // outcome of the retrieval. Only the last is printed on err here.
    if (end.stop) {
      ok = false;
      message = end.stop->stderr_line.empty() ? "run stopped (see standard output)"
                                              : end.stop->stderr_line;
    } else if (end.flush_failure) {
      ok = false;
      message = end.flush_failure->stderr_line;
    } else if (run.outcome != Outcome::complete) {
      ok = false;
      message = run.message(opt.ti_file);
      // The reader has said on err why the ti file cannot be opened.
      if (run.outcome != Outcome::cannot_open) err << name << ": " << message << '\n';
    }
    result.time = event_time(info);
    if (ok) {
      // A product that cannot be written is the failure itself: no second attempt.
      result.complete = true;
      result.message = warning;
      message = warning;
      // A failure replaces the warning in message with its own reason. Only this call passes
      // day_part, so a failed run's product never supplies a part of the day file.
      ok = attempt([&] { write_product(product, info, result, day_part); }, err, message);
      if (!ok) {
        // No profile without its product: a batch would take it for a complete run.
        std::string ignored;
        attempt([&] { remove_earlier_file(opt.output_dir / run_files::profile); }, err, ignored);
      }
    } else {
      result.complete = false;
      result.message = message;
      std::string ignored;
      // The reason goes to a throwaway string: the summary must name what ended the run, not that
      // its failed product could not be written either.
      attempt([&] { write_product(product, info, result); }, err, ignored);
    }
  }
  // A warning of a run that then failed follows the reason of the failure.
  if (!ok && !warning.empty()) message.append("; ").append(warning);
  // Set once more since ok may have changed while the product was written. With a warning W and a
  // failure F the row's message is "F; W"; a complete run has W alone.
  result.complete = ok;
  result.message = message;
  const int status = ok ? 0 : 1;
  std::string content = summary_header();
  content.append("\n").append(summary_row(result)).append("\n");
  std::string summary_message;
  // Header and row go out in one write. A summary that cannot be written makes even a complete run
  // return 1, since a batch depends on the row.
  if (!attempt([&] { write_beside(summary, content, out); }, err, summary_message)) return 1;
  err.flush();
  return status;
}

}  // namespace

int event_main(std::span<const std::string> args,
               std::ostream& out,
               std::ostream& err,
               std::optional<DayPart>* day_part) {
  try {
    std::string worker_error;
    // An empty result has two meanings, told apart by worker_error: empty text means no list was
    // asked for and the single event runs, otherwise it is a usage error. The worker calls
    // event_main again for each event, with --events-from taken out of the options it passes on,
    // and collects each day part itself; the day_part given here is not used in that mode.
    if (const std::optional<WorkerArgs> w = worker_args(args, worker_error))
      return worker_main(program_name(args), *w, err);
    if (!worker_error.empty()) {
      const std::string name = program_name(args);
      err << name << ": " << worker_error << '\n';
      usage_line(err, name);
      return 2;
    }
    return event_run(args, out, err, day_part);
  } catch (const std::exception& e) {
    // Outside the steps that are caught one by one: nothing more can be written.
    err << stop_of(e).stderr_line << '\n';
    return 1;
  }
}

}  // namespace roedp
