#include "run/commands/run_main.hpp"

#include <exception>

#include "common/free_form.hpp"
#include "run/commands/run_control.hpp"
#include "run/commands/run_outputs.hpp"

namespace roedp {

namespace {

void usage(std::string_view invocation, Io& io) {
  // The name is held in 40 characters and shown without its trailing blanks.
  std::string name(invocation.substr(0, 40));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  io.out_line(free_line("Function: process ti* File and generate full EDP file"));
  io.out_line(
      free_line("Input   : tiFln       : ti* file name (e.g. ti.11_261_l220_13_37323_6.test)"));
  io.out_line(free_line("Usage   :", name, " ti.11_261_l220_13_37323_6.test"));
}

int run(std::span<const std::string> args, Io& io) {
  int status = 0;
  const RunEnd end = run_guarded(io, [&] {
    if (args.size() != 2) {
      usage(args.empty() ? std::string_view() : std::string_view(args[0]), io);
      status = 2;
      return;
    }
    // A ti file at the name of an output would be lost: refused before anything is written.
    const std::vector<RunOutput> outputs = run_outputs(io.dir, {Method::classic, true});
    if (const std::string clash = output_clash(outputs, args[1]); !clash.empty()) {
      io.err << "roedp: " << clash << '\n';
      status = 2;
      return;
    }
    const DirectoryLock lock(io.dir);  // one run at a time in the directory
    remove_earlier_outputs(outputs, args[1]);
    EventOutcome outcome;
    run_event(args[1], RetrievalSettings{}, io, outcome);
    status = outcome.outcome == Outcome::complete ? 0 : 1;
  });
  return end.exit_status(status);
}

}  // namespace

int run_main(std::span<const std::string> args, Io& io) {
  try {
    return run(args, io);
  } catch (const std::exception& e) {
    // Outside the guarded work (its own set-up): nothing more can be written.
    io.err << stop_of(e).stderr_line << '\n';
    return 1;
  }
}

}  // namespace roedp
