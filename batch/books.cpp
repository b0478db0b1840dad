/*
 * Turns input paths into named events, writes and reads the one-line record of an event's run,
 * picks and orders what a run takes, and builds the summary with its failed and not-run lists.
 * State passes between these functions through files under the batch root, so a record that parses
 * is what tells select_to_run and write_books that an event has run. write_books works in two
 * passes: the first explains missing records and writes those of timed-out events, the second
 * reads the records again to build the rows. Swapping them would count a timed-out event as not
 * run.
 */
#include "batch/books.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "common/csv.hpp"
#include "common/io.hpp"
#include "common/stop_run.hpp"

namespace roedp::batch {

namespace fs = std::filesystem;

namespace {

// The ranges are spelled out, so the answer does not hang on the locale as isalnum would. A byte
// of 0x80 or more is not plain, and neither is '/', which keeps an event name to a single path
// component.
bool plain_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// Empty fields are kept: "a" TAB TAB "b" gives three fields, and an empty line gives one empty
// field, so callers may read f[0] without a check. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> f;
  for (;;) {
    const auto tab = line.find('\t');
    f.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return f;
    line.remove_prefix(tab + 1);
  }
}

// The whole text has to be the number: "12x" fails because from_chars stops before the end, and a
// leading blank or '+' or a value out of range fails too. After a failure v may still have
// changed, as it has for "12x", so it must not be used.
template <class T>
bool to_int(std::string_view s, T& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// The whole content of a regular file opened relative to dir_fd without following a link.
std::optional<std::string> read_at(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // turns it down. O_NOFOLLOW covers the last path component only, which is why callers open the
  // directories one by one.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // The type is asked of the open descriptor, not of the path, so what is checked is what is read.
  // An empty regular file gives an empty text, not nullopt.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A read error drops what came before it, so a caller gets the whole file or nothing.
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

int open_dir_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the last line that holds more than blanks, or "" when there is none: "a\nb\n\n" gives "b".
// Without a final newline, start ends up one past the size, which also ends the loop.
std::string last_line(const std::string& text) {
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = std::move(line);
    start = end + 1;
  }
  return last;
}

// Tabs and line breaks of a message made single blanks, for the tab-separated lists.
std::string one_line(std::string_view s) {
  std::string r;
  bool blank = false;
  for (const char c : s) {
    // A run of these characters gives one blank, so "a\r\n\tb" becomes "a b". Blanks already in
    // the text are copied as they are and end the run.
    if (c == '\t' || c == '\r' || c == '\n') {
      if (!blank) r.push_back(' ');
      blank = true;
    } else {
      r.push_back(c);
      blank = false;
    }
  }
  return r;
}

// The header and first row of an event's summary.csv; nothing when it has none.
struct EventSummary {
  std::vector<std::string> header, row;
};
std::optional<EventSummary> read_summary(const fs::path& root, const std::string& event) {
  const auto text = read_event_file(root, event, "summary.csv");
  if (!text) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  try {
    rows = parse_csv(*text);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // cut short
  }
  // A header without a data row counts as no summary, and rows after the first are ignored. The
  // row may be shorter than the header, so an index into it needs its own check.
  if (rows.size() < 2 || rows[0].empty() || rows[0][0] != "ti_file") return std::nullopt;
  return EventSummary{rows[0], rows[1]};
}

}  // namespace

std::vector<Event> name_events(std::span<const std::string> files) {
  std::vector<Event> events;
  events.reserve(files.size());
  std::unordered_set<std::string> used;
  for (const auto& file : files) {
    // Trailing slashes go first, so "/d/x/" gives "x". A lone "/" ends as an empty base, which
    // becomes "_" below.
    std::string_view base = file;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    std::string name;
    for (const char ch : base) {
      const auto c = static_cast<unsigned char>(ch);
      if (plain_char(c))
        name.push_back(ch);
      else if ((c & 0xC0) != 0x80)  // a continuation byte belongs to the character before
        name.push_back('_');
    }
    // The "_" also keeps "." and ".." from becoming names, which read_event_file would refuse.
    if (name.empty() || name[0] == '.') name = std::string("_").append(name);
    std::string unique = name;
    // The suffix is tried until the name is free, because a file may itself be called "a.2": the
    // inputs a, a, a.2 become a, a.2, a.2.2. A name depends only on the files before it, so
    // appending to the list leaves the earlier names alone.
    for (int k = 2; used.count(unique) != 0; ++k) unique = name + "." + std::to_string(k);
    used.insert(unique);
    events.push_back({std::move(unique), file});
  }
  return events;
}

std::vector<std::string> unique_files(std::vector<std::string> files,
                                      std::vector<std::string>& repeated) {
  std::map<std::pair<dev_t, ino_t>, std::string> by_inode;
  std::map<std::string, std::string> by_path;
  std::vector<std::string> kept;
  for (std::string& f : files) {
    struct stat st {};
    const std::string* first = nullptr;
    // stat follows links, so a symbolic or hard link to a file already listed counts as a repeat
    // of it. A path that cannot be looked at is compared by its text, where "/d/./a" and
    // "/d/x/../a" are both "/d/a"; its first mention is kept and still becomes an event.
    if (::stat(f.c_str(), &st) == 0) {
      // The map gets its own copy of f, which is moved away further down. Map nodes do not move,
      // so the pointer to the first path stays good.
      const auto [it, fresh] = by_inode.try_emplace({st.st_dev, st.st_ino}, f);
      if (!fresh) first = &it->second;
    } else {
      const auto [it, fresh] = by_path.try_emplace(fs::path(f).lexically_normal().string(), f);
      if (!fresh) first = &it->second;
    }
    if (first != nullptr) {
      repeated.push_back(f == *first ? f + " is given more than once: it runs once"
                                     : f + " is " + *first + " given again: it runs once");
      continue;
    }
    kept.push_back(std::move(f));
  }
  return kept;
}

// The tabs are written even for empty fields, and one_line takes tabs and line breaks out of the
// values, so a field cannot shift into the place of another when parse_record splits the line.
std::string format_record(const Record& r) {
  std::string s = std::to_string(r.status);
  for (const auto* f : {&r.wall_s, &r.version, &r.host, &r.note})
    s.append("\t").append(one_line(*f));
  return s + "\n";
}

std::optional<Record> parse_record(std::string_view line) {
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  const auto f = split_tabs(line);
  Record r;
  if (!to_int(f[0], r.status)) return std::nullopt;
  std::string* fields[] = {&r.wall_s, &r.version, &r.host, &r.note};
  // Fields that are absent stay empty and those past the fourth text field are dropped, so a line
  // with the status alone is still a record.
  for (std::size_t i = 1; i < f.size() && i <= 4; ++i) *fields[i - 1] = std::string(f[i]);
  return r;
}

std::optional<std::string> read_event_file(const fs::path& root,
                                           const std::string& event,
                                           const char* file) {
  // The name must be a single component, so that the lookup stays directly below events. The root
  // itself is opened without O_NOFOLLOW and may be a link.
  if (event.empty() || event.find('/') != std::string::npos || event == "." || event == "..")
    return std::nullopt;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::nullopt;
  std::optional<std::string> text;
  if (const int events_fd = open_dir_at(root_fd, "events"); events_fd >= 0) {
    if (const int ev_fd = open_dir_at(events_fd, event.c_str()); ev_fd >= 0) {
      text = read_at(ev_fd, file);
      ::close(ev_fd);
    }
    ::close(events_fd);
  }
  ::close(root_fd);
  return text;
}

// A record that is there but has no integer status gives the same answer as none at all, so
// select_to_run takes such an event again.
std::optional<Record> read_record(const fs::path& root, const std::string& event) {
  const auto text = read_event_file(root, event, record_file);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

std::vector<Event> read_event_list(const fs::path& path) {
  std::optional<std::string> content;
  // A bare file name has no parent path, and its directory is then the current one.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    content = read_at(dfd, path.filename().c_str());
    ::close(dfd);
  }
  if (!content)
    throw std::runtime_error("cannot read " + path.string() + " (missing, or not a regular file)");
  std::vector<Event> events;
  std::size_t start = 0, line_no = 0;
  while (start < content->size()) {
    auto end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    const std::string_view line(content->data() + start, end - start);
    ++line_no;
    const auto f = split_tabs(line);
    // A blank line splits into one field and is therefore an error. An empty file gives an empty
    // list, and a last line without a newline is accepted.
    if (f.size() != 2 || f[0].empty() || f[1].empty()) {
      throw std::runtime_error(path.string() + ":" + std::to_string(line_no) +
                               ": not an event line (name TAB file)");
    }
    events.push_back({std::string(f[0]), std::string(f[1])});
    start = end + 1;
  }
  return events;
}

// Nothing is escaped, so a name or path holding a tab or newline would not read back through
// read_event_list; prepare refuses such input files beforehand.
std::string format_event_list(std::span<const Event> events) {
  std::string s;
  for (const auto& e : events) s.append(e.name).append("\t").append(e.file).append("\n");
  return s;
}

std::vector<Event> select_to_run(const fs::path& root,
                                 std::span<const Event> events,
                                 Resume resume) {
  std::vector<Event> run;
  for (const auto& e : events) {
    // With Resume::none the records are not read at all and the whole list is taken.
    const auto rec = resume == Resume::none ? std::nullopt : read_record(root, e.name);
    if (!rec || (resume == Resume::failed && rec->status != 0)) run.push_back(e);
  }
  return run;
}

void order_longest_first(std::vector<Event>& events) {
  std::vector<std::pair<std::uint64_t, Event>> sized;
  sized.reserve(events.size());
  for (Event& e : events) {
    struct stat st {};
    // A file that cannot be looked at counts as size 0 and goes to the end. Sizes are taken once,
    // before the sort, so the comparison stays consistent even if a file grows meanwhile.
    const std::uint64_t size =
        ::stat(e.file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    sized.emplace_back(size, std::move(e));
  }
  std::stable_sort(
      sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < events.size(); ++i) events[i] = std::move(sized[i].second);
}

std::vector<JobLogLine> parse_joblog(std::string_view text) {
  std::map<long, JobLogLine> by_seq;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // the last line, cut short
    const auto f = split_tabs(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    JobLogLine j;
    // The header line drops out here because its first field is not a number. A command that
    // itself holds tabs only adds fields after the ones used, hence "at least 9".
    if (f.size() < 9 || !to_int(f[0], j.seq) || !to_int(f[6], j.exitval) || !to_int(f[7], j.signal))
      continue;
    j.host = std::string(f[1]);
    j.runtime = std::string(f[3]);
    std::erase(j.runtime, ' ');
    // A later line with the same number replaces the earlier one, and the map's order gives the
    // result sorted by number.
    by_seq[j.seq] = std::move(j);
  }
  std::vector<JobLogLine> lines;
  for (auto& [seq, j] : by_seq) lines.push_back(std::move(j));
  return lines;
}

Counts write_books(const SummaryOptions& opt) {
  const auto events = read_event_list(opt.root / "events.tsv");
  std::vector<Event> run;
  // symlink_status does not follow a link, so a dangling run.tsv counts as present and makes
  // read_event_list throw instead of passing for a batch without a run.
  if (fs::exists(fs::symlink_status(opt.root / "run.tsv")))
    run = read_event_list(opt.root / "run.tsv");
  std::vector<JobLogLine> jobs;
  {
    const int dfd = ::open(opt.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      if (const auto text = read_at(dfd, "joblog")) jobs = parse_joblog(*text);
      ::close(dfd);
    }
  }
  // The pointers lead into jobs, which must not change from here on.
  std::map<long, const JobLogLine*> job_by_seq;
  for (const auto& j : jobs) job_by_seq[j.seq] = &j;
  const std::size_t k = std::max<std::size_t>(1, opt.events_per_job);

  // The events of this run without a record: why, as far as the job log tells. A job killed
  // for --timeout ended its running event (the first of its group without a record): that
  // event is failed, and gets its record here so that only --resume-failed runs it again.
  std::map<std::string, std::pair<std::string, std::string>> not_run_reason;  // message, host
  // This is taken once, before records are written below. With k = 3 and only event 0 recorded,
  // event 1 gets the timeout record and event 2 still sees event 1 as unrecorded, so it stays not
  // run. Asking the disk again for event 2 would make it look like the running one too.
  std::vector<bool> recorded(run.size());
  for (std::size_t i = 0; i < run.size(); ++i)
    recorded[i] = read_record(opt.root, run[i].name).has_value();
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& e = run[i];
    if (recorded[i]) continue;
    // Events count from 0 and jobs from 1: with k = 3, event 5 is in group 1 and so in job 2. This
    // holds only while run.tsv and k are those the job log was made with.
    const auto it = job_by_seq.find(static_cast<long>(i / k) + 1);
    if (it == job_by_seq.end() || opt.stopped) continue;
    const JobLogLine& j = *it->second;
    const bool local = j.host.empty() || j.host == ":";
    if (j.exitval == -1 && !opt.timeout.empty()) {
      const auto begin = recorded.begin() + static_cast<std::ptrdiff_t>((i / k) * k);
      // The search covers the group from its start up to, but not including, this event; finding
      // no gap there means this event is the first without a record.
      if (std::find(begin, recorded.begin() + static_cast<std::ptrdiff_t>(i), false) ==
          recorded.begin() + static_cast<std::ptrdiff_t>(i)) {
        // The status follows the shell's form for a killed process: signal 9 gives 137, and a log
        // without a signal is taken as 15 and gives 143.
        Record r{128 + (j.signal != 0 ? j.signal : 15),
                 j.runtime,
                 opt.version,
                 local ? "" : j.host,
                 "timed out (--timeout " + opt.timeout + ")"};
        const fs::path dir = opt.root / "events" / e.name;
        std::error_code ec;
        fs::create_directories(dir, ec);
        replace_books_file(dir, record_file, format_record(r));
        continue;
      }
      not_run_reason[e.name] = {"not run: its job timed out (--timeout " + opt.timeout + ")", ""};
    } else if (j.exitval == 255 && !local) {
      not_run_reason[e.name] = {
          "not run: host " + j.host + " lost (ssh exit 255: connection lost or refused)", j.host};
    } else if (j.signal != 0) {
      not_run_reason[e.name] = {"not run: its job was killed by signal " +
                                    std::to_string(j.signal) + (local ? "" : " on " + j.host),
                                local ? "" : j.host};
    } else if (!local && j.exitval != 0 && j.exitval != 75) {
      // The transport's own failure (srun on a node that failed): the event may never have
      // started there.
      not_run_reason[e.name] = {"not run: its job on " + j.host + " ended (exit " +
                                    std::to_string(j.exitval) + ") without a record of its run: " +
                                    "host " + j.host + " lost, or the record not written",
                                j.host};
    } else {
      not_run_reason[e.name] = {"not run: no record of its run (" +
                                    (opt.root / "events" / e.name / record_file).string() +
                                    " could not be written)",
                                local ? "" : j.host};
    }
  }

  // Column names: those of the first event summary found, else the event program's.
  std::vector<std::string> cols;
  // The search ends at the first usable summary and looks at no more than 200 events, which bounds
  // the reading when none of them wrote one.
  for (std::size_t i = 0; i < events.size() && i < 200 && cols.empty(); ++i)
    if (const auto s = read_summary(opt.root, events[i].name)) cols = s->header;
  if (cols.empty()) cols = parse_csv(opt.fallback_header + "\n").at(0);
  // A missing column gives cols.size(). The lambda sees cols by reference, so have_quality must be
  // settled before the column is added, and the indexes taken after.
  const auto col = [&](const char* name) {
    const auto it = std::find(cols.begin(), cols.end(), name);
    return static_cast<std::size_t>(it - cols.begin());
  };
  Counts n;
  n.have_quality = col("quality") < cols.size();
  if (!n.have_quality) cols.emplace_back("quality");
  const std::size_t c_ti = col("ti_file"), c_st = col("exit_status"), c_msg = col("message"),
                    c_q = col("quality");
  if (c_st == cols.size() || c_msg == cols.size())
    throw std::runtime_error("the event summaries have no exit_status or message column");

  std::string summary = "event";
  for (const auto& c : cols) summary.append(",").append(csv_field(c));
  summary.append(",roedp_version,wall_time_s,host\n");
  std::string failed, not_run;
  for (const auto& e : events) {
    ++n.all;
    std::vector<std::string> f(cols.size());
    const auto rec = read_record(opt.root, e.name);
    std::string version, wall, host;
    bool ok = false;
    if (!rec) {
      const auto it = not_run_reason.find(e.name);
      f[c_msg] = it != not_run_reason.end() ? it->second.first : "not run";
      if (it != not_run_reason.end()) host = it->second.second;
    } else {
      const auto s = read_summary(opt.root, e.name);
      if (s) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
          // Values are matched by column name, so a summary with its columns in another order
          // still lands in the right places.
          const auto at = std::find(s->header.begin(), s->header.end(), cols[c]);
          const auto idx = static_cast<std::size_t>(at - s->header.begin());
          if (idx < s->row.size()) f[c] = s->row[idx];
        }
      }
      version = rec->version;
      wall = rec->wall_s;
      host = rec->host;
      const int st = rec->status;
      // Success needs all three: status 0 in the record, a readable summary, and "0" in its
      // exit_status. If only the last differs, the event counts as failed and keeps the status and
      // message of its own summary.
      ok = st == 0 && s && f[c_st] == "0";
      if (st != 0 || !s) {
        const int sig = st > 128 ? st - 128 : 0;
        std::string msg = f[c_msg];
        if (!rec->note.empty() || sig != 0) {
          std::string why = rec->note;
          if (sig != 0)
            why +=
                (why.empty() ? "" : ", ") + std::string("killed by signal ") + std::to_string(sig);
          // The batch's reason goes before the event's own message: the note "timed out", status
          // 143 and message "x" give "timed out, killed by signal 15: x".
          msg = msg.empty() ? why : why + ": " + msg;
        } else if (msg.empty()) {
          // The error output is only a fallback, for a failure with no note, no signal and no
          // message.
          const auto err = read_event_file(opt.root, e.name, "stderr.txt");
          msg = err ? last_line(*err) : "";
          if (msg.empty()) msg = s ? "exit status " + std::to_string(st) : "no summary.csv written";
        }
        f[c_msg] = msg;
        f[c_st] = std::to_string(st);
      }
    }
    f[c_ti] = e.file;
    summary.append(csv_field(e.name));
    for (const auto& v : f) summary.append(",").append(csv_field(v));
    summary.append(",").append(csv_field(version)).append(",").append(csv_field(wall));
    summary.append(",").append(csv_field(host)).append("\n");
    if (ok) {
      ++n.ok;
      if (f[c_q] == "suspect") ++n.suspect;
      if (f[c_q] == "bad") ++n.bad;
    } else if (!rec) {
      ++n.not_run;
      // The status column stays empty, so the input file is the third column here as it is in
      // failed.txt.
      not_run.append(e.name + "\t\t" + e.file + "\t" + one_line(f[c_msg]) + "\n");
    } else {
      ++n.failed;
      failed.append(e.name + "\t" + f[c_st] + "\t" + e.file + "\t" +
                    one_line(failure_message(f[c_msg], opt.root, e.file)) + "\t" +
                    failure_class(rec->status, f[c_msg]) + "\n");
    }
  }
  replace_books_file(opt.root, "summary.csv", summary);
  replace_books_file(opt.root, "failed.txt", failed);
  replace_books_file(opt.root, "not_run.txt", not_run);
  return n;
}

// The first match wins, so the order is part of the result: "timed out, killed by signal 15" with
// status 143 is a timeout, not a signal, and "cannot write x: No such file" is a write failure,
// not an input one. The tests are case-sensitive, and rfind(..., 0) == 0 asks for a prefix.
std::string failure_class(int status, std::string_view m) {
  const auto has = [&](std::string_view what) { return m.find(what) != std::string_view::npos; };
  if (has("timed out")) return "timeout";
  if (has("ssh to ")) return "host";
  if (status > 128 || has("killed by signal")) return "signal";
  if (has("out of memory")) return "memory";
  if (has("cannot write") || has("No space left") || has("cannot create") || has("cannot make") ||
      has("Read-only file system") || has("Disk quota"))
    return "write";
  if (status == 2) return "usage";
  if (m.rfind("STOP", 0) == 0 || has("non-finite") || has("topside") || has("correction"))
    return "retrieval";
  if (has("cannot open") || has("cannot read") || has("truncated") || has("No such file") ||
      has("neither a NetCDF file") || has("changed while reading") || has("Error! Open") ||
      has("empty") || has("not a number") || m.rfind("ERROR: ", 0) == 0)
    return "input";
  return "other";
}

std::string failure_message(std::string_view message,
                            const std::filesystem::path& root,
                            const std::string& input) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // is not replaced again. An empty search text would match everywhere, hence the early return.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string s(message);
  // The input goes first: with root /b and input /b/in/x.nc, removing "/b/" first would leave
  // "in/x.nc", which the full input path no longer matches.
  s = replace_all(std::move(s), input, std::filesystem::path(input).filename().string());
  return replace_all(std::move(s), root.string() + "/", "");
}

void replace_books_file(const fs::path& root, const char* name, const std::string& content) {
  try {
    replace_file_atomically(root, name, content);
  } catch (const StopRun& s) {
    // Turns StopRun into the exception type callers handle, and cuts the 7 characters of "ERROR: "
    // because books_main puts its own program name in front.
    throw std::runtime_error(s.stderr_line.rfind("ERROR: ", 0) == 0 ? s.stderr_line.substr(7)
                                                                    : s.stderr_line);
  }
}

}  // namespace roedp::batch
