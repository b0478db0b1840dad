#include "tests/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "common/testing/test_support.hpp"

namespace roedp::testing {

RunResult run_process(const std::string& program,
                      const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd,
                      const std::function<void()>& in_child) {
  TempDir capture;
  const std::string out_path = (capture.path() / "stdout").string();
  const std::string err_path = (capture.path() / "stderr").string();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (in_child) in_child();
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  int st = 0;
  struct rusage usage {};
  ::wait4(pid, &st, 0, &usage);
  RunResult r;
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

}  // namespace roedp::testing
