#include "run/run_main.hpp"

#include <optional>

#include "common/fixed_width.hpp"
#include "common/free_form.hpp"
#include "common/stop_run.hpp"
#include "obs/readTiData.hpp"
#include "run/retrieval.hpp"

namespace roedp {

namespace {

constexpr const char* profile_file = "neprof_iter9.test";

void usage(std::string_view invocation, Io& io) {
  // The name is held in 40 characters and shown without its trailing blanks.
  std::string name(invocation.substr(0, 40));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  io.out_line(free_line("Function: process ti* File and generate full EDP file"));
  io.out_line(
      free_line("Input   : tiFln       : ti* file name (e.g. ti.11_261_l220_13_37323_6.test)"));
  io.out_line(free_line("Usage   :", name, " ti.11_261_l220_13_37323_6.test"));
}

}  // namespace

void write_profile(const ExtProfile& e, Io& io) {
  // The other files are complete first: a run whose logs or side file could not be written
  // leaves no new profile behind.
  io.finish();
  std::string content;
  content.reserve(static_cast<std::size_t>(e.next) * 43);
  Line line;
  for (std::size_t i = 0; i < static_cast<std::size_t>(e.next); ++i) {
    line.clear().F(12, 6, e.ext_alt[i]).X().E(16, 8, e.ext_ne[i]).X().E(12, 4, e.ext_sigma[i]);
    content.append(line.str());
    content.push_back('\n');
  }
  io.write_file_atomically(profile_file, content);
}

namespace {

int run(std::span<const std::string> args, Io& io) {
  if (args.size() != 2) {
    usage(args.empty() ? std::string_view() : std::string_view(args[0]), io);
    return 2;
  }
  const std::optional<TiData> sti = readTiData(args[1], io);
  if (!sti) return 1;  // the reader has written its line
  InversionCache cache;
  const RetrievalResult res = retrieve(*sti, RetrievalSettings{}, io, cache);
  if (!res.complete) return 1;  // the correction has written its failure line
  write_profile(res.ext, io);
  return 0;
}

}  // namespace

int finish_run(Io& io, int status) {
  try {
    io.finish();
  } catch (const StopRun& s) {
    io.err << s.stderr_line << '\n';
    return s.exit_status;
  }
  return status;
}

int run_main(std::span<const std::string> args, Io& io) {
  int status = 0;
  try {
    status = run(args, io);
  } catch (const StopRun& s) {
    // Everything written before the stop goes into its files first.
    status = finish_run(io, s.exit_status);
    if (!s.stderr_line.empty()) io.err << s.stderr_line << '\n';
    io.err.flush();
    return status == 0 ? 1 : status;
  }
  return finish_run(io, status);
}

}  // namespace roedp
