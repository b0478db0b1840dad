// The whole run on small arbitrary ti files, each in its own scratch directory: a clean
// result (status 0 with a profile file) or a failure status, never a crash or a hang.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run/commands/run_main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;  // keep runs short: the side file grows as n^2
  char tmpl[] = "/tmp/roedp_fuzz_run_XXXXXX";
  const std::filesystem::path dir(::mkdtemp(tmpl));
  const std::filesystem::path file = dir / "input.ti";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream out, err;
  int status = 0;
  {
    roedp::Io io(out, err, dir);
    const std::vector<std::string> args = {"roedp", file.string()};
    status = roedp::run_main(args, io);
  }
  const bool profile = std::filesystem::exists(dir / "neprof_iter9.test");
  std::filesystem::remove_all(dir);
  if (status == 0 && !profile) __builtin_trap();
  if (status != 0 && status != 1) __builtin_trap();
  if (status != 0 && profile) __builtin_trap();
  return 0;
}
