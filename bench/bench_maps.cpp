// The VTEC maps: one look-up between two rotated maps, the factors of one event (every ray
// point the joint method weights), and whole events of both methods with and without a map.
// On the events of tests/maps with the exact hourly map.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "maps/ionex.hpp"
#include "maps/map_factors.hpp"
#include "obs/readTiData.hpp"
#include "run/classic/retrieval.hpp"
#include "run/joint/joint_event.hpp"
#include "run/mapaided/map_aided.hpp"

namespace {

namespace fs = std::filesystem;
using namespace roedp;

const fs::path kMaps = fs::path(ROEDP_SOURCE_DIR) / "tests" / "maps";

const maps::VtecMaps& map() {
  static const maps::VtecMaps m =
      maps::VtecMaps::read(std::vector<std::string>{(kMaps / "perfect1h.20i").string()});
  return m;
}

// A scratch directory and string streams for the runs' files and lines.
struct Scratch {
  Scratch() : dir(fs::temp_directory_path() / ("roedp_bench_maps_" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
  std::ostringstream out, err;
};

TiData event(Io& io) { return *readTiData((kMaps / "eia_crS_eve.ti").string(), io); }

void BM_VtecLookup(benchmark::State& state) {
  const maps::VtecMaps& m = map();
  const double t0 = m.maps().front().epoch_s, t1 = m.maps().back().epoch_s;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> t(t0, t1), lat(-89, 89), lon(-180, 180);
  std::vector<std::array<double, 3>> points(4096);
  for (auto& p : points) p = {t(rng), lat(rng), lon(rng)};
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    const auto& p = points[i++ & 4095];
    sum += m.vtec(p[0], p[1], p[2]).tecu;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VtecLookup);

// The joint method's factor look-ups of one event: its run with the factors counts them.
void BM_JointFactorsOfAnEvent(benchmark::State& state) {
  Scratch s;
  Io io(s.out, s.err, s.dir);
  const TiData set = event(io);
  std::size_t lookups = 0;
  for (auto _ : state) {
    maps::MapFactorSource src(map());
    const JointEventResult r = retrieve_joint(set, io, &src);
    benchmark::DoNotOptimize(r.joint.nmf2);
    lookups = src.stats().lookups;
    s.out.str("");
  }
  state.counters["lookups"] = static_cast<double>(lookups);
}
BENCHMARK(BM_JointFactorsOfAnEvent)->Unit(benchmark::kMillisecond);

void BM_Event(benchmark::State& state) {
  const bool joint = state.range(0) == 1;
  const bool with_map = state.range(1) == 1;
  Scratch s;
  Io io(s.out, s.err, s.dir);
  const TiData set = event(io);
  RetrievalSettings settings;
  settings.inversion.write_side_file = false;
  for (auto _ : state) {
    if (joint && with_map)
      benchmark::DoNotOptimize(retrieve_joint_map_aided(set, map(), io).delivered.joint.nmf2);
    else if (joint)
      benchmark::DoNotOptimize(retrieve_joint(set, io).joint.nmf2);
    else if (with_map)
      benchmark::DoNotOptimize(
          retrieve_classic_map_aided(set, settings, map(), io).delivered.ext.next);
    else {
      InversionCache cache;
      benchmark::DoNotOptimize(retrieve(set, settings, io, cache).ext.next);
    }
    s.out.str("");
    s.err.str("");
  }
  state.SetLabel(std::string(joint ? "joint" : "classic") + (with_map ? ", map-aided" : ""));
}
BENCHMARK(BM_Event)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
