/*
 * Runs a program in a forked child with stdout and stderr sent to capture files, and reports its
 * end as a RunResult. The constructor starts the child, wait() reaps it and reads the files, and
 * the destructor kills and reaps a child not yet waited for. A positive pid_ marks that state.
 */
#include "tests/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace roedp::testing {

Process::Process(const std::string& program,
                 const std::vector<std::string>& argv,
                 const std::filesystem::path& cwd,
                 const std::function<void()>& in_child) {
  // Paths and argument pointers are built before the fork, so the child need not allocate them.
  const std::string out_path = (capture_.path() / "stdout").string();
  const std::string err_path = (capture_.path() / "stderr").string();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 means the setup failed, 127 that execv did; _exit skips the atexit handlers inherited
    // from the parent.
    if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (in_child) in_child();
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

RunResult Process::wait() {
  int st = 0;
  struct rusage usage {};
  ::wait4(pid_, &st, 0, &usage);
  // Keeps the destructor from signalling a pid the system may have reused.
  pid_ = -1;
  RunResult r;
  r.max_rss_kb = usage.ru_maxrss;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_text(capture_.path() / "stdout");
  r.err = read_text(capture_.path() / "stderr");
  return r;
}

RunResult run_process(const std::string& program,
                      const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd,
                      const std::function<void()>& in_child) {
  return Process(program, argv, cwd, in_child).wait();
}

}  // namespace roedp::testing
