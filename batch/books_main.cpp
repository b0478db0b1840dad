/*
 * Runs one step of a batch per call: books_main picks the step from the word after the program
 * name and hands it the remaining arguments. The steps share no variables, only the files of the
 * batch directory: prepare writes the event list, the run list and the method and removes the old
 * job log, and summary later reads those lists and the new log through write_books. merge joins
 * the finished summaries of several directories. Results go to the output stream as one line of
 * blank-separated values. Steps report errors by throwing, and books_main turns Usage into exit
 * status 2 and other standard exceptions into 1.
 */
#include "batch/books_main.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "batch/books.hpp"
#include "batch/job.hpp"
#include "common/csv.hpp"
#include "common/io.hpp"
#include "common/stop_run.hpp"
#include "run/outputs/reported.hpp"

namespace roedp::batch {

namespace fs = std::filesystem;

namespace {

constexpr const char* prog = "roedp-batch";

// A type of its own only so that books_main can tell a wrong call (exit 2) from a failure while
// working (exit 1).
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Splits on white space alone and knows no quoting: "-p 'a b'" gives three words, so a value with
// a blank in it cannot be passed this way.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The first line of a small regular file of DIR, not through a link; nothing when absent.
std::optional<std::string> first_line(const fs::path& root, const char* name) {
  const int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  const int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dfd);
  if (fd < 0) {
    // Only a missing file counts as nothing. Other failures throw, because prepare takes nothing
    // to mean the classic method, and an unreadable file must not silently choose it.
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error((root / name).string() + ": " + std::strerror(errno) +
                             (errno == ELOOP ? " (a link, not followed)" : ""));
  }
  struct stat st {};
  // One read of at most 256 bytes is enough for the one-word files this serves; a longer line
  // would come back cut. Without a newline the whole text is the line.
  std::string text(256, '\0');
  // Stays -1 when the file is not a regular one, so that case and a failed read share the error
  // below.
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) throw std::runtime_error((root / name).string() + ": not a regular file");
  text.resize(static_cast<std::size_t>(n));
  return text.substr(0, text.find('\n'));
}

// Gives nothing when the file is absent, is not regular or fails during the read. An empty file
// gives an empty text, which merge accepts for a batch without failures.
std::optional<std::string> read_at_dir(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buf[65536];
    ssize_t k;
    while ((k = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<std::size_t>(k));
    if (k < 0) text.reset();
  }
  ::close(fd);
  return text;
}

// Uses lstat so that a dangling link counts as present: prepare then goes on to read_event_list,
// which refuses it, instead of taking the batch for a new one.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sets up a new batch or resumes one, and prints the number of events, the number to run and the
// method. The root directory must exist already, since only events is made in it.
int prepare(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) throw Usage("prepare: no batch directory given");
  const fs::path root = args[0];
  Resume resume = Resume::none;
  std::string method, cwd = env("PWD");
  std::size_t share_i = 1, share_n = 1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--resume") {
      resume = Resume::resume;
    } else if (args[i] == "--resume-failed") {
      resume = Resume::failed;
    } else if ((args[i] == "--method" || args[i] == "--cwd") && i + 1 < args.size()) {
      (args[i] == "--method" ? method : cwd) = args[i + 1];
      ++i;
    } else if (args[i] == "--share" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      const auto slash = v.find('/');
      try {
        share_i = std::stoul(v.substr(0, slash));
        share_n = std::stoul(v.substr(slash + 1));
      } catch (const std::exception&) {
        // A part that is not a number becomes N = 0, which fails the range check below, so these
        // mistakes share one message. A missing slash needs its own test, because both substr
        // calls would then give the whole text.
        share_n = 0;
      }
      if (slash == std::string::npos || share_i < 1 || share_n < share_i)
        throw Usage("--share: expected I/N with 1 <= I <= N, got '" + v + "'");
    } else {
      throw Usage("prepare: unknown argument " + args[i]);
    }
  }
  // PWD is preferred because it keeps the path as the shell has it, links included, while
  // current_path gives the resolved one. A value that is not absolute is of no use for building
  // absolute file names.
  if (cwd.empty() || cwd[0] != '/') cwd = fs::current_path().string();

  // The directory of the events is the batch's own: a link or a file there is refused.
  const fs::path events_dir = root / "events";
  struct stat st {};
  if (::lstat(events_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      throw std::runtime_error(events_dir.string() +
                               " is not a directory (a link is not followed)");
  } else if (::mkdir(events_dir.c_str(), 0777) != 0) {
    throw std::runtime_error("cannot make " + events_dir.string() + ": " + std::strerror(errno));
  }

  std::vector<std::string> files;
  std::string item;
  // Names arrive separated by NUL bytes, so blanks in them are harmless. Tabs and newlines are
  // refused because the event list uses them as its separators.
  while (std::getline(in, item, '\0')) {
    if (item.empty()) continue;
    if (item.find_first_of("\t\n") != std::string::npos)
      throw Usage("file name with a tab or a newline: " + item);
    files.push_back(item[0] == '/' ? item : cwd + "/" + item);
  }

  const fs::path table = root / "events.tsv";
  std::vector<Event> stored;
  bool have_table = false;
  // Without a resume option stored stays empty, so the comparison further down passes for every
  // list and the old table is replaced.
  if (resume != Resume::none && exists_no_follow(table)) {
    stored = read_event_list(table);
    have_table = !stored.empty();
  }

  // A batch keeps the method it was started with.
  if (have_table) {
    // A batch with an event list but no method file counts as classic.
    const std::string kept = first_line(root, "method").value_or("classic");
    if (kept != "classic" && kept != "joint")
      throw Usage((root / "method").string() + ": unknown method '" + kept + "'");
    if (!method.empty() && method != kept)
      throw Usage(root.string() + " runs the " + kept + " method; --method " + method +
                  " cannot change that on resume");
    method = kept;
  } else {
    if (method.empty()) method = "classic";
    replace_books_file(root, "method", method + "\n");
  }

  // With no files given on a resume, the stored list is used as it stands and events.tsv is not
  // rewritten.
  std::vector<Event> events = stored;
  if (!files.empty()) {
    std::vector<std::string> repeated;
    files = unique_files(std::move(files), repeated);
    for (const std::string& r : repeated) std::cerr << "roedp-batch: " << r << '\n';
    events = name_events(files);
    if (share_n > 1) {  // named over the whole list, so that the shares' names never clash
      // Each share ends where the next begins, so the shares cover the list without gap or
      // overlap: 10 events in 3 shares give 0 to 3, 3 to 6 and 6 to 10, upper ends excluded. With
      // more shares than events some come out empty, which is refused below.
      const std::size_t n = events.size(), lo = (share_i - 1) * n / share_n,
                        hi = share_i * n / share_n;
      events = std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(lo),
                                  events.begin() + static_cast<std::ptrdiff_t>(hi));
      if (events.empty())
        throw Usage("--share " + std::to_string(share_i) + "/" + std::to_string(share_n) +
                    ": no events in this share");
    }
    // The list given must start with the stored one; files appended to it join the batch.
    const bool starts =
        events.size() >= stored.size() &&
        std::equal(
            stored.begin(), stored.end(), events.begin(), [](const Event& a, const Event& b) {
              return a.name == b.name && a.file == b.file;
            });
    if (!starts)
      throw Usage("the ti files given do not start with the batch's list (" + table.string() +
                  "); give none to resume it as it is");
    // Written only after the comparison, so a refused list leaves the stored one as it was.
    replace_books_file(root, "events.tsv", format_event_list(events));
  }
  if (events.empty()) throw Usage("no ti files given");

  auto run = select_to_run(root, events, resume);
  // Only the run list is sorted by size; events.tsv keeps the order given, on which a later
  // resume's comparison rests.
  order_longest_first(run);
  replace_books_file(root, "run.tsv", format_event_list(run));
  // The job log is that of one run; parallel writes it anew.
  if (::unlink((root / "joblog").c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot remove " + (root / "joblog").string() + ": " +
                             std::strerror(errno));
  out << events.size() << ' ' << run.size() << ' ' << method << '\n';
  return 0;
}

int summary(std::span<const std::string> args, std::ostream& out) {
  if (args.empty()) throw Usage("summary: no batch directory given");
  SummaryOptions opt;
  opt.root = args[0];
  opt.fallback_header = summary_header();
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option that needs a value but comes last falls through to the unknown-argument error.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--stopped") {
      opt.stopped = true;
    } else if (args[i] == "--events-per-job" && has_value) {
      opt.events_per_job = std::stoul(args[++i]);
    } else if (args[i] == "--timeout" && has_value) {
      opt.timeout = args[++i];
    } else if (args[i] == "--version" && has_value) {
      opt.version = args[++i];
    } else {
      throw Usage("summary: unknown argument " + args[i]);
    }
  }
  const Counts n = write_books(opt);
  out << n.all << ' ' << n.ok << ' ' << n.failed << ' ' << n.not_run << ' ' << n.suspect << ' '
      << n.bad << ' ' << (n.have_quality ? 1 : 0) << '\n';
  return 0;
}

// Several batch directories (the shares of one list) merged into root: one summary, one
// failed.txt and not_run.txt. Prints the counts as summary does.
int merge(std::span<const std::string> args, std::ostream& out) {
  if (args.size() < 2) throw Usage("merge: expected OUT DIR...");
  const fs::path root = args[0];
  std::vector<std::string> header;
  std::string summary, failed, not_run;
  // Rows and list lines name an event only by its name, so the same name in two directories could
  // not be told apart afterwards and ends the merge.
  std::map<std::string, std::string> seen;  // event -> its directory
  Counts n;
  for (const auto& dir : args.subspan(1)) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::optional<std::string> text;
    if (dfd >= 0) {
      text = read_at_dir(dfd, "summary.csv");
      ::close(dfd);
    }
    if (!text) throw std::runtime_error("cannot read " + dir + "/summary.csv");
    // Their lists as each batch wrote them (with the reason class of each failure).
    for (const auto& [name, into] :
         {std::pair{"failed.txt", &failed}, std::pair{"not_run.txt", &not_run}}) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const auto list = fd >= 0 ? read_at_dir(fd, name) : std::nullopt;
      if (fd >= 0) ::close(fd);
      if (!list) throw std::runtime_error("cannot read " + dir + "/" + name);
      into->append(*list);
      // Without this, the first line of the next directory's list would join an unfinished last
      // one.
      if (!list->empty() && list->back() != '\n') into->push_back('\n');
    }
    const auto rows = parse_csv(*text);
    if (rows.empty() || rows[0].empty() || rows[0][0] != "event")
      throw std::runtime_error(dir + "/summary.csv: not the summary of a batch");
    // The first directory fixes the columns. Later rows are fitted to them by name: a column only
    // they have is dropped.
    if (header.empty()) {
      header = rows[0];
      for (std::size_t c = 0; c < header.size(); ++c)
        summary.append(c ? "," : "").append(csv_field(header[c]));
      summary.append("\n");
    }
    const auto col = [&](const std::vector<std::string>& h, const char* name) {
      return static_cast<std::size_t>(std::find(h.begin(), h.end(), name) - h.begin());
    };
    const std::size_t c_st = col(rows[0], "exit_status"), c_q = col(rows[0], "quality");
    n.have_quality = n.have_quality || c_q < rows[0].size();
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const auto& row = rows[r];
      // A row may be shorter than its header; the absent fields read as empty.
      const auto field = [&](std::size_t c) { return c < row.size() ? row[c] : std::string(); };
      if (const auto [it, fresh] = seen.emplace(field(0), dir); !fresh)
        throw Usage("merge: event " + field(0) + " is in both " + it->second + " and " + dir);
      for (std::size_t c = 0; c < header.size(); ++c)
        summary.append(c ? "," : "").append(csv_field(field(col(rows[0], header[c].c_str()))));
      summary.append("\n");
      ++n.all;
      const std::string st = field(c_st);
      if (st == "0") {
        ++n.ok;
        n.suspect += field(c_q) == "suspect";
        n.bad += field(c_q) == "bad";
      } else if (st.empty()) {
        ++n.not_run;
      } else {
        ++n.failed;
      }
    }
  }
  // Written only once all the directories have been read, so an unreadable one or a repeated event
  // leaves the files in root untouched.
  replace_books_file(root, "summary.csv", summary);
  replace_books_file(root, "failed.txt", failed);
  replace_books_file(root, "not_run.txt", not_run);
  out << n.all << ' ' << n.ok << ' ' << n.failed << ' ' << n.not_run << ' ' << n.suspect << ' '
      << n.bad << ' ' << (n.have_quality ? 1 : 0) << '\n';
  return 0;
}

// GNU parallel's ssh, as a Slurm job step: `srun [ssh options] HOST [--] COMMAND...` runs
// COMMAND (its words joined, as ssh joins them) with /bin/sh on HOST, one task on one CPU.
int srun(std::span<const std::string> args, std::ostream& err) {
  std::size_t i = 0;
  const std::string with_value = "bcDEeFIiJLlmOoPpQRSWw";
  // Skips the ssh options to reach the host. A two-character option from the list takes the next
  // argument with it, so "-p 22" is two steps and "-p22" one. If that argument is missing, i
  // passes the end, hence the >= below.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--"; ++i)
    if (args[i].size() == 2 && with_value.find(args[i][1]) != std::string::npos) ++i;
  if (i >= args.size()) throw Usage("srun: no host given");
  const std::string host = args[i++];
  if (i < args.size() && args[i] == "--") ++i;
  std::string command;
  for (; i < args.size(); ++i) command.append(command.empty() ? "" : " ").append(args[i]);
  std::vector<std::string> argv = {"srun",
                                   "--nodes=1",
                                   "--ntasks=1",
                                   "--cpus-per-task=1",
                                   "--exact",
                                   "--quiet",
                                   "--nodelist=" + host};
  for (auto& w : words(env("ROEDP_SRUN_OPTIONS"))) argv.push_back(std::move(w));
  argv.insert(argv.end(), {"/bin/sh", "-c", command});
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, so argv must be complete by now: adding to it
  // could move the strings and leave the pointers stale.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execvp("srun", cargv.data());
  // Reached only when execvp fails; on success srun has taken the place of this process and its
  // exit status is what the caller sees.
  err << prog << ": cannot run srun: " << std::strerror(errno) << '\n';
  return 255;  // as ssh does when it cannot reach the host
}

}  // namespace

int books_main(std::span<const std::string> args,
               std::istream& in,
               std::ostream& out,
               std::ostream& err) {
  const std::string cmd = args.size() > 1 ? args[1] : "";
  // subspan(2) needs at least two elements, so a call without further arguments gets an empty span
  // instead.
  const auto rest = args.size() > 2 ? args.subspan(2) : std::span<const std::string>{};
  try {
    if (cmd == "run") {
      // The values are given by position, so their order has to follow the members of JobSettings.
      // Any non-empty ROEDP_BATCH_WORKER counts as set, even "0", while ROEDP_BATCH_KEEP counts
      // only with exactly this text.
      JobSettings s{env("ROEDP_BATCH_ROOT"),
                    env("ROEDP_BATCH_EVENT"),
                    words(env("ROEDP_BATCH_SIDE")),
                    env("ROEDP_BATCH_VERSION"),
                    !env("ROEDP_BATCH_WORKER").empty(),
                    env("ROEDP_BATCH_KEEP") == "--keep products"};
      if (s.root.empty() || s.event_program.empty())
        throw Usage("run: ROEDP_BATCH_ROOT or ROEDP_BATCH_EVENT not set");
      return run_job(s, rest);
    }
    if (cmd == "prepare") return prepare(rest, in, out);
    if (cmd == "summary") return summary(rest, out);
    if (cmd == "merge") return merge(rest, out);
    if (cmd == "srun") return srun(rest, err);
    throw Usage("usage: roedp-books prepare|summary|run ...");
  } catch (const Usage& e) {
    err << prog << ": " << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    err << prog << ": " << e.what() << '\n';
    return 1;
  }
}

}  // namespace roedp::batch
