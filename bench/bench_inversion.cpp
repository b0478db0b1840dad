// One inversion call on a synthetic occultation of n rays (tangent heights 790 km down to
// 60 km, a Chapman layer, a constant bias), with and without the side file of n^2 lines, on
// the calling thread only (threads:1) or with the default threads (threads:0).
// Counters: side-file lines and bytes per second of the whole call (the side file's own share
// is the difference between the runs with and without it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Mod_Const.hpp"
#include "inversion/ti2abel_iter_v3.hpp"

namespace {

using roedp::deg;
using roedp::Lab4;

struct Event {
  std::vector<roedp::Observation> obs;
  std::vector<double> delay;
};

using Vec = std::array<double, 3>;

// Electron density (per m^3) of a Chapman layer at radius r (km).
double chapman(double r) {
  const double z = (r - roedp::RE - 300.0) / 60.0;
  return 1e12 * std::exp(1.0 - z - std::exp(-z));
}

// Rays in a plane inclined 50 degrees to the equator; the LEO sinks slowly as the
// occultation proceeds, so the top radius rleo(n) lies just above the highest tangent point.
Event make_event(int n) {
  Event e;
  const double inc = 50.0 * deg;
  const auto to_earth = [&](double r, double ang) {  // in-plane angle -> Earth-fixed position
    const Vec v = {
        r * std::cos(ang), r * std::sin(ang) * std::cos(inc), r * std::sin(ang) * std::sin(inc)};
    return v;
  };
  const double rg = 26560.0;
  for (int i = 1; i <= n; ++i) {
    const double q = roedp::RE + 790.0 - 730.0 * (i - 1) / std::max(1, n - 1);
    const double rl = 7200.0 - 0.005 * (i - 1) * 1000.0 / n;
    const double tangent = (20.0 + 0.3 * i / n) * deg;
    const double al = std::acos(q / rl);
    const Vec xl = to_earth(rl, tangent - al);
    const Vec xg = to_earth(rg, tangent + std::acos(q / rg));
    roedp::Observation o;
    o.lab1 = 26;
    o.lab2 = 356;
    o.lab3 = 13.372312 + i * 0.01;
    o.lab4 = {'G', '0', '1', '7'};
    o.lab5 = i % 100;
    o.ele = -al / deg;
    o.rleo = rl;
    o.lonleo = std::atan2(xl[1], xl[0]) / deg;
    o.latleo = std::asin(xl[2] / rl) / deg;
    o.rgps = rg;
    o.longps = std::atan2(xg[1], xg[0]) / deg;
    o.latgps = std::asin(xg[2] / rg) / deg;
    // Delay: 1.05e-17 m per electron per m^2, midpoint rule in 1 km steps along the chord
    // inside 7200 km.
    const double half = std::sqrt(7200.0 * 7200.0 - q * q);
    const int steps = static_cast<int>(2 * half);
    const double ds = 2 * half / steps;
    double tec = 0;
    for (int s = 0; s < steps; ++s) {
      const double t = -half + (s + 0.5) * ds;
      tec += chapman(std::sqrt(q * q + t * t)) * ds * 1000.0;
    }
    o.delay = 1.05e-17 * tec + 0.5;
    e.obs.push_back(o);
    e.delay.push_back(o.delay);
  }
  return e;
}

void BM_Inversion(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool side = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const Event e = make_event(n);
  const auto dir =
      std::filesystem::temp_directory_path() / ("roedp_bench_inversion_" + std::to_string(n) +
                                                (side ? "_side_" : "_") + std::to_string(threads));
  std::filesystem::create_directories(dir);
  std::ostringstream out, err;
  roedp::InversionSettings settings;
  settings.write_side_file = side;
  settings.threads = threads;
  roedp::InversionCache cache;
  roedp::InversionResult res;
  std::error_code ec;
  for (auto _ : state) {
    state.PauseTiming();  // each call writes a new file, as the first call of a run does
    std::filesystem::remove(dir / "ti4vtecs.tmp", ec);
    out.str("");
    state.ResumeTiming();
    roedp::Io io(out, err, dir);
    res = roedp::ti2abel_iter_v3(e.obs, e.delay, settings, io, cache);
    io.finish();
    benchmark::DoNotOptimize(res.profile.ne.data());
  }
  const auto lines = static_cast<double>(n) * n;
  const auto bytes = side ? std::filesystem::file_size(dir / "ti4vtecs.tmp", ec) : 0;
  state.counters["side_lines/s"] =
      benchmark::Counter(side ? lines : 0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["side_MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["nprof"] = res.profile.nprof();
  state.counters["nrow2"] = res.report.nrow_pass2;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Inversion)
    ->ArgsProduct({{300, 1000, 3000}, {0, 1}, {1, 0}})
    ->ArgNames({"n", "side", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
