#include "batch/job.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "batch/books.hpp"
#include "common/io.hpp"
#include "common/stop_run.hpp"

namespace roedp::batch {

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop_signal = 0;
volatile pid_t running_event = 0;

extern "C" void on_stop(int sig) {
  if (stop_signal == 0) stop_signal = sig;
  if (running_event > 0) ::kill(running_event, sig);  // our own child, not yet reaped
}

bool stop_like(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Starts the event program with args; with `list`, that text on its standard input, else its
// output into stdout.txt (or nowhere) and stderr.txt of dir, its working directory. The wait
// status, or -1 when it could not be started.
int run_program(std::vector<std::string> args,
                const fs::path& dir,
                bool keep_stdout,
                const std::string* list) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fd[2] = {-1, -1};
  if (list != nullptr && ::pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;

  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    if (list != nullptr) {
      // The worker's own messages are not the batch's: each event's go to its stderr.txt.
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (::dup2(pipe_fd[0], 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
        ::_exit(75);
    } else {
      if (::chdir(dir.c_str()) != 0) ::_exit(75);
      const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
      const int out = keep_stdout ? ::open("stdout.txt", flags, 0666)
                                  : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const int err = ::open("stderr.txt", flags, 0666);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(75);
    }
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "roedp-batch: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  running_event = pid;
  if (stop_signal != 0) ::kill(pid, stop_signal);  // came between the check and the fork
  if (list != nullptr) {
    ::close(pipe_fd[0]);
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < list->size()) {
      const ssize_t n = ::write(pipe_fd[1], list->data() + done, list->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the worker ended early: its status tells
      done += static_cast<std::size_t>(n);
    }
    ::close(pipe_fd[1]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  running_event = 0;
  return status;
}

bool crash_signal(int sig) { return sig != 0 && !stop_like(sig); }

std::string wall_text(long long ms) {
  char wall[32];
  std::snprintf(wall, sizeof wall, "%lld.%03lld", ms / 1000, ms % 1000);
  return wall;
}

// The outputs an event directory does not keep with --keep products.
void drop_run_files(const fs::path& dir) {
  std::error_code ec;
  for (const std::string_view name :
       {run_files::profile, run_files::inversion_log, run_files::fit_log, run_files::joint_log})
    fs::remove(dir / name, ec);
}

struct JobEvent {
  std::string name, file;
  fs::path dir;
};

// The events one after another, one process each. The job's exit status.
int run_each(const JobSettings& s, const std::vector<JobEvent>& events, const std::string& host) {
  for (const auto& ev : events) {
    if (stop_signal != 0) break;
    std::vector<std::string> args{s.event_program};
    args.insert(args.end(), s.event_options.begin(), s.event_options.end());
    for (const char* a : {"--output-dir", "."}) args.emplace_back(a);
    args.push_back(ev.file);
    const auto t0 = std::chrono::steady_clock::now();
    const int ws = run_program(std::move(args), ev.dir, !s.keep_products, nullptr);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (ws < 0) return 75;
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 75 && !fs::exists(ev.dir / "stderr.txt")) return 75;
    const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    if (sig != 0 && (stop_signal != 0 || stop_like(sig))) return 128 + sig;  // it has not run
    if (s.keep_products) drop_run_files(ev.dir);
    const Record r{sig != 0 ? 128 + sig : WEXITSTATUS(ws), wall_text(ms), s.version, host, ""};
    try {
      replace_file_atomically(ev.dir, record_file, format_record(r));
    } catch (const StopRun&) {
      return 75;
    }
  }
  return 0;
}

// The host put into the records the worker wrote without one.
void add_host(const fs::path& root,
              const std::vector<JobEvent>& events,
              std::size_t first,
              const std::string& host) {
  for (std::size_t i = first; i < events.size(); ++i) {
    auto r = read_record(root, events[i].name);
    if (!r || !r->host.empty()) continue;
    r->host = host;
    try {
      replace_file_atomically(events[i].dir, record_file, format_record(*r));
    } catch (const StopRun&) {
      // the record stands without its host
    }
  }
}

// The events given to one worker process at a time; a crash of the worker is the running
// event's failure, and a new worker goes on with the events after it.
int run_worker(const JobSettings& s,
               const fs::path& root,
               const std::vector<JobEvent>& events,
               const std::string& host) {
  std::size_t first = 0;
  while (first < events.size() && stop_signal == 0) {
    std::string list;
    for (std::size_t i = first; i < events.size(); ++i)
      list.append(events[i].dir.string()).append("\t").append(events[i].file).append("\n");
    std::vector<std::string> args{s.event_program};
    args.insert(args.end(), s.event_options.begin(), s.event_options.end());
    if (s.keep_products) args.insert(args.end(), {"--keep", "products"});
    args.insert(args.end(), {"--events-from", "-"});
    const auto t0 = std::chrono::steady_clock::now();
    const int ws = run_program(std::move(args), root, true, &list);
    if (ws < 0) return 75;
    add_host(root, events, first, host);
    const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    if (stop_signal != 0 || (sig != 0 && stop_like(sig))) return 128 + (sig != 0 ? sig : SIGTERM);
    // The worker's 1: an event failed, and has its record.
    if (!crash_signal(sig)) return WEXITSTATUS(ws) == 1 ? 0 : WEXITSTATUS(ws);
    // The crashed event: the first without its record.
    while (first < events.size() && read_record(root, events[first].name)) ++first;
    if (first == events.size()) return 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const Record r{128 + sig, wall_text(ms), s.version, host, ""};
    try {
      replace_file_atomically(events[first].dir, record_file, format_record(r));
    } catch (const StopRun&) {
      return 75;
    }
    ++first;
  }
  return stop_signal != 0 ? 128 + stop_signal : 0;  // a stop ends the job by its signal below
}

}  // namespace

int run_job(const JobSettings& s, std::span<const std::string> events) {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  const std::string host = host_name();
  std::vector<JobEvent> job;
  for (const auto& arg : events) {
    const auto tab = arg.find('\t');
    const std::string name = arg.substr(0, tab);
    if (tab == std::string::npos || name.empty() || name.find('/') != std::string::npos ||
        name == "." || name == "..")
      return 2;
    job.push_back({name, arg.substr(tab + 1), s.root / "events" / name});
  }
  // Fresh directories for every attempt: an earlier, killed attempt leaves nothing behind.
  for (const auto& ev : job) {
    std::error_code ec;
    fs::remove_all(ev.dir, ec);
    if (ec || !fs::create_directory(ev.dir, ec) || ec) return 75;
  }
  const int status = s.worker ? run_worker(s, s.root, job, host) : run_each(s, job, host);
  if (const int sig = stop_signal; sig != 0) {
    std::signal(sig, SIG_DFL);
    ::raise(sig);
    return 128 + sig;
  }
  return status;
}

}  // namespace roedp::batch
