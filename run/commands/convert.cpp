/*
 * Converts one input file to ti text as a command. Arguments are checked first, and the first
 * error found ends with status 2 before any observation is read. The input's kind then selects the
 * reader, both readers fill the same list of records, and the text made from it is written in one
 * call. Failures in that second part arrive as StopRun and give status 1.
 */
#include "run/commands/convert.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/io.hpp"
#include "common/stop_run.hpp"
#include "obs/mission_file.hpp"
#include "obs/readTiData.hpp"
#include "obs/ti_text.hpp"
#include "roedp_version.hpp"

namespace roedp {

namespace {

namespace fs = std::filesystem;

// The fallback covers both an empty argument list and a first argument without a file name, such
// as one ending in a slash.
std::string program_name(std::span<const std::string> args) {
  const std::string name = args.empty() ? "" : fs::path(args[0]).filename().string();
  return name.empty() ? "roedp-convert" : name;
}

void usage(std::ostream& os, const std::string& name) {
  os << "Usage: " << name << " IN OUT.ti\n"
     << "Writes the observations of IN, a mission NetCDF file of TEC along the LEO-GPS link\n"
     << "or a ti file, as the ti file OUT.ti: one record per usable epoch, every real with\n"
     << "the digits that read back as the same number, so that roedp OUT.ti retrieves the\n"
     << "profile roedp-event IN does. Epochs with a fill, missing or not-a-number value are\n"
     << "dropped (said on standard error). OUT.ti must not be IN.\n"
     << "\n"
     << "  -h, --help  show this help and exit\n"
     << "  --version   show the version and exit\n"
     << "\n"
     << "Exit status: 0 written, 1 IN unreadable or OUT.ti not written, 2 usage error.\n";
}

/// True when a and b name the same file: the same inode, or the same resolved path.
bool same_file(const fs::path& a, const fs::path& b) {
  // Compares existing files, hard links included. When the output does not exist yet this yields
  // false, and the resolved paths decide; weakly_canonical accepts a path whose last parts are
  // missing.
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path ca = fs::weakly_canonical(a, ec);
  // Paths that cannot be resolved count as different files.
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

}  // namespace

int convert_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const std::string name = program_name(args);
  std::vector<std::string> files;
  bool options_done = false;
  std::string error;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      // Help and version act as soon as they are met, so they work without file names, but not
      // after an unknown option, which ends the loop.
      usage(out, name);
      return 0;
    } else if (!options_done && a == "--version") {
      out << name << ' ' << roedp_version << '\n';
      // A lone "-" is not an option but a file name, as is everything after "--".
      return 0;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      error = "unknown option '" + a + "'";
      break;
    } else {
      files.push_back(a);
    }
  }
  // Each check runs only while error is empty, so the first problem is the one reported, and
  // files[0] and files[1] are not touched unless there are exactly two names.
  if (error.empty() && files.size() != 2)
    error = files.size() < 2 ? "give an input file and an output file" : "too many file names";
  if (error.empty() && (files[0].empty() || files[1].empty())) error = "empty file name";
  // A path with a trailing slash, such as "dir/", has an empty file name.
  if (error.empty() && fs::path(files[1]).filename().empty())
    error = "the output '" + files[1] + "' names a directory, not a file";
  if (error.empty() && same_file(files[0], files[1]))
    error = "the output '" + files[1] + "' is the input file; give another output file";
  if (!error.empty()) {
    err << name << ": " << error << '\n'
        << "Usage: " << name << " IN OUT.ti\n"
        << "Try '" << name << " --help' for more information.\n";
    return 2;
  }
  const std::string& in = files[0];
  const fs::path target = files[1];

  try {
    std::vector<Observation> records;
    switch (input_kind(in)) {
      case InputKind::netcdf: {
        MissionEvent ev = read_mission_file(in);
        if (ev.meta.dropped_epochs > 0) {
          err << name << ": " << in << ": dropped " << ev.meta.dropped_epochs << " of "
              << ev.meta.epochs << " epochs with a fill, missing or not-a-number value ("
              << ev.meta.dropped_note << ")\n";
        }
        records = std::move(ev.records);
        break;
      }
      case InputKind::unknown:
        // There is no break here, so the case relies on fail not returning.
        fail("ERROR: " + in + ": neither a NetCDF file nor a ti file (binary content)");
      case InputKind::empty:
        fail("ERROR: " + in + ": file is empty");
      case InputKind::ti: {
        std::optional<std::vector<Observation>> r = read_ti_records(in, true);
        if (!r) fail("ERROR: cannot open " + in);
        records = std::move(*r);
        break;
      }
    }
    // The whole text is built before the output is opened, so an input that cannot be read leaves
    // an existing output as it was.
    std::string content;
    for (const Observation& r : records) content.append(ti_record_line(r));
    // A plain file is replaced atomically; a device, FIFO or own link is written into.
    out.flush();
    write_named_file(target, content);
  } catch (const StopRun& s) {
    // An exception without a message line of its own still gives one that names the program.
    err << (s.stderr_line.empty() ? name + ": failed" : s.stderr_line) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace roedp
