#include "common/isolated.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "common/stop_run.hpp"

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

}  // namespace

IsolatedResult run_isolated(const std::function<std::string()>& work,
                            const IsolationLimits& limits) {
  IsolatedResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.failure = std::string("cannot start the reading process: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.failure = std::string("cannot start the reading process: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], work, limits);
  }
  ::close(fds[1]);
  std::string got;
  char buf[1 << 16];
  for (;;) {
    const ssize_t k = ::read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !got.empty();
  if (!clean) {
    if (WIFSIGNALED(status)) {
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

}  // namespace roedp
