#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace roedp::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  long max_rss_kb = 0;  // peak resident memory
};

/// Runs program with argv (argv[0] included) in directory cwd and waits for it. in_child runs
/// in the child just before the program starts (limits, alarms; only async-signal-safe calls).
RunResult run_process(const std::string& program,
                      const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd,
                      const std::function<void()>& in_child = {});

}  // namespace roedp::testing
