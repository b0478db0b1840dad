#include "common/isolated.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

#include "common/stop_run.hpp"

// Set by a sanitizer runtime (and the fuzzer's) when one is linked in; absent otherwise.
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace roedp {

namespace {

/// The address space the process uses now, from /proc/self/statm (0 when unknown).
std::size_t address_space_now() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  const int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  return got == 1 ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// What the child sends: one tag byte, then the result or the failure line.
constexpr char tag_result = 'R', tag_stop = 'S', tag_memory = 'M', tag_error = 'E';

[[noreturn]] void child(int fd,
                        const std::function<std::string()>& work,
                        const IsolationLimits& l) {
  // A fault ends the child plainly, for the parent to report: no handler of the caller's
  // (a sanitizer's or a fuzzer's) takes the child's fault for its own.
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) ::signal(sig, SIG_DFL);
  if (&__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const rlim_t cpu = static_cast<rlim_t>(l.cpu_seconds);
  const rlimit cpu_limit{cpu, cpu + 1};
  ::setrlimit(RLIMIT_CPU, &cpu_limit);
  // Relative to what is mapped already: a sanitizer's shadow memory counts too.
  const rlim_t as = static_cast<rlim_t>(address_space_now() + l.memory_bytes);
  const rlimit as_limit{as, as};
  ::setrlimit(RLIMIT_AS, &as_limit);
  std::string message;
  char tag = tag_result;
  try {
    message = work();
  } catch (const StopRun& s) {
    tag = tag_stop;
    message = s.stderr_line;
  } catch (const std::bad_alloc&) {
    tag = tag_memory;
    message.clear();
  } catch (const std::exception& e) {
    tag = tag_error;
    message = e.what();
  } catch (...) {
    tag = tag_error;
    message = "an unknown exception";
  }
  const bool sent = write_all(fd, &tag, 1) && write_all(fd, message.data(), message.size());
  // No exit handlers and no flushing of the parent's buffered output, which the child shares.
  ::_exit(sent ? 0 : 1);
}

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

/// What a sanitizer said of a child that it ended, in brief: its error and the first frame
/// outside the sanitizer ("AddressSanitizer: BUS in H5MM_xfree"), or "" when it said nothing.
std::string sanitizer_brief(const std::string& err) {
  const std::size_t e = err.find("ERROR: ");
  const std::size_t s = e == std::string::npos ? e : err.find("Sanitizer", e);
  if (s == std::string::npos) return "";
  const std::size_t start = e + 7;
  std::size_t end = err.find('\n', start);
  for (const char* stop : {" on ", " at ", " (", " in thread"})
    end = std::min(end, err.find(stop, start));
  std::string brief = err.substr(start, std::min<std::size_t>(end - start, 80));
  // Frames: "    #1 0x7f... in FUNCTION (LIBRARY+0x...)".
  std::istringstream lines(err.substr(s));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t hash = line.find('#'), in = line.find(" in ");
    if (hash == std::string::npos || in == std::string::npos || hash > in) continue;
    if (line.find("sanitizer") != std::string::npos || line.find("asan") != std::string::npos ||
        line.find("interceptor") != std::string::npos)
      continue;
    const std::string fn = line.substr(in + 4, line.find(' ', in + 4) - in - 4);
    if (fn.empty()) continue;
    brief.append(" in ").append(fn);
    break;
  }
  return brief;
}

}  // namespace

namespace {

/// run_isolated, with what the child said on its standard error kept in messages (nullptr:
/// written to standard error) when it ended well.
IsolatedResult isolate(const std::function<std::string()>& work,
                       const IsolationLimits& limits,
                       std::string* messages) {
  IsolatedResult r;
  // The child's result, and its standard error: a library's messages, or a sanitizer's
  // report of the library's fault, which the caller gets in brief instead of as a report.
  int fds[2], errs[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.failure = std::string("cannot start the reading process: ") + std::strerror(errno);
    return r;
  }
  if (::pipe2(errs, O_CLOEXEC) != 0) {
    r.failure = std::string("cannot start the reading process: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.failure = std::string("cannot start the reading process: ") + std::strerror(errno);
    for (const int fd : {fds[0], fds[1], errs[0], errs[1]}) ::close(fd);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::close(errs[0]);
    ::dup2(errs[1], STDERR_FILENO);
    child(fds[1], work, limits);
  }
  ::close(fds[1]);
  ::close(errs[1]);
  std::string got, err;
  constexpr std::size_t err_kept = std::size_t{1} << 16;
  char buf[1 << 16];
  pollfd p[2] = {{fds[0], POLLIN, 0}, {errs[0], POLLIN, 0}};
  // A child that waits instead of working (a lock held by another thread at the fork, a
  // library blocked) uses no CPU time: it is ended after a wall-clock limit too.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall_seconds);
  bool late = false;
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!late && left.count() <= 0) {
      late = true;
      ::kill(pid, SIGKILL);  // our own child, not yet waited for
    }
    const int ready =
        ::poll(p, 2, late ? -1 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& q : p) {
      if (q.fd < 0 || q.revents == 0) continue;
      const ssize_t k = ::read(q.fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ::close(q.fd);
        q.fd = -1;
        continue;
      }
      std::string& to = &q == &p[0] ? got : err;
      if (&to == &got || err.size() < err_kept) to.append(buf, static_cast<std::size_t>(k));
    }
  }
  for (const pollfd& q : p)
    if (q.fd >= 0) ::close(q.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !got.empty();
  if (clean && messages != nullptr) {
    *messages = std::move(err);
  } else if (clean && !err.empty()) {
    // What a library said while it worked goes on to standard error.
    std::size_t done = 0;
    while (done < err.size()) {
      const ssize_t k = ::write(STDERR_FILENO, err.data() + done, err.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
  }
  if (!clean) {
    if (late) {
      r.failure = "the reading process did not finish in " + std::to_string(limits.wall_seconds) +
                  " s and was stopped";
    } else if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      r.failure = sig == SIGXCPU || sig == SIGKILL
                      ? "the reading process was stopped after " +
                            std::to_string(limits.cpu_seconds) + " s of CPU time or killed"
                      : "the reading process ended with signal " + std::to_string(sig) + " (" +
                            ::strsignal(sig) + ")";
    } else {
      r.failure = "the reading process ended with exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (const std::string brief = sanitizer_brief(err); !brief.empty())
      r.failure.append(" (").append(brief).append(")");
    return r;
  }
  const char tag = got[0];
  got.erase(0, 1);
  switch (tag) {
    case tag_result:
      r.ok = true;
      r.data = std::move(got);
      break;
    case tag_stop:
      r.stopped = true;
      r.failure = std::move(got);
      break;
    case tag_memory:
      r.failure = "it needs more than " + mebibytes(limits.memory_bytes) + " of memory to read";
      break;
    default:
      r.failure = "the reading process failed: " + got;
      break;
  }
  return r;
}

// ---- the zygote -------------------------------------------------------------------------------
// Frames on its socket: a request (its bytes, then the limits) and an answer (ok, stopped,
// data, failure, messages), each string as a length and its bytes.

class Frame {
 public:
  void u64(std::uint64_t x) { s_.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void str(std::string_view t) {
    u64(t.size());
    s_.append(t);
  }
  const std::string& bytes() const { return s_; }

 private:
  std::string s_;
};

/// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_exactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_u64(int fd, std::uint64_t& x) { return read_exactly(fd, reinterpret_cast<char*>(&x), 8); }

bool read_str(int fd, std::string& s, std::uint64_t max) {
  std::uint64_t n = 0;
  if (!read_u64(fd, n) || n > max) return false;
  s.resize(static_cast<std::size_t>(n));
  return read_exactly(fd, s.data(), s.size());
}

constexpr std::uint64_t max_frame_string = std::uint64_t{1} << 34;

[[noreturn]] void zygote_main(int fd, IsolatedWork work) {
  // Nothing of the caller's but the socket: no stream it holds stays open after it has gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (const int std_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (null >= 0) ::dup2(null, std_fd);
  if (::dup2(fd, 3) != 3) ::_exit(1);
  ::close_range(4, ~0U, 0);
  // A stop of the batch is the caller's to handle; the work in hand ends under its limits.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::string request;
    std::uint64_t memory = 0, cpu = 0, wall = 0;
    if (!read_str(3, request, max_frame_string) || !read_u64(3, memory) || !read_u64(3, cpu) ||
        !read_u64(3, wall))
      ::_exit(0);  // the caller has gone
    IsolationLimits l;
    l.memory_bytes = static_cast<std::size_t>(memory);
    l.cpu_seconds = static_cast<int>(cpu);
    l.wall_seconds = static_cast<int>(wall);
    std::string messages;
    const IsolatedResult r = isolate([&] { return work(request); }, l, &messages);
    Frame a;
    a.u64(r.ok ? 1 : 0);
    a.u64(r.stopped ? 1 : 0);
    a.str(r.data);
    a.str(r.failure);
    a.str(messages);
    if (!write_all(3, a.bytes().data(), a.bytes().size())) ::_exit(0);
  }
}

}  // namespace

IsolatedResult run_isolated(const std::function<std::string()>& work,
                            const IsolationLimits& limits) {
  return isolate(work, limits, nullptr);
}

IsolationZygote::IsolationZygote(IsolatedWork work) : work_(work) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return;
  }
  if (pid == 0) {
    ::close(sv[0]);
    zygote_main(sv[1], work);
  }
  ::close(sv[1]);
  pid_ = pid;
  fd_ = sv[0];
}

IsolationZygote::~IsolationZygote() { stop(); }

void IsolationZygote::stop() {
  if (fd_ >= 0) ::close(fd_);  // the zygote ends at the end of its requests
  fd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

IsolatedResult IsolationZygote::run(std::string_view request, const IsolationLimits& limits) {
  if (fd_ >= 0) {
    Frame q;
    q.str(request);
    q.u64(limits.memory_bytes);
    q.u64(static_cast<std::uint64_t>(std::max(limits.cpu_seconds, 0)));
    q.u64(static_cast<std::uint64_t>(std::max(limits.wall_seconds, 0)));
    // The zygote answers within the child's wall-clock limit; one that does not is ended.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::max(limits.wall_seconds, 0) + 30);
    IsolatedResult r;
    std::string messages;
    std::uint64_t ok = 0, stopped = 0;
    const auto answered = [&] {
      pollfd p{fd_, POLLIN, 0};
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int k = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (k > 0) break;
        if (k < 0 && errno != EINTR) return false;
      }
      return read_u64(fd_, ok) && read_u64(fd_, stopped) &&
             read_str(fd_, r.data, max_frame_string) &&
             read_str(fd_, r.failure, max_frame_string) &&
             read_str(fd_, messages, max_frame_string);
    };
    const auto sent = [&] {
      const char* p = q.bytes().data();
      std::size_t n = q.bytes().size();
      while (n > 0) {
        const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);  // a gone zygote is no SIGPIPE
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
      }
      return true;
    };
    if (sent() && answered()) {
      r.ok = ok != 0;
      r.stopped = stopped != 0;
      if (!messages.empty()) write_all(STDERR_FILENO, messages.data(), messages.size());
      return r;
    }
    // The zygote is gone or stuck: the work runs as it would without one, this time and after.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    stop();
  }
  const std::string copy(request);
  return isolate([&] { return work_(copy); }, limits, nullptr);
}

}  // namespace roedp
