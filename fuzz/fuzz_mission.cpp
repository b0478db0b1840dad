// The mission NetCDF reader on arbitrary bytes (seeded with classic, CDF5 and NetCDF-4
// files): it either reads an event whose records are usable or stops with a diagnostic that
// names the file; the NetCDF library's own faults stay in its child process.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/stop_run.hpp"
#include "obs/mission_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/roedp_fuzz_mission_XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl));
  }();
  const std::filesystem::path file = dir / "podTec_F001.nc";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const roedp::MissionEvent ev = roedp::read_mission_file(file.string());
    const roedp::MissionMetadata& m = ev.meta;
    if (ev.records.size() != ev.time.size()) __builtin_trap();
    if (m.epochs < 0 || m.dropped_epochs < 0 || m.dropped_epochs > m.epochs) __builtin_trap();
    if (ev.records.size() != static_cast<std::size_t>(m.epochs - m.dropped_epochs))
      __builtin_trap();
    if (m.attributes.size() > 100 || m.leo.empty() || m.leo.size() > 4) __builtin_trap();
    for (const roedp::Observation& r : ev.records) {
      if (!(r.rleo > 0) || !(r.rgps > 0) || !std::isfinite(r.delay) || !std::isfinite(r.ele))
        __builtin_trap();
      if (!(r.lab3 >= 0 && r.lab3 < 24)) __builtin_trap();
    }
  } catch (const roedp::StopRun& s) {
    if (s.exit_status == 0 || s.stderr_line.rfind("ERROR: " + file.string() + ": ", 0) != 0)
      __builtin_trap();
  }
  return 0;
}
