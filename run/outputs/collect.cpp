/*
 * Collects the event products of one or more batches into a single NetCDF day file. collect_run
 * reads the command line, refuses an output that is also an input, and hands over to DayFile::run.
 * That reads the summaries, has missing parts made in child processes, and stops early when a
 * digest of the inputs matches the record beside the day file. Otherwise it selects the events,
 * sorts them by time and writes them in blocks, reading each part a second time. Signals only set
 * a flag, which check_stop turns into an exception between steps; collect_run maps exceptions to
 * exit statuses.
 */
#include "run/outputs/collect.hpp"

#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/csv.hpp"
#include "common/io.hpp"
#include "common/netcdf.hpp"
#include "roedp_version.hpp"
#include "run/outputs/day_chunks.hpp"
#include "run/outputs/day_part.hpp"
#include "run/outputs/product.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {

namespace {

namespace fs = std::filesystem;

// An error with a message ready for the user. collect_run adds that the day file is not replaced
// and returns 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- stops -----------------------------------------------------------------------------------
volatile std::sig_atomic_t stop_signal = 0;
// Storing a sig_atomic_t is one of the few things a signal handler may do. The work of stopping is
// left to check_stop and to the read loop in make_parts.
extern "C" void on_stop_signal(int sig) { stop_signal = sig; }

/// SIGINT and SIGTERM set stop_signal while the collector runs; the earlier handlers after.
class StopSignals {
 public:
  StopSignals() {
    // Cleared first, so that a signal taken during an earlier run in the same process does not
    // stop this one.
    stop_signal = 0;
    // The flags stay zero, so SA_RESTART is not set: a signal interrupts the blocking read in
    // make_parts with EINTR, and the parent can pass the stop on to its children.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &int_);
    sigaction(SIGTERM, &sa, &term_);
  }
  // A copy would put the earlier handlers back at its own end, while the collector still runs.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
  }

 private:
  struct sigaction int_ {
  }, term_{};
};

// Not derived from std::exception, so handlers for ordinary errors let a stop pass through to the
// one that knows the signal's exit status.
struct Stopped {
  int signal;
};
// Called between steps, where leaving by an exception is possible. A signal that arrives in the
// middle of a step takes effect at the next call.
void check_stop() {
  if (stop_signal != 0) throw Stopped{stop_signal};
}

// ---- NetCDF output -----------------------------------------------------------------------------
void nc_ok(int status, const fs::path& file, std::string_view what) {
  if (status == NC_NOERR) return;
  throw Failure(file.string() + ": " + std::string(what) + ": " + nc_strerror(status));
}

/// The day file being written, aborted unless closed.
class NcOut {
 public:
  // The path is captured by value, so the check used for later calls does not depend on the
  // caller's argument staying alive.
  explicit NcOut(const fs::path& path)
      : nc_(NcHandle::create_file(
            path, [path](const std::string& what, int status) { nc_ok(status, path, what); })) {}
  int id() const { return nc_.id(); }
  void ok(int status, std::string_view what) { nc_.check(status, std::string(what)); }
  void close() { nc_.close(); }
  int def_var(const std::string& name, nc_type type, std::vector<int> dims) {
    int v = -1;
    ok(nc_def_var(id(), name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &v),
       "variable " + name);
    return v;
  }
  // The length is given explicitly, so the value needs no terminating null and none is stored.
  void text(int var, const std::string& name, std::string_view value) {
    ok(nc_put_att_text(id(), var, name.c_str(), value.size(), value.data()), name);
  }
  // Text of either kind becomes a character attribute. Numbers are held as doubles and converted
  // by the library to the type the attribute had.
  void att(int var, const std::string& name, const DayValue& v) {
    if (v.type == NC_STRING || v.type == NC_CHAR)
      text(var, name, v.text);
    else
      ok(nc_put_att_double(id(), var, name.c_str(), v.type, v.numbers.size(), v.numbers.data()),
         name);
  }

 private:
  NcHandle nc_;
};

// ---- the fixed altitude grid -------------------------------------------------------------------
constexpr double grid_bottom_km = 80, grid_step_km = 2;
// (800 - 80) / 2 + 1 = 361 points, both ends included: index 0 is 80 km and index 360 is 80 + 720
// = 800 km.
constexpr std::size_t grid_size = 361;  // 80 to 800 km
double grid_km(std::size_t i) { return grid_bottom_km + grid_step_km * static_cast<double>(i); }

/// The event's density, sigma and model-level flag on the grid: linear in altitude between
/// the two neighbouring levels, NaN (or -1 for the flag) outside the levels or next to a
/// level without a value.
struct OnGrid {
  std::vector<double> ne, sigma;
  std::vector<signed char> model;
};
// The other level variables are read with the indices of altitude, so they must have as many
// values as it has. Without altitude, density or sigma the whole row stays unknown.
OnGrid on_grid(const DayPart& p) {
  OnGrid g{std::vector<double>(grid_size, std::nan("")),
           std::vector<double>(grid_size, std::nan("")),
           std::vector<signed char>(grid_size, -1)};
  const DayLevels* alt = p.level_var("altitude");
  const DayLevels* ne = p.level_var("electron_density");
  const DayLevels* sd = p.level_var("electron_density_sigma");
  const DayLevels* model = p.level_var("is_model_level");
  if (alt == nullptr || ne == nullptr || sd == nullptr) return g;
  // The levels by altitude (lowest first in a product; sorted all the same), without
  // repeated or unknown altitudes.
  std::vector<std::size_t> k;
  // Altitudes that are not finite are dropped before the sort, since a NaN would break the
  // ordering the comparison has to give.
  for (std::size_t i = 0; i < alt->values.size(); ++i)
    if (std::isfinite(alt->values[i])) k.push_back(i);
  // The stable sort keeps the product's order among equal altitudes, so the erase below retains
  // the first of them.
  std::stable_sort(k.begin(), k.end(), [&](std::size_t a, std::size_t b) {
    return alt->values[a] < alt->values[b];
  });
  k.erase(
      std::unique(k.begin(),
                  k.end(),
                  [&](std::size_t a, std::size_t b) { return alt->values[a] == alt->values[b]; }),
      k.end());
  if (k.empty()) return g;
  // Infinity stands for no model level: no grid altitude reaches it, and every covered point is
  // then flagged 0.
  double first_model = std::numeric_limits<double>::infinity();
  if (model != nullptr)
    for (std::size_t i : k)
      if (model->values[i] == 1) first_model = std::min(first_model, alt->values[i]);
  std::size_t j = 0;  // k[j] is the highest level at or below z
  // The grid rises with i, so j only ever moves up and one pass over the levels serves all grid
  // points.
  for (std::size_t i = 0; i < grid_size; ++i) {
    const double z = grid_km(i);
    // Besides leaving points outside the profile at NaN, this guarantees that a level above z
    // exists whenever z falls between levels, so k[j + 1] below is valid.
    if (z < alt->values[k.front()] || z > alt->values[k.back()]) continue;
    while (j + 1 < k.size() && alt->values[k[j + 1]] <= z) ++j;
    const std::size_t lo = k[j];
    // On a level its own value is taken as it is. Interpolating here would let a NaN in the next
    // level spoil it, and at the highest level there is no next one.
    if (alt->values[lo] == z) {
      g.ne[i] = ne->values[lo];
      g.sigma[i] = sd->values[lo];
    } else {
      const std::size_t hi = k[j + 1];
      // For levels at 99 and 103 km and z = 100, w is 0.25, and densities 4 and 8 give 5. A NaN in
      // either neighbour makes the result NaN.
      const double w = (z - alt->values[lo]) / (alt->values[hi] - alt->values[lo]);
      g.ne[i] = ne->values[lo] + w * (ne->values[hi] - ne->values[lo]);
      g.sigma[i] = sd->values[lo] + w * (sd->values[hi] - sd->values[lo]);
    }
    // The flag depends only on the altitude of the lowest model level. If that is at 401 km, the
    // point at 400 km is 0 even when interpolated towards it, and 402 km is 1.
    g.model[i] = z >= first_model ? 1 : 0;
  }
  return g;
}

// ---- the command --------------------------------------------------------------------------------
int quality_rank(std::string_view q) {
  if (q == "good") return 0;
  if (q == "suspect") return 1;
  if (q == "bad") return 2;
  return 3;  // no verdict
}

struct Options {
  fs::path dir, output;
  std::vector<fs::path> more_dirs;  // further batch directories (the tasks of a job array)
  std::optional<std::string> min_quality;
  int jobs = 0;  // processes that read products; 0: one per core
  bool progress = false, print_counts = false;
};

/// An event of the batch that is not in the day file, and why.
struct Omitted {
  std::string event;
  int exit_status = -1;  // -1: not run
  std::string reason;
};

/// A row of the summary of an event that succeeded.
struct Candidate {
  std::string name, quality;
  // Tells an empty verdict from no verdict at all: when false, gather looks for a quality in the
  // product instead.
  bool quality_known = false;
  std::size_t row = 0;
};

// Reads the whole file in binary, so line ends reach the CSV parser unchanged. Both failures carry
// the path, which read_summary relies on to avoid naming it twice.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path.string() + ": cannot open: " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw Failure(path.string() + ": cannot read");
  return s.str();
}

/// FNV-1a over what decides a day file: equal digests, the same day file.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  // The byte 0xff after each string marks its end, so that "ab", "c" and "a", "bc" give different
  // digests. UTF-8 text does not contain that byte.
  void add(std::string_view s) {
    for (const unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  }
  // Numbers go in as decimal text, which keeps the digest independent of byte order and integer
  // width.
  void add(std::uint64_t x) { add(std::to_string(x)); }
  std::string hex() const {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
  }
};

/// The record beside a day file of what it was made from, so that a run with the same
/// inputs keeps it: the digest, the exit status and counts, and the day file's identity.
struct Made {
  std::string digest;
  int status = 1;
  std::size_t in_file = 0, filtered = 0, unusable = 0;
  FileIdentity file;
};

/// The current part of each event directory (nullopt where there is none), read and parsed
/// by up to `threads` threads: the parts are most of what a day file reads.
std::vector<std::optional<DayPart>> current_day_parts(const std::vector<fs::path>& dirs,
                                                      int threads) {
  // The vector has its final size before any thread starts and each index is handed out once, so
  // the threads fill their own elements without a lock.
  std::vector<std::optional<DayPart>> parts(dirs.size());
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::exception_ptr failure;  // the first, rethrown here once every thread has ended
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < dirs.size();)
        parts[i] = current_day_part(dirs[i]);
    } catch (...) {
      // Moving the counter to the end makes the other threads finish after their current
      // directory. The lock protects the choice of the first failure.
      next = dirs.size();
      const std::lock_guard<std::mutex> lock(m);
      if (!failure) failure = std::current_exception();
    }
  };
  // One thread for every 16 directories, rounded up, and at most `threads`: 17 directories allow 2
  // threads and 128 allow 8. Small sets are read by the calling thread alone.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                                              (dirs.size() + 15) / 16);
  std::vector<std::thread> pool;
  try {
    // Starts at 1 because the calling thread does the work of one itself.
    for (std::size_t t = 1; t < n; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads (none could be started, or no room for one): the others and this one
    // read the rest.
  }
  work();
  // All threads must have ended before the failure is rethrown, since they use local variables of
  // this function by reference.
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return parts;
}

// A hidden file in the directory of the output: for day/profiles.nc it is day/.profiles.nc.inputs.
fs::path made_path(const fs::path& output) {
  std::string name = ".";
  name.append(output.filename().string()).append(".inputs");
  return output.parent_path() / name;
}

// The fields are read in the order write_made writes them. A missing, shortened or unreadable
// record gives nothing, and the day file is then written again.
std::optional<Made> read_made(const fs::path& output) {
  std::ifstream in(made_path(output));
  Made m;
  if (!(in >> m.digest >> m.status >> m.in_file >> m.filtered >> m.unusable >> m.file.size >>
        m.file.inode >> m.file.mtime_ns))
    return std::nullopt;
  return m;
}

void write_made(const fs::path& output, const Made& m) {
  const fs::path p = made_path(output);
  std::ostringstream line;
  line << m.digest << ' ' << m.status << ' ' << m.in_file << ' ' << m.filtered << ' ' << m.unusable
       << ' ' << m.file.size << ' ' << m.file.inode << ' ' << m.file.mtime_ns << '\n';
  try {
    FileBeside f(p);
    f.write(line.str());
    f.commit();
  } catch (const std::system_error&) {
    // a missing record only costs the next run a rewrite
  }
}

class Progress {
 public:
  Progress(std::ostream& err, bool on, std::size_t total) : err_(err), on_(on), total_(total) {}
  void step(std::size_t done) {
    // Kept even when no progress is shown, because DayFile::run derives the number of parts left
    // from it after a stop.
    done_ = done;
    if (!on_) return;
    err_ << "\rroedp-collect: " << done << " of " << total_ << " event parts made\033[K"
         << std::flush;
  }
  void end() {
    if (on_ && total_ > 0) err_ << '\n';
  }
  std::size_t done() const { return done_; }

 private:
  std::ostream& err_;
  bool on_;
  std::size_t total_, done_ = 0;
};

/// Makes the parts of the events in `todo` (directories) in child processes, so that a
/// product that takes its reader down (a library fault, memory) takes only a child with it;
/// an event whose child ended by a signal is tried alone, and reported in `crashed` when it
/// ends so again. A child reports each part made by a byte on a pipe.
void make_parts(const std::vector<fs::path>& todo,
                int jobs,
                Progress& progress,
                std::map<fs::path, std::string>& crashed) {
  // Starts one child per slice, counts the parts they report, and waits for all of them. Returns
  // the indices of slices whose child did not exit with 0, and for each the signal that ended it,
  // or 0 when it exited with another status.
  auto run = [&](const std::vector<std::vector<fs::path>>& slices) {
    int fds[2];
    if (::pipe(fds) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::map<pid_t, std::size_t> children;
    for (std::size_t s = 0; s < slices.size(); ++s) {
      // The collector starts its own threads only later, to read parts and write the file. Here a
      // fork therefore copies no lock held by one of them.
      const pid_t pid = ::fork();
      if (pid < 0) {
        // The children already started would otherwise go on writing parts after the collector has
        // given up.
        for (const auto& [c, _] : children) ::kill(c, SIGTERM);
        throw Failure(std::string("cannot start a process: ") + std::strerror(errno));
      }
      if (pid == 0) {
        ::close(fds[0]);
        // The child inherits the collector's handlers, which only set a flag that its loop does
        // not look at. With the default actions SIGTERM from the parent ends it at once.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
#if !defined(__SANITIZE_ADDRESS__)
        // Memory of a reader: bounded, so that a product claiming more ends the child only.
        struct rlimit lim {};
        // 4 GiB of address space per child. AddressSanitizer reserves far more than that for
        // itself, so the limit is left out of such a build.
        lim.rlim_cur = lim.rlim_max = rlim_t{4} << 30;
        ::setrlimit(RLIMIT_AS, &lim);
#endif
        for (const fs::path& d : slices[s]) {
          make_day_part(d);
          const char one = 1;
          // One byte stands for one part, so the parent can simply count bytes, however the
          // reports of several children arrive together.
          if (::write(fds[1], &one, 1) != 1) break;
        }
        ::_exit(0);
      }
      children[pid] = s;
    }
    ::close(fds[1]);
    // Continues from the parts already counted, so the second run over single events adds to the
    // first one's progress.
    std::size_t done = progress.done();
    char buf[256];
    for (;;) {
      // The read returns 0 only when every copy of the write end is closed. The parent closes its
      // own before the loop, so this end means that all children have finished or died.
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        progress.step(done);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
      // An interrupted read comes here too. The loop then goes on until the pipe closes, so the
      // children are still waited for and none is left behind.
      if (stop_signal != 0)
        for (const auto& [c, _] : children) ::kill(c, SIGTERM);
    }
    ::close(fds[0]);
    std::vector<std::size_t> died;
    std::map<std::size_t, int> signals;
    for (const auto& [pid, s] : children) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      // An exit status other than 0 counts as a death just like a signal, and both lead to a
      // second try.
      if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
        died.push_back(s);
        signals[s] = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      }
    }
    return std::make_pair(died, signals);
  };
  // At least one slice, and never more slices than events, so that no child is started without
  // work.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)),
                                              std::max<std::size_t>(todo.size(), 1));
  std::vector<std::vector<fs::path>> slices(n);
  // Deals the events out in turn: with five events and two jobs one child gets 0, 2 and 4 and the
  // other 1 and 3. Neighbours in the summary, often alike in cost, are spread.
  for (std::size_t i = 0; i < todo.size(); ++i) slices[i % n].push_back(todo[i]);
  const auto [died, signals] = run(slices);
  // Must come before the deaths are looked at: children ended by a passed-on SIGTERM would
  // otherwise be taken for products that crash their reader.
  check_stop();
  // The events of a child that died without their part: one child each.
  std::vector<std::vector<fs::path>> alone;
  // A dead child leaves good parts behind for the events before the fatal one and none for those
  // after it. Only events without a current part are tried again.
  for (std::size_t s : died)
    for (const fs::path& d : slices[s])
      if (!current_day_part(d)) alone.push_back({d});
  if (alone.empty()) return;
  const auto [died2, signals2] = run(alone);
  check_stop();
  for (std::size_t s : died2) {
    // In the second run each slice holds one event, so the slice index is also the index in alone,
    // and the death can be blamed on that event.
    const int sig = signals2.at(s);
    crashed[alone[s][0]] =
        sig != 0 ? "reading the product ended its reader by signal " + std::to_string(sig) +
                       (sig == SIGKILL || sig == SIGSEGV ? " (a library fault or memory)" : "")
                 : "reading the product failed";
  }
}

/// The day file's variables, in the order they are defined.
struct Layout {
  struct Var {
    std::string name;    // in the day file
    std::string source;  // in the part
    nc_type type = NC_DOUBLE;
    enum Kind { scalar, level, attribute } kind = scalar;
    bool fill = true;                 // has a _FillValue
    const char* long_name = nullptr;  // of an attribute's variable
  };
  // The index in this list is the key of ids_, text_columns_ and number_columns_, so its order
  // must not change once define has run.
  std::vector<Var> vars;
  std::vector<DayEntry> settings;
};

// Holds the state of a single run: read_summary fills the candidates, gather the selected events
// and the layout, and define the variable ids that put_block and put_columns use. The options are
// held by reference and must outlive the object.
class DayFile {
 public:
  DayFile(const Options& opt, std::string history, std::ostream& out, std::ostream& err)
      : opt_(opt), history_(std::move(history)), out_(out), err_(err) {}

  int run() {
    read_summary();
    // Parts of events that have none, or one of another product, are made first.
    std::vector<fs::path> todo;
    for (const Candidate& c : candidates_) {
      const fs::path d = event_dir(c.name);
      const std::optional<FileIdentity> product = identity_of(d / "profile.nc");
      if (!product) continue;  // said when the parts are read
      if (!day_part_is_current(d)) todo.push_back(d);
    }
    Progress progress(err_, opt_.progress, todo.size());
    std::map<fs::path, std::string> crashed;
    try {
      if (!todo.empty()) {
        progress.step(0);
        make_parts(todo, opt_.jobs, progress, crashed);
      }
    } catch (...) {
      progress.end();
      // Set for failures as well as stops. The second run may count on from here, as progress
      // holds the parts reported by all children so far.
      left_ = todo.size() - progress.done();
      throw;
    }
    progress.end();
    check_stop();

    // Taken only after the parts are made, because it includes their sizes and times. An earlier
    // digest would not match that of the next run.
    const std::string digest = inputs_digest(crashed);
    if (const std::optional<Made> m = read_made(opt_.output)) {
      const std::optional<FileIdentity> now = identity_of(opt_.output);
      // The day file must also be the very file that the record describes. One that was replaced
      // or changed since then is written again even when the inputs are the same.
      if (m->digest == digest && now && *now == m->file) {
        err_ << "roedp-collect: " << opt_.output.string() << " is up to date (" << m->in_file
             << " events)\n";
        print_counts(m->in_file, m->filtered, m->unusable);
        // Returns the status of the run that wrote the file, so a day file with gaps keeps giving
        // 1 instead of looking complete on the second call.
        return m->status;
      }
    }
    gather(crashed);
    check_stop();
    sort_events();
    write();
    // Evaluated after write, since put_block can still add to left_out_ when a product changes in
    // the meantime.
    Made m{digest, complete() ? 0 : 1, parts_.size(), filtered_, unusable_, {}};
    // The identity is read once the new file is in its place, so it matches what the next run
    // finds there.
    if (const std::optional<FileIdentity> id = identity_of(opt_.output)) {
      m.file = *id;
      write_made(opt_.output, m);
    }
    report();
    print_counts(parts_.size(), filtered_, unusable_);
    return m.status;
  }

  /// Parts still to make when a stop came.
  std::size_t left() const { return left_; }

 private:
  // Each event belongs to the batch whose summary named it, so the directory depends on the name
  // and not only on the first DIR.
  fs::path event_dir(const std::string& name) const {
    const auto it = batch_of_.find(name);
    return (it != batch_of_.end() ? it->second : opt_.dir) / "events" / name;
  }

  // The summaries of every batch directory, their rows one after another.
  void read_summary() {
    read_summary(opt_.dir);
    for (const fs::path& dir : opt_.more_dirs) read_summary(dir);
  }

  void read_summary(const fs::path& dir) {
    const fs::path summary = dir / "summary.csv";
    // The rows of all summaries share one list. This index is the header of the present one, and
    // its events start right after it.
    const std::size_t first = rows_.size();
    try {
      auto rows = parse_csv(read_file(summary));
      rows_.insert(
          rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    } catch (const std::runtime_error& e) {
      // The test asks whether the message already begins with the path, as those from read_file
      // do. Messages of the CSV parser get the path put in front.
      throw Failure(std::string(e.what()).rfind(summary.string(), 0) == 0
                        ? e.what()
                        : summary.string() + ": " + e.what());
    }
    if (rows_.size() == first) throw Failure(summary.string() + ": no header line");
    const std::vector<std::string> head = rows_[first];
    auto column = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < head.size(); ++i)
        if (head[i] == name) return i;
      return std::nullopt;
    };
    const auto c_event = column("event"), c_status = column("exit_status");
    const auto c_message = column("message"), c_quality = column("quality");
    if (!c_event || !c_status)
      throw Failure(summary.string() + ": no column 'event' and 'exit_status' in the header");
    have_quality_column_ = have_quality_column_ || c_quality.has_value();
    for (std::size_t r = first + 1; r < rows_.size(); ++r) {
      const std::vector<std::string>& row = rows_[r];
      auto field = [&](const std::optional<std::size_t>& c) {
        // A row shorter than the header, or a column the header lacks, gives an empty string
        // instead of an access past the end.
        return c && *c < row.size() ? row[*c] : std::string();
      };
      const std::string name = field(c_event), status = field(c_status);
      // The name becomes a directory below events, so anything that could lead elsewhere is
      // refused. The row in the message counts the header as 1: with first = 10, r = 11 is row 2.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw Failure(summary.string() + ": row " + std::to_string(r - first + 1) +
                      ": not an event name: '" + name + "'");
      // An event may occur once over all batches, also within one summary. Otherwise two rows
      // would share a name and event_dir could find only one of their directories.
      if (const auto [it, fresh] = batch_of_.emplace(name, dir); !fresh)
        throw Failure(summary.string() + ": event " + name + " is also in " +
                      (it->second / "summary.csv").string());
      // Compared as text, so an empty status is not a success. Such an event goes to the group
      // omitted with -1, and so does one whose status is not a number.
      if (status != "0") {
        int st = -1;
        try {
          st = status.empty() ? -1 : std::stoi(status);
        } catch (const std::exception&) {
        }
        omitted_.push_back({name, st, field(c_message)});
        continue;
      }
      candidates_.push_back({name, field(c_quality), have_quality_column_, r});
    }
  }

  std::string inputs_digest(const std::map<fs::path, std::string>& crashed) const {
    Digest d;
    // Changing this text makes every existing record differ. It has to change with the layout
    // written here, or day files of the old layout would be kept as up to date.
    d.add("day file layout 2");
    d.add(roedp_version);
    d.add(opt_.min_quality.value_or(""));
    // The absolute directories are part of the digest because the day file states them in its
    // attribute batch_directory.
    d.add(fs::absolute(opt_.dir).lexically_normal().string());
    for (const fs::path& dir : opt_.more_dirs) d.add(fs::absolute(dir).lexically_normal().string());
    for (const std::vector<std::string>& row : rows_) {
      // The number of fields comes first, so that the same fields divided differently into rows
      // give another digest.
      d.add(row.size());
      for (const std::string& f : row) d.add(f);
    }
    for (const Candidate& c : candidates_) {
      const fs::path dir = event_dir(c.name);
      const std::optional<FileIdentity> part = identity_of(dir / std::string(day_part_name));
      const std::optional<FileIdentity> product = identity_of(dir / "profile.nc");
      // A missing file counts as 0, so its later appearance changes the digest. The part's size
      // and time stand in for its content, which is not read here.
      d.add(part ? part->mtime_ns : 0);
      d.add(part ? part->size : 0);
      d.add(product ? product->mtime_ns : 0);
      d.add(crashed.count(dir));
    }
    return d.hex();
  }

  // Decides for each candidate whether it is unusable, filtered out or kept, in the order of the
  // summaries. The kept ones also shape the layout through note, so this has to finish before
  // define.
  void gather(const std::map<fs::path, std::string>& crashed) {
    plan_base();
    bool any_verdict = have_quality_column_;
    constexpr std::size_t window = 128;  // parts read at once
    std::vector<std::optional<DayPart>> read;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // At the start of each window the next 128 parts are read together, and read[i % window] is
      // then the part of candidate i. No more than one window of full parts is held.
      if (i % window == 0) {
        std::vector<fs::path> dirs;
        for (std::size_t j = i; j < std::min(i + window, candidates_.size()); ++j)
          dirs.push_back(event_dir(candidates_[j].name));
        read = current_day_parts(dirs, opt_.jobs);
      }
      const Candidate& c = candidates_[i];
      const fs::path dir = event_dir(c.name);
      std::string why;
      std::optional<DayPart> part;
      // Checked first: a product that ended its reader twice must not be read here, where the same
      // fault would take down the collector itself.
      if (const auto it = crashed.find(dir); it != crashed.end()) {
        why = it->second;
      } else if (!identity_of(dir / "profile.nc")) {
        why = "no product: " + (dir / "profile.nc").string() + ": " + std::strerror(errno);
      } else {
        part = std::move(read[i % window]);
        if (!part) part = read_day_part(dir / "profile.nc");  // the part could not be kept
        why = part->unusable;
      }
      if (!why.empty()) {
        err_ << "roedp-collect: event " << c.name << ": " << why << '\n';
        // The event itself succeeded, so its exit status stays 0 and the reason tells what was
        // wrong with its product.
        omitted_.push_back({c.name, 0, why});
        ++unusable_;
        continue;
      }
      std::string verdict = c.quality;
      bool known = c.quality_known;
      // The verdict of the summary goes first. The one in the product is used only when the
      // summary gave none that counts as known.
      if (!known) {
        if (const DayEntry* q = part->value("quality"); q != nullptr && !q->value.text.empty()) {
          verdict = q->value.text;
          known = any_verdict = true;
        }
      }
      // An event without any known verdict passes the filter. With "suspect" as the limit, rank 2
      // and above is removed and ranks 0 and 1 stay.
      if (opt_.min_quality && known && quality_rank(verdict) > quality_rank(*opt_.min_quality)) {
        omitted_.push_back({c.name,
                            0,
                            "quality " + (verdict.empty() ? std::string("unknown") : verdict) +
                                " (day file keeps " + *opt_.min_quality + " and better)"});
        ++filtered_;
        continue;
      }
      for (const std::string& l : part->left_out) left_out_.push_back(c.name + ": " + l);
      note(*part, c.name);
      // Only its time is kept: the part is read again when its block of events is written,
      // so that memory does not grow with the day.
      DayPart slim;
      // The product's identity is kept with the time, so that put_block can tell whether the
      // product is still the one examined here.
      slim.product = part->product;
      if (const DayEntry* t = part->value("time")) slim.values.push_back(*t);
      // names_, dirs_ and parts_ run in parallel: the same index is the same event, and
      // sort_events has to reorder all three together.
      names_.push_back(c.name);
      dirs_.push_back(dir);
      parts_.push_back(std::move(slim));
    }
    if (opt_.min_quality && !any_verdict && !parts_.empty())
      err_ << "roedp-collect: no quality verdict in the summary nor in the products: "
           << "--min-quality " << *opt_.min_quality << " keeps every event\n";
  }

  /// Events by time, those without one last; the same time by name.
  void sort_events() {
    // Sorts indices instead of the events, so that one order can be applied to the three parallel
    // lists.
    std::vector<std::size_t> order(parts_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double ta = parts_[a].time(), tb = parts_[b].time();
      // When exactly one time is unknown, the event that has a time comes first. This also keeps
      // NaN out of the comparison below, which it would make inconsistent.
      if (std::isnan(ta) != std::isnan(tb)) return std::isnan(tb);
      if (!std::isnan(ta) && ta != tb) return ta < tb;
      return names_[a] < names_[b];
    });
    std::vector<DayPart> parts;
    std::vector<std::string> names;
    std::vector<fs::path> dirs;
    for (std::size_t i : order) {
      parts.push_back(std::move(parts_[i]));
      names.push_back(std::move(names_[i]));
      dirs.push_back(std::move(dirs_[i]));
    }
    parts_ = std::move(parts);
    names_ = std::move(names);
    dirs_ = std::move(dirs);
  }

  // The first variable to claim a name keeps it, and later ones of that name are dropped without a
  // message.
  void add_var(Layout::Var v) {
    if (taken_.insert(v.name).second) layout_.vars.push_back(std::move(v));
  }

  /// The variables every day file has.
  void plan_base() {
    // These are the names define creates on its own. Reserving them here keeps a product's value
    // of the same name from being defined twice, which the library would refuse.
    taken_ = {"event_name",
              "altitude",
              "electron_density",
              "electron_density_sigma",
              "is_model_level",
              "n_levels"};
    for (const DayVar& v : day_product_vars()) {
      const bool level = v.per_level;
      // Always there in a product the day file takes: no fill, so integers stay integers.
      const bool fill = level || !v.required || v.type == NC_DOUBLE;
      // Level variables get a prefix because the plain names belong to the grid: the product's
      // altitude becomes level_altitude beside the grid's altitude.
      add_var({level ? "level_" + std::string(v.name) : v.name,
               v.name,
               v.type,
               level ? Layout::Var::level : Layout::Var::scalar,
               fill,
               nullptr});
    }
    for (const DayEventAtt& a : day_event_atts()) {
      const std::string_view n = a.var;
      // For these four no fill value is declared, as with the required scalars above that are not
      // doubles.
      const bool always = n == "prn" || n == "label_1" || n == "label_2" || n == "label_5";
      add_var({a.var, a.var, a.type, Layout::Var::attribute, !always, a.long_name});
    }
  }

  /// What an event's part adds: values some products have besides (their first type, at
  /// most so many in the day file), the method's settings, the variables' attributes.
  void note(const DayPart& p, const std::string& event) {
    // One limit for values and level variables together, counted over all events. It bounds the
    // number of variables when products carry many values of their own.
    constexpr std::size_t max_extra = 64;
    for (const DayEntry& v : p.values) {
      if (taken_.count(v.name) > 0 || known_source(v.name)) continue;
      if (extra_ >= max_extra) {
        left_out_.push_back(event + ": value " + v.name + ": more than the day file takes");
        continue;
      }
      ++extra_;
      // Every number becomes a double, so a later event may have the value in another numeric
      // type. Whether it is text or a number is settled by the first event that has it.
      add_var({v.name,
               v.name,
               v.value.type == NC_STRING ? NC_STRING : NC_DOUBLE,
               Layout::Var::scalar,
               true,
               nullptr});
    }
    for (const DayLevels& l : p.levels) {
      const std::string name = "level_" + l.name;
      if (taken_.count(name) > 0) continue;
      if (extra_ >= max_extra) {
        left_out_.push_back(event + ": variable " + l.name + ": more than the day file takes");
        continue;
      }
      ++extra_;
      add_var({name, l.name, NC_DOUBLE, Layout::Var::level, true, nullptr});
    }
    for (const DayEntry& e : p.settings) {
      // The first event in the order of the summaries sets the value. Another value later on only
      // adds the name to the warning that report prints.
      if (const auto [it, fresh] = setting_at_.emplace(e.name, layout_.settings.size()); fresh) {
        layout_.settings.push_back(e);
      } else if (!(layout_.settings[it->second].value == e.value)) {
        settings_differ_.insert(e.name);
      }
    }
    // The attributes of variables that no earlier event had.
    std::map<std::string, std::vector<DayEntry>> atts;
    const std::string* of = nullptr;  // a part lists a variable's attributes together
    bool fresh = false;
    // The lookup is made once where the variable name changes, which relies on the attributes of a
    // variable standing together. New lists are gathered in atts and added after the loop.
    for (const DayEntry& a : p.var_atts) {
      if (of == nullptr || a.var != *of) {
        of = &a.var;
        fresh = first_atts_.find(a.var) == first_atts_.end();
      }
      if (fresh) atts[a.var].push_back(a);
    }
    for (auto& [var, list] : atts) first_atts_.emplace(var, std::move(list));
  }

  // The names that plan_base already takes from the two tables, built on first use. note checks
  // them so that such a value is not added again as an extra one.
  static bool known_source(const std::string& name) {
    static const std::unordered_set<std::string> known = [] {
      std::unordered_set<std::string> s;
      for (const DayVar& v : day_product_vars()) s.insert(v.name);
      for (const DayEventAtt& a : day_event_atts()) s.insert(a.var);
      return s;
    }();
    return known.count(name) > 0;
  }

  /// The attributes of a day variable: those of the first event's product that has them.
  std::vector<const DayEntry*> source_atts(const std::string& var) const {
    // The pointers lead into first_atts_, so they hold only as long as that map is not changed,
    // which is the case throughout define.
    std::vector<const DayEntry*> atts;
    if (const auto it = first_atts_.find(var); it != first_atts_.end())
      for (const DayEntry& a : it->second) atts.push_back(&a);
    return atts;
  }

  // Creates every dimension, variable and attribute before any data is written, and stores the ids
  // in members. The layout must be complete and the events counted by then, since the length of
  // event is fixed here.
  void define(NcOut& f) {
    const std::size_t n = parts_.size();
    int d_event = -1, d_level = -1, d_alt = -1;
    // The library reads a length of 0 as an unlimited dimension, so a day without events still
    // gets a valid, empty dimension.
    f.ok(nc_def_dim(f.id(), "event", n, &d_event), "dimension event");
    f.ok(nc_def_dim(f.id(), "level", day_max_levels, &d_level), "dimension level");
    f.ok(nc_def_dim(f.id(), "altitude", grid_size, &d_alt), "dimension altitude");
    // A day with fewer events than a block gets chunks of just its size: 10 events give 10 rows,
    // and 200 give 64.
    chunk_rows_ = std::min<std::size_t>(n, block);
    auto chunked = [&](int id, std::size_t width) {
      // Without events the chunk would have no rows, which the library does not accept. The
      // variable then keeps the default storage.
      if (n == 0) return;
      // The chunk's size also sets its cache at 8 bytes a value, the widest type used: 64 rows of
      // 361 grid points need 184832 bytes.
      const std::size_t chunk[2] = {chunk_rows_, width};
      f.ok(nc_def_var_chunking(f.id(), id, NC_CHUNKED, chunk), "chunks");
      f.ok(nc_def_var_deflate(f.id(), id, 1, 1, 1), "compression");
      // Blocks of events are written a chunk at a time: a cache of one chunk is enough (the
      // library's default holds several megabytes per variable).
      f.ok(nc_set_var_chunk_cache(f.id(), id, chunk[0] * chunk[1] * 8, 1, 1.0f), "chunk cache");
    };
    const std::string coords = "time latitude longitude event_name";
    v_name_ = f.def_var("event_name", NC_STRING, {d_event});
    f.text(v_name_,
           "long_name",
           "name of the event in the batch: its directory events/NAME and its row of summary.csv");
    v_alt_ = f.def_var("altitude", NC_DOUBLE, {d_alt});
    f.text(v_alt_, "long_name", "altitude of the grid: above the 6370 km sphere, as the levels");
    f.text(v_alt_, "units", "km");
    f.text(v_alt_, "axis", "Z");
    f.text(v_alt_, "positive", "up");
    const double fill = -999.0;
    for (const char* name : {"electron_density", "electron_density_sigma"}) {
      const int id = f.def_var(name, NC_DOUBLE, {d_event, d_alt});
      chunked(id, grid_size);
      f.ok(nc_put_att_double(f.id(), id, "_FillValue", NC_DOUBLE, 1, &fill), name);
      // ancillary_variables names other variables of the product, which may be called something
      // else here, so it is not copied.
      for (const DayEntry* a : source_atts(name))
        if (a->name != "ancillary_variables") f.att(id, a->name, a->value);
      f.text(id, "coordinates", coords);
      f.text(id,
             "comment",
             "on the altitude grid: linear in altitude between the two neighbouring levels of "
             "the event's profile (retrieved and model levels); fill below its lowest and above "
             "its highest level. The levels themselves are level_" +
                 std::string(name));
      (std::string_view(name) == "electron_density" ? v_ne_ : v_sigma_) = id;
    }
    v_model_ = f.def_var("is_model_level", NC_BYTE, {d_event, d_alt});
    chunked(v_model_, grid_size);
    const signed char bfill = -1, flags[2] = {0, 1};
    f.ok(nc_put_att_schar(f.id(), v_model_, "_FillValue", NC_BYTE, 1, &bfill), "is_model_level");
    f.ok(nc_put_att_schar(f.id(), v_model_, "flag_values", NC_BYTE, 2, flags), "is_model_level");
    f.text(v_model_, "flag_meanings", "retrieved modelled");
    f.text(v_model_, "long_name", "1 at and above the event's first topside-model level");
    f.text(v_model_, "coordinates", coords);
    v_nlev_ = f.def_var("n_levels", NC_INT, {d_event});
    f.text(v_nlev_, "long_name", "levels of the event's profile: the first n_levels of level_*");
    // ids_ grows in step with layout_.vars, so ids_[k] is the id of vars[k] when the data is
    // written.
    for (const Layout::Var& v : layout_.vars) {
      std::vector<int> dims = {d_event};
      if (v.kind == Layout::Var::level) dims.push_back(d_level);
      const int id = f.def_var(v.name, v.type, dims);
      ids_.push_back(id);
      if (v.kind == Layout::Var::level) chunked(id, day_max_levels);
      // Text variables get no fill attribute; put_block writes an empty string for an event
      // without the value.
      if (v.fill && v.type != NC_STRING) {
        const double x = output_fill(v.type);
        f.ok(nc_put_att_double(f.id(), id, "_FillValue", v.type, 1, &x), v.name);
      }
      if (v.long_name != nullptr) f.text(id, "long_name", v.long_name);
      // For such a value the attributes found in the products are not used at all, so its
      // description cannot depend on which event came first.
      if (const std::optional<ReportedValue> row = reported_row(v.source)) {
        // A reported value: described by its row, the same in every day file.
        if (row->long_name != nullptr) f.text(id, "long_name", row->long_name);
        if (row->units != nullptr) f.text(id, "units", row->units);
        if (row->comment != nullptr) f.text(id, "comment", row->comment);
        const char* meanings = row->flag_meanings;
        // A byte without meanings of its own is treated as a truth value.
        if (meanings == nullptr && v.type == NC_BYTE) meanings = "false true";
        if (meanings != nullptr && v.type != NC_STRING && v.type != NC_DOUBLE) {
          // The flag values count up from 0 in the order of the words: "false true" gives 0 and 1.
          // A word moved within the list would change what a stored number means.
          std::vector<int> values;
          std::istringstream words(meanings);
          for (std::string w; words >> w;) values.push_back(static_cast<int>(values.size()));
          f.ok(nc_put_att_int(f.id(), id, "flag_values", v.type, values.size(), values.data()),
               v.name);
          f.text(id, "flag_meanings", meanings);
        }
        if (v.source == "NmF2" || v.source == "hmF2") f.text(id, "coordinates", coords);
        continue;
      }
      for (const DayEntry* a : source_atts(v.source)) {
        // The long_name from the table of event attributes was written above and must not be
        // replaced by the product's.
        if (v.long_name != nullptr && a->name == "long_name") continue;
        if (a->name == "ancillary_variables" || a->name == "cf_role") continue;
        f.att(id, a->name, a->value);
      }
      if (v.kind == Layout::Var::level || v.source == "NmF2" || v.source == "hmF2")
        f.text(id, "coordinates", coords);
      // The coordinates' units, whatever the events: every day file decodes alike.
      if (v.name == "profile_id")
        f.text(id, "long_name", "a stable name of the event: LEO, GNSS satellite and time");
      // Comes after the copied attributes on purpose: writing an attribute again replaces it, so
      // these fixed texts win over those of the product.
      if (v.name == "time") {
        f.text(id, "long_name", "time of the event");
        f.text(id, "units", "seconds since 1970-01-01T00:00:00Z");
        f.text(id, "calendar", "standard");
        f.text(id, "standard_name", "time");
      } else if (v.name == "latitude" || v.name == "longitude") {
        f.text(id, "long_name", "the event's " + v.name + ": of the tangent point nearest hmF2");
        f.text(id, "units", v.name == "latitude" ? "degrees_north" : "degrees_east");
        f.text(id, "standard_name", v.name);
      }
    }
    const int g = NC_GLOBAL;
    f.text(g, "Conventions", "CF-1.8");
    f.text(g, "featureType", "profile");
    f.text(g, "title", "Electron density profiles of a batch of GPS radio-occultation events");
    f.text(g, "history", history_);
    f.text(g, "date_created", utc_now());
    f.text(g, "roedp_version", roedp_version);
    std::string batches = fs::absolute(opt_.dir).lexically_normal().string();
    for (const fs::path& dir : opt_.more_dirs)
      batches.append(" ").append(fs::absolute(dir).lexically_normal().string());
    f.text(g, "batch_directory", batches);
    f.text(g,
           "comment",
           "one profile per event along the dimension event, in time order: every value of the "
           "event a variable along event; the density and its standard deviation on the "
           "altitude grid (altitude) and on the event's own levels (level_*, padded with fill); "
           "the events that failed, did not run or were left out are in the group omitted");
    if (opt_.min_quality) f.text(g, "min_quality", *opt_.min_quality);
    // Settings become global attributes too. The names the collector has just written itself are
    // skipped, or the first event's value would overwrite them.
    for (const DayEntry& s : layout_.settings)
      if (s.name != "comment" && s.name != "batch_directory" && s.name != "min_quality" &&
          s.name != "history" && s.name != "date_created" && s.name != "roedp_version")
        f.att(g, s.name, s.value);

    int grp = -1, d_om = -1;
    f.ok(nc_def_grp(f.id(), "omitted", &grp), "group omitted");
    f.ok(nc_def_dim(grp, "event", omitted_.size(), &d_om), "omitted dimension");
    // NcOut::def_var works on the root of the file, so variables of the group omitted, all along
    // its one dimension, need their own definition.
    auto def = [&](const char* name, nc_type t, const char* long_name) {
      int id = -1;
      f.ok(nc_def_var(grp, name, t, 1, &d_om, &id), name);
      f.ok(nc_put_att_text(grp, id, "long_name", std::strlen(long_name), long_name), name);
      return id;
    };
    grp_ = grp;
    v_om_name_ = def("event_name", NC_STRING, "events of the batch that are not in the day file");
    v_om_status_ = def("exit_status", NC_INT, "exit status of the event; -1: not run");
    v_om_reason_ = def("reason", NC_STRING, "why the event is not in the day file");
  }

  // The library takes an array of pointers, which lead into s and are used only during the call.
  // An empty list is skipped, as there is nothing to point at.
  static void put_strings(
      NcOut& f, int grp, int id, std::size_t start, const std::vector<std::string>& s) {
    if (s.empty()) return;
    std::vector<const char*> p;
    for (const std::string& x : s) p.push_back(x.c_str());
    const std::size_t st[1] = {start}, ct[1] = {s.size()};
    f.ok(nc_put_vara_string(grp, id, st, ct, p.data()), "strings");
  }

  static constexpr std::size_t block = 64;  // events written at once: one chunk along event

  // Reads the events from first to first + count again and passes on their arrays chunk by chunk.
  // It has to be called for the blocks in ascending order without gaps, because the kept columns
  // are only appended to.
  void put_block(NcOut& f, std::size_t first, std::size_t count) {
    const int nc = f.id();
    std::vector<DayPart> block_parts(count);
    std::vector<std::optional<DayPart>> read =
        current_day_parts({dirs_.begin() + static_cast<std::ptrdiff_t>(first),
                           dirs_.begin() + static_cast<std::ptrdiff_t>(first + count)},
                          opt_.jobs);
    for (std::size_t e = 0; e < count; ++e) {
      const fs::path& dir = dirs_[first + e];
      std::optional<DayPart> p = std::move(read[e]);
      if (!p) p = read_day_part(dir / "profile.nc");
      // The product is compared with the identity noted in gather. If it differs, the row stays
      // but holds only fill, since the event's place in time is already fixed, and the entry in
      // left_out_ makes the exit status 1.
      if (!p->unusable.empty() || !(p->product == parts_[first + e].product)) {
        left_out_.push_back(names_[first + e] +
                            ": its product changed while the day file was "
                            "written; at fill");
        p = DayPart{};
      }
      block_parts[e] = std::move(*p);
    }
    const auto part = [&](std::size_t e) -> const DayPart& { return block_parts[e]; };
    // Flat arrays with one row per event: grid point i of event e is at e * grid_size + i, the
    // order in which the file stores a chunk.
    std::vector<double> ne(count * grid_size), sigma(count * grid_size);
    std::vector<signed char> model(count * grid_size);
    std::vector<int> nlev(count);
    for (std::size_t e = 0; e < count; ++e) {
      const DayPart& p = part(e);
      const OnGrid g = on_grid(p);
      for (std::size_t i = 0; i < grid_size; ++i) {
        ne[e * grid_size + i] = std::isnan(g.ne[i]) ? -999.0 : g.ne[i];
        sigma[e * grid_size + i] = std::isnan(g.sigma[i]) ? -999.0 : g.sigma[i];
        model[e * grid_size + i] = g.model[i];
      }
      const DayLevels* alt = p.level_var("altitude");
      nlev[e] = alt != nullptr ? static_cast<int>(alt->values.size()) : 0;
    }
    // These arrays go to DayChunks as the bytes of whole chunks instead of through the library.
    // The last argument is the size of one value, and first is a multiple of the block size.
    chunks_->add("electron_density", first, chunk_bytes(ne, grid_size, -999.0), 8);
    chunks_->add("electron_density_sigma", first, chunk_bytes(sigma, grid_size, -999.0), 8);
    chunks_->add(
        "is_model_level", first, chunk_bytes(model, grid_size, static_cast<signed char>(-1)), 1);
    nlev_.insert(nlev_.end(), nlev.begin(), nlev.end());
    for (std::size_t k = 0; k < layout_.vars.size(); ++k) {
      const Layout::Var& v = layout_.vars[k];
      const double fill = v.fill ? output_fill(v.type) : output_fill(v.type);
      if (v.kind == Layout::Var::level) {
        // Starts full of fill, so a missing variable, the levels above an event's last one and
        // unknown values all need no treatment of their own.
        std::vector<double> x(count * day_max_levels, fill);
        for (std::size_t e = 0; e < count; ++e)
          if (const DayLevels* l = part(e).level_var(v.source))
            for (std::size_t i = 0; i < l->values.size() && i < day_max_levels; ++i)
              if (!std::isnan(l->values[i])) x[e * day_max_levels + i] = l->values[i];
        if (v.type == NC_DOUBLE) {
          chunks_->add(v.name, first, chunk_bytes(x, day_max_levels, fill), 8);
        } else if (v.type == NC_BYTE) {
          std::vector<signed char> b(x.size());
          for (std::size_t i = 0; i < x.size(); ++i) {
            // Written as a negated range test so that a NaN, for which every comparison is false,
            // is refused as well. Casting a value outside the range would be undefined.
            if (!(x[i] >= -128 && x[i] <= 127))
              throw Failure(v.name + ": a value a byte cannot hold");
            b[i] = static_cast<signed char>(x[i]);
          }
          chunks_->add(
              v.name, first, chunk_bytes(b, day_max_levels, static_cast<signed char>(fill)), 1);
        } else {
          // The remaining types are written through the library, which converts the doubles to the
          // type of the variable.
          const std::size_t st[2] = {first, 0}, ct[2] = {count, day_max_levels};
          f.ok(nc_put_vara_double(nc, ids_[k], st, ct, x.data()), v.name);
        }
        continue;
      }
      // Values along event only are kept until every block is read: each variable is then
      // written whole, in one call of the library instead of one per block.
      if (v.type == NC_STRING) {
        std::vector<std::string>& s = text_columns_[k];
        for (std::size_t e = 0; e < count; ++e) {
          const DayEntry* d = part(e).value(v.source);
          // The variable's type comes from the first event, so a later event may hold a number
          // here. It is then stored as text instead of being lost.
          s.push_back(d == nullptr                 ? std::string()
                      : d->value.type == NC_STRING ? d->value.text
                                                   : number_text(d->value));
        }
        continue;
      }
      std::vector<double>& x = number_columns_[k];
      for (std::size_t e = 0; e < count; ++e) {
        const DayEntry* d = part(e).value(v.source);
        // Only a single number fits one place along event. A list, a text or a NaN is written as
        // fill.
        const bool known =
            d != nullptr && d->value.numbers.size() == 1 && !std::isnan(d->value.numbers[0]);
        x.push_back(known ? d->value.numbers[0] : fill);
      }
    }
  }

  /// Writes the values along event that the blocks kept.
  void put_columns(NcOut& f) {
    // Runs after the last block, when each column has one entry for every event. The keys are
    // indices in layout_.vars, which also give the variable's id.
    put_strings(f, f.id(), v_name_, 0, names_);
    if (!nlev_.empty()) f.ok(nc_put_var_int(f.id(), v_nlev_, nlev_.data()), "n_levels");
    for (const auto& [k, s] : text_columns_) put_strings(f, f.id(), ids_[k], 0, s);
    for (const auto& [k, x] : number_columns_)
      if (!x.empty()) f.ok(nc_put_var_double(f.id(), ids_[k], x.data()), layout_.vars[k].name);
  }

  /// A block of rows of width values as the bytes of a whole chunk: rows past the block's
  /// (the last block of a day) padded with pad.
  template <typename T>
  std::string chunk_bytes(const std::vector<T>& rows, std::size_t width, T pad) const {
    // A chunk always has its full size in the file: with 64 rows to a chunk, a last block of 10
    // events is followed by 54 rows of pad.
    std::vector<T> chunk(chunk_rows_ * width, pad);
    std::copy_n(rows.begin(), std::min(rows.size(), chunk.size()), chunk.begin());
    return std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size() * sizeof(T));
  }

  static std::string number_text(const DayValue& v) {
    std::string s;
    for (double x : v.numbers) {
      char b[32];
      // Seventeen significant digits are enough to get the same double back from the text.
      std::snprintf(b, sizeof b, "%.17g", x);
      s.append(s.empty() ? "" : " ").append(b);
    }
    return s;
  }

  void write() {
    // Written under a unique temporary name beside the target and renamed over it when
    // complete; only a plain file (or none) is replaced.
    const fs::path out = opt_.output;
    std::error_code ec;
    // symlink_status does not follow a link, so a symbolic link at the target is refused like a
    // directory or a device. The later rename would replace the link and not the file it leads to.
    const fs::file_status st = fs::symlink_status(out, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
      throw Failure(out.string() + ": not a regular file; give another --output");
    // An optional, so that the construction can stand in its own try while the object lives on
    // until the commit, after the NetCDF file is closed.
    std::optional<FileBeside> file;
    try {
      file.emplace(out);
    } catch (const std::system_error& e) {
      throw Failure(out.string() +
                    ": cannot create a file beside it: " + std::strerror(e.code().value()));
    }
    const fs::path& tmp = file->path();
    {
      NcOut f(tmp);
      define(f);
      f.ok(nc_enddef(f.id()), "cannot define");
      std::vector<double> grid(grid_size);
      for (std::size_t i = 0; i < grid_size; ++i) grid[i] = grid_km(i);
      f.ok(nc_put_var_double(f.id(), v_alt_, grid.data()), "altitude");
      DayChunks chunks(static_cast<unsigned>(std::max(opt_.jobs, 1)));
      // Lent to put_block for the duration of this scope; the object itself is local, so the
      // pointer is cleared before it ends.
      chunks_ = &chunks;
      for (std::size_t first = 0; first < parts_.size(); first += block) {
        check_stop();
        put_block(f, first, std::min(block, parts_.size() - first));
      }
      put_columns(f);
      std::vector<std::string> on, reason;
      std::vector<int> status;
      for (const Omitted& o : omitted_) {
        on.push_back(o.event);
        reason.push_back(o.reason);
        status.push_back(o.exit_status);
      }
      put_strings(f, grp_, v_om_name_, 0, on);
      put_strings(f, grp_, v_om_reason_, 0, reason);
      if (!status.empty()) f.ok(nc_put_var_int(grp_, v_om_status_, status.data()), "omitted");
      // The last point at which a stop discards the new file. After this it is finished and put in
      // place, and a signal no longer changes the result.
      check_stop();
      // The library has to be done with the file before DayChunks opens the same path to add the
      // chunks, and both must precede the commit.
      f.close();
      try {
        chunks.write(tmp);
      } catch (const std::runtime_error& e) {
        throw Failure(tmp.string() + ": " + e.what());
      }
      chunks_ = nullptr;
    }
    try {
      file->commit();
    } catch (const std::system_error& e) {
      throw Failure(out.string() + ": cannot write: " + std::strerror(e.code().value()));
    }
  }

  // Events removed by --min-quality do not count against this, as the user asked for that.
  // Unusable products and values left out do.
  bool complete() const { return unusable_ == 0 && left_out_.empty(); }

  void report() {
    // Only the first 20 entries are listed, with a count of the others, so that a fault common to
    // all events does not flood the output.
    constexpr std::size_t shown = 20;
    for (std::size_t i = 0; i < left_out_.size() && i < shown; ++i)
      err_ << "roedp-collect: left out of the day file: " << left_out_[i] << '\n';
    if (left_out_.size() > shown)
      err_ << "roedp-collect: ... and " << left_out_.size() - shown << " more left out\n";
    for (const std::string& s : settings_differ_)
      err_ << "roedp-collect: warning: the events' products differ in their setting " << s
           << "; the day file has the first event's\n";
  }

  void print_counts(std::size_t in_file, std::size_t filtered, std::size_t unusable) {
    if (opt_.print_counts) out_ << in_file << ' ' << filtered << ' ' << unusable << '\n';
  }

  const Options& opt_;
  std::string history_;
  std::ostream& out_;
  std::ostream& err_;
  // Rows of all summaries, headers included. They stay in memory for the digest, which covers each
  // field and not only the columns used here.
  std::vector<std::vector<std::string>> rows_;
  std::map<std::string, fs::path> batch_of_;  // event -> its batch directory
  bool have_quality_column_ = false;
  std::vector<Candidate> candidates_;
  std::vector<std::string> names_;
  std::vector<DayPart> parts_;  // their time only
  std::vector<fs::path> dirs_;
  // Names in use in the day file, which may differ from those in the product because of the prefix
  // for levels.
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, std::size_t> setting_at_;  // name -> index in layout_.settings
  std::size_t extra_ = 0;
  std::map<std::string, std::vector<DayEntry>> first_atts_;
  std::vector<Omitted> omitted_;
  std::vector<std::string> left_out_;
  std::set<std::string> settings_differ_;
  std::size_t filtered_ = 0, unusable_ = 0, left_ = 0;
  Layout layout_;
  // Ids of layout_.vars by the same index, set in define.
  std::vector<int> ids_;
  std::size_t chunk_rows_ = 0;   // events in a chunk of the arrays
  DayChunks* chunks_ = nullptr;  // where the arrays' chunks go while the file is written
  // Values along event of the blocks read so far, by index in layout_.vars.
  std::map<std::size_t, std::vector<std::string>> text_columns_;
  std::map<std::size_t, std::vector<double>> number_columns_;
  std::vector<int> nlev_;
  int v_name_ = -1, v_alt_ = -1, v_ne_ = -1, v_sigma_ = -1, v_model_ = -1, v_nlev_ = -1;
  int grp_ = -1, v_om_name_ = -1, v_om_status_ = -1, v_om_reason_ = -1;
};

// The exit statuses promised here are those returned by collect_run and DayFile::run, so they have
// to be changed together.
void usage(std::ostream& os) {
  os << "Usage: roedp-collect [options] DIR\n"
     << "       roedp-collect [options] --output FILE DIR...   (several batches: one day file)\n"
     << "Writes the day file of the batch in DIR (default DIR/profiles.nc): every event of\n"
     << "DIR/summary.csv that succeeded, in time order along the dimension event, from the\n"
     << "part of its product made once (DIR/events/NAME/.day_part, made here when missing or\n"
     << "older than the product); the other events are listed in its group omitted. A run\n"
     << "whose inputs are those of the day file there keeps it.\n"
     << "\n"
     << "Options:\n"
     << "  --min-quality Q  keep only events of quality Q or better (good, suspect) when the\n"
     << "                   summary or the products have a quality verdict\n"
     << "  --output FILE    the day file (default DIR/profiles.nc)\n"
     << "  --jobs N         processes that read products (default: one per core)\n"
     << "  --progress       a progress line of the parts made on standard error\n"
     << "  --print-counts   print on standard output: events in the day file, left out by\n"
     << "                   --min-quality, left out because their product is unusable\n"
     << "  -h, --help       show this help; --version: the version\n"
     << "\n"
     << "Exit status: 0 written (or kept) with every event that succeeded; 1 not written, or\n"
     << "written without an event's product or part of it (said on standard error, the event\n"
     << "listed as omitted); 2 usage error; 130 / 143 stopped by SIGINT / SIGTERM (the\n"
     << "previous day file is kept).\n";
}

}  // namespace

namespace {

// The first argument is the program's own name and is skipped. Help and version answer at once,
// even when later arguments are wrong.
int collect_run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  Options opt;
  std::optional<fs::path> output;
  bool have_dir = false;
  auto usage_error = [&](const std::string& msg) {
    err << "roedp-collect: " << msg << "\nTry 'roedp-collect --help'.\n";
    return 2;
  };
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" every argument is a directory, which allows names that begin with a dash.
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    // A single "-" is too short to be an option and counts as a directory. The first one becomes
    // dir, the further ones are appended to more_dirs.
    if (options_done || a.size() < 2 || a[0] != '-') {
      (have_dir ? opt.more_dirs.emplace_back(a) : opt.dir) = a;
      have_dir = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      usage(out);
      return 0;
    }
    if (a == "--version") {
      out << "roedp-collect " << roedp_version << '\n';
      return 0;
    }
    if (a == "--progress" || a == "--print-counts") {
      (a == "--progress" ? opt.progress : opt.print_counts) = true;
      continue;
    }
    if (a == "--min-quality" || a == "--output" || a == "--jobs") {
      // The value is the next argument, even when it begins with a dash. The form --output=FILE is
      // not known and ends as an unknown option.
      if (i + 1 >= args.size() || args[i + 1].empty())
        return usage_error("option " + a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--output") {
        output = v;
      } else if (a == "--jobs") {
        int n = -1;
        // The whole text must be consumed, so "8x" is refused instead of being read as 8. No sign
        // "+" or leading space is accepted either.
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 1024)
          return usage_error("--jobs: expected a whole number from 1 to 1024, got '" + v + "'");
        opt.jobs = n;
      } else if (v == "good" || v == "suspect") {
        opt.min_quality = v;
      } else {
        return usage_error("--min-quality: expected good or suspect, got '" + v + "'");
      }
      continue;
    }
    return usage_error("unknown option '" + a + "'");
  }
  if (!have_dir) return usage_error("missing batch directory");
  if (!opt.more_dirs.empty() && !output)
    return usage_error("several batch directories need --output FILE");
  opt.output = output.value_or(opt.dir / "profiles.nc");
  // The day file must not replace what it is made from.
  std::vector<fs::path> inputs;
  std::vector<fs::path> dirs = opt.more_dirs;
  dirs.insert(dirs.begin(), opt.dir);
  for (const fs::path& dir : dirs) {
    inputs.push_back(dir / "summary.csv");
    std::error_code ec;
    // With the error code, a batch without a directory events gives an empty loop instead of an
    // exception, and only its summary is protected.
    for (const auto& e : fs::directory_iterator(dir / "events", ec)) {
      inputs.push_back(e.path() / "profile.nc");
      inputs.push_back(e.path() / std::string(day_part_name));
    }
  }
  for (const fs::path& in : inputs)
    if (same_output_file(opt.output, in))
      return usage_error("--output " + opt.output.string() + " is the input " + in.string() +
                         ": refused, it would be overwritten");
  // hardware_concurrency may return 0 when the number of cores is not known, in which case one job
  // is used.
  if (opt.jobs == 0) opt.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string history = utc_now();
  for (const std::string& a : args) history.append(" ").append(a);
  // Installed just before the work and removed when this function returns, also after an error, so
  // signals act in the usual way while the arguments are read.
  const StopSignals signals;
  DayFile day(opt, history, out, err);
  try {
    return day.run();
  } catch (const Stopped& s) {
    err << "roedp-collect: stopped by " << (s.signal == SIGINT ? "SIGINT" : "SIGTERM");
    if (day.left() > 0) err << " with " << day.left() << " event parts left to make";
    err << "; " << opt.output.string()
        << " is not replaced (an earlier day file stays as it was); run again to finish it\n";
    // The shell's convention of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143.
    return s.signal == SIGINT ? 130 : 143;
  } catch (const Failure& e) {
    err << "roedp-collect: " << e.what() << "; " << opt.output.string() << " is not replaced\n";
    return 1;
  } catch (const std::bad_alloc&) {
    err << "roedp-collect: out of memory; " << opt.output.string() << " is not replaced\n";
    return 1;
  } catch (const std::exception& e) {
    err << "roedp-collect: " << e.what() << "; " << opt.output.string() << " is not replaced\n";
    return 1;
  }
}

}  // namespace

int collect_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  try {
    return collect_run(args, out, err);
  } catch (const std::bad_alloc&) {  // before the day file is begun, or after it is written
    err << "roedp-collect: out of memory\n";
    return 1;
  }
}

}  // namespace roedp
