#pragma once

// Work on untrusted input in a child process, so that a fault of a library it calls (a crash,
// a double free, an allocation of many gigabytes, an endless loop) ends the child instead of
// the caller.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace roedp {

struct IsolationLimits {
  std::size_t memory_bytes = std::size_t{512} << 20;  // address space the child may add
  int cpu_seconds = 30;
  int wall_seconds = 120;  // also for a child that waits without using CPU time
};

/// What the child handed back: its bytes, or why there are none.
struct IsolatedResult {
  bool ok = false;
  bool stopped = false;  // failure is the line of a StopRun that work threw, as it stands
  std::string data;      // what work returned (ok)
  std::string failure;   // the StopRun line work ended with, or how the child died (!ok)
};

/// Runs work in a forked child under limits and returns the bytes it returns. A StopRun it
/// throws comes back as its line; running out of memory, a signal or any other end of the
/// child comes back as a failure that says how it ended. Call it while the process runs one
/// thread (the child is a copy of the calling thread only).
IsolatedResult run_isolated(const std::function<std::string()>& work,
                            const IsolationLimits& limits = {});

/// Work a zygote runs: a function of the bytes of a request.
using IsolatedWork = std::string (*)(std::string_view request);

/// A small process, forked while the caller is still small, that forks the child of each
/// request as run_isolated does and hands back what it got: a large caller (a worker of many
/// events) then does not copy itself into every child, nor pay for the faults on its own
/// memory that each fork leaves it. A fresh child per request, so nothing of one input reaches
/// the next. What the child says on its standard error reaches the caller's standard error
/// of the moment. When the zygote cannot start or is gone, run() works as run_isolated.
class IsolationZygote {
 public:
  explicit IsolationZygote(IsolatedWork work);
  IsolationZygote(const IsolationZygote&) = delete;
  IsolationZygote& operator=(const IsolationZygote&) = delete;
  ~IsolationZygote();

  IsolatedResult run(std::string_view request, const IsolationLimits& limits = {});
  bool started() const { return fd_ >= 0; }
  int pid() const { return pid_; }  // of the zygote, -1 when there is none

 private:
  void stop();
  IsolatedWork work_;
  int pid_ = -1;
  int fd_ = -1;
};

}  // namespace roedp
