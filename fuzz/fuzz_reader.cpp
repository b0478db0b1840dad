// The ti reader on arbitrary bytes: it either reads a set or stops with a diagnostic.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/stop_run.hpp"
#include "obs/readTiData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process by the static initialiser; each later input truncates and rewrites the
  // same input.ti in it.
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/roedp_fuzz_reader_XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl));
  }();
  const std::filesystem::path file = dir / "input.ti";
  {
    // The enclosing block closes the stream, so the bytes are on file before readTiData opens it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ostringstream out, err;
  roedp::Io io(out, err, dir);
  try {
    const std::optional<roedp::TiData> sti = roedp::readTiData(file.string(), io);
    if (!sti || sti->count() > roedp::maxobs) __builtin_trap();
    // Neighbours must not increase in p; equal values pass, and sets of 0 or 1 points have nothing
    // to compare.
    for (std::size_t i = 1; i < sti->obs.size(); ++i)
      if (sti->obs[i].p > sti->obs[i - 1].p) __builtin_trap();
  } catch (const roedp::StopRun& s) {
    if (s.stderr_line.empty() || s.exit_status == 0) __builtin_trap();
  }
  return 0;
}
