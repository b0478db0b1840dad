// The cost of reading a mission file: the whole reader (snapshot, header check, decoding in a
// child process, interpretation) on the shipped sample in classic and NetCDF-4 form, and the
// child process alone on work that does nothing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/isolated.hpp"
#include "obs/mission_file.hpp"

namespace {

namespace fs = std::filesystem;

fs::path sample() {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "examples" /
         "podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc";
}

void read_file(benchmark::State& state, const std::string& path) {
  for (auto _ : state) benchmark::DoNotOptimize(roedp::read_mission_file(path).records.size());
}

void BM_read_classic(benchmark::State& state) { read_file(state, sample().string()); }
BENCHMARK(BM_read_classic)->Unit(benchmark::kMicrosecond);

void BM_read_netcdf4(benchmark::State& state) {
  const fs::path p = fs::temp_directory_path() / "roedp_bench_mission_nc4.nc";
  const std::string copy = "nccopy -k nc4 '" + sample().string() + "' '" + p.string() + "'";
  if (std::system(copy.c_str()) != 0) {
    state.SkipWithError("nccopy failed (netcdf-bin)");
    return;
  }
  read_file(state, p.string());
  fs::remove(p);
}
BENCHMARK(BM_read_netcdf4)->Unit(benchmark::kMicrosecond);

void BM_isolated_nothing(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(roedp::run_isolated([] { return std::string("x"); }).ok);
}
BENCHMARK(BM_isolated_nothing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
