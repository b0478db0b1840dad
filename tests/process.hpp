#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  long max_rss_kb = 0;  // peak resident memory
};

/// A program started as a child process (see run_process); killed if not waited for.
class Process {
 public:
  Process(const std::string& program,
          const std::vector<std::string>& argv,
          const std::filesystem::path& cwd,
          const std::function<void()>& in_child = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  /// Waits for the end of the process and collects what it wrote.
  RunResult wait();

 private:
  TempDir capture_;
  int pid_ = -1;
};

/// Runs program with argv (argv[0] included) in directory cwd and waits for it. in_child runs
/// in the child just before the program starts (limits, alarms; only async-signal-safe calls).
RunResult run_process(const std::string& program,
                      const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd,
                      const std::function<void()>& in_child = {});

}  // namespace roedp::testing
