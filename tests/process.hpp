#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace roedp::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

/// Runs program with argv (argv[0] included) in directory cwd and waits for it.
RunResult run_process(const std::string& program,
                      const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd);

}  // namespace roedp::testing
