#include "run/commands/event_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/io.hpp"
#include "common/stop_run.hpp"
#include "obs/mission_file.hpp"
#include "roedp_version.hpp"
#include "run/commands/event.hpp"
#include "run/outputs/day_part.hpp"

namespace roedp {

namespace {

namespace fs = std::filesystem;

/// The per-event files of a batch directory.
constexpr const char* record_name = "batch_job.txt";
constexpr const char* stdout_name = "stdout.txt";
constexpr const char* stderr_name = "stderr.txt";

struct Event {
  fs::path dir;
  std::string input;
};

/// The lines of the list, or a message naming the line that is not OUTPUT_DIR<tab>INPUT.
bool read_list(const std::string& list, std::vector<Event>& events, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (list != "-") {
    file.open(list);
    if (!file) {
      error = list + ": cannot open: " + std::strerror(errno);
      return false;
    }
    in = &file;
  }
  std::string line;
  for (int n = 1; std::getline(*in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos || tab + 1 == line.size() ||
        line.find('\t', tab + 1) != std::string::npos) {
      error = list + ": line " + std::to_string(n) +
              ": expected an output directory, a tab and an input file";
      return false;
    }
    events.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (in->bad()) {
    error = list + ": cannot read";
    return false;
  }
  return true;
}

/// Descriptors 1 and 2 pointed at an event's files and back.
class Redirect {
 public:
  Redirect() : out_(::dup(1)), err_(::dup(2)) {}
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    restore();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  bool ok() const { return out_ >= 0 && err_ >= 0; }

  /// Standard output to out_path (or discarded), standard error to err_path; false with the
  /// reason when a file cannot be made.
  bool to(const fs::path* out_path, const fs::path& err_path, std::string& why) {
    const int o = out_path != nullptr ? open_new(*out_path) : ::open("/dev/null", O_WRONLY);
    if (o < 0) {
      why = (out_path != nullptr ? out_path->string() : "/dev/null") + ": " + std::strerror(errno);
      return false;
    }
    const int e = open_new(err_path);
    if (e < 0) {
      why = err_path.string() + ": " + std::strerror(errno);
      ::close(o);
      return false;
    }
    flush_all();
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    redirected_ = true;
    return true;
  }

  void restore() {
    if (!redirected_) return;
    flush_all();
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    redirected_ = false;
  }

 private:
  static int open_new(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  static void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  int out_, err_;
  bool redirected_ = false;
};

/// The exit status in an event's record, or nothing when it has none.
std::optional<int> recorded_status(const fs::path& dir) {
  std::ifstream in(dir / record_name);
  int status = 0;
  if (!in || !(in >> status)) return std::nullopt;
  return status;
}

/// The record: exit status, wall time (s), version and host, tab-separated. Written whole or
/// not at all (a new file renamed into place), so that the books never read a record cut
/// short by a kill or caught half-written. Returns the reason when it cannot be written.
std::optional<std::string> write_record(const fs::path& dir, int status, double wall_s) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  for (char* c = host; *c != '\0'; ++c)
    if (*c == '\t' || *c == '\n') *c = ' ';
  char line[512];
  const long ms = std::lround(wall_s * 1000);
  const int n = std::snprintf(line,
                              sizeof line,
                              "%d\t%ld.%03ld\t%s\t%s\n",
                              status,
                              ms / 1000,
                              ms % 1000,
                              roedp_version,
                              host);
  if (n <= 0 || n >= static_cast<int>(sizeof line)) return "record too long";
  try {
    replace_file_atomically(dir, record_name, std::string_view(line, static_cast<std::size_t>(n)));
  } catch (const StopRun& s) {
    return s.stderr_line;
  }
  return std::nullopt;
}

/// The outputs an event directory does not keep with Keep::products.
void drop_run_files(const fs::path& dir) {
  std::error_code ec;
  for (const std::string_view name :
       {run_files::profile, run_files::inversion_log, run_files::fit_log, run_files::joint_log})
    fs::remove(dir / name, ec);
}

}  // namespace

std::optional<WorkerArgs> worker_args(std::span<const std::string> args, std::string& error) {
  WorkerArgs w;
  bool worker = false, keep_given = false;
  std::string refused;  // an option or operand that does not go with a list
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (name == "--events-from" || name == "--keep") {
      std::string value;
      if (eq != std::string::npos)
        value = a.substr(eq + 1);
      else if (i + 1 < args.size())
        value = args[++i];
      if (value.empty()) {
        error = "option '" + name + "' needs a value";
        return std::nullopt;
      }
      if (name == "--events-from") {
        worker = true;
        w.list = value;
      } else if (value == "all" || value == "products") {
        keep_given = true;
        w.keep = value == "all" ? Keep::all : Keep::products;
      } else {
        error = "option '--keep' needs all or products, not '" + value + "'";
        return std::nullopt;
      }
      continue;
    }
    if (refused.empty() && (name == "--output-dir" || name == "--product" || name == "--summary" ||
                            a.size() < 2 || a[0] != '-' || a == "--"))
      refused = name;
    w.event_options.push_back(a);
    if ((name == "--method" || name == "--threads" || name == "--vtec-map") &&
        eq == std::string::npos && i + 1 < args.size())
      w.event_options.push_back(args[++i]);  // its value
  }
  if (!worker) {
    if (keep_given) error = "option '--keep' goes with --events-from only";
    return std::nullopt;
  }
  if (!refused.empty()) {
    error = refused[0] == '-' && refused != "--"
                ? "option '" + refused + "' does not go with --events-from: the list gives " +
                      "each event's directory"
                : "no input file goes with --events-from (the list gives them): '" + refused + "'";
    return std::nullopt;
  }
  return w;
}

int worker_main(const std::string& program, const WorkerArgs& w, std::ostream& err) {
  std::vector<Event> events;
  std::string error;
  if (!read_list(w.list, events, error)) {
    err << program << ": " << error << '\n';
    return 2;
  }
  Redirect redirect;
  if (!redirect.ok()) {
    err << program << ": cannot keep the standard output and error: " << std::strerror(errno)
        << '\n';
    return 1;
  }
  // Mission files are read in processes forked from a small one started now, not from this
  // worker, which grows with its events.
  start_mission_readers();
  bool failed = false;
  for (const Event& ev : events) {
    std::error_code ec;
    fs::create_directories(ev.dir, ec);
    if (ec) {
      err << program << ": cannot make " << ev.dir.string() << ": " << ec.message() << '\n';
      return 75;
    }
    if (const std::optional<int> st = recorded_status(ev.dir)) {
      failed = failed || *st != 0;  // finished before, in an earlier run of this list
      continue;
    }
    const fs::path out_path = ev.dir / stdout_name;
    if (!redirect.to(w.keep == Keep::all ? &out_path : nullptr, ev.dir / stderr_name, error)) {
      err << program << ": cannot write " << error << '\n';
      return 75;
    }
    std::vector<std::string> args = {program};
    args.insert(args.end(), w.event_options.begin(), w.event_options.end());
    args.insert(args.end(), {"--output-dir", ev.dir.string()});
    if (!ev.input.empty() && ev.input[0] == '-') args.emplace_back("--");
    args.push_back(ev.input);
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<DayPart> part;
    const int status = event_main(args, std::cout, std::cerr, &part);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout.flush();
    std::cerr.flush();
    // A stream that failed on this event's files does not carry the failure to the next.
    std::cout.clear();
    std::cerr.clear();
    redirect.restore();
    if (w.keep == Keep::products) drop_run_files(ev.dir);
    // The event's part of the day file, taken from its product as it was written (read back
    // when it could not be); the day file makes it when this one could not be kept.
    if (status == 0 && !(part && write_day_part(ev.dir, *part))) make_day_part(ev.dir);
    if (const std::optional<std::string> why = write_record(ev.dir, status, wall)) {
      err << program << ": " << *why << '\n';
      return 75;
    }
    failed = failed || status != 0;
  }
  return failed ? 1 : 0;
}

}  // namespace roedp
