// The joint retrieval of one event of n epochs: tangent heights from 790 km down to 0 km,
// of which the rays below 497 km (the truncated set, about 0.63 n) enter the method; a
// Chapman layer, straight rays from a LEO at 800 km to a GPS satellite, a constant bias.
// The time is the retrieval itself (25 scale-height evaluations, the smoothed solve, the
// standard deviations and the profile), from the rays and the node lists.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/io.hpp"
#include "inversion/layer_grid.hpp"
#include "joint/joint_retrieval.hpp"

namespace {

using roedp::RE;

double chapman(double z) {
  const double y = (z - 300.0) / 60.0;
  return 1e12 * std::exp(0.5 * (1.0 - y - std::exp(-y)));
}

std::vector<double> grid(const std::vector<double>& q, double spacing) {
  std::vector<double> nodes;
  for (const int i : roedp::layer_nodes(q, spacing))
    nodes.push_back(q[static_cast<std::size_t>(i)]);
  return nodes;
}

struct Event {
  std::vector<double> q, rleo, rgps, delay, fine, coarse;
};

Event make_event(int n) {
  Event e;
  for (int i = 0; i < n; ++i) {
    const double z = 790.0 - 790.0 * i / (n - 1);
    if (!(z < 497.0)) continue;
    const double q = RE + z;
    const double rl = RE + 800.0, rg = 26560.0;
    // Both sides, midpoint rule in 1 km steps up to 2000 km altitude.
    const double half = std::sqrt((RE + 2000) * (RE + 2000) - q * q);
    const int steps = static_cast<int>(half);
    const double ds = half / steps;
    double leo = 0, gps = 0;
    const double s_leo = std::sqrt(rl * rl - q * q);
    for (int s = 0; s < steps; ++s) {
      const double t = (s + 0.5) * ds;
      const double v = chapman(std::sqrt(q * q + t * t) - RE) * ds;
      gps += v;
      if (t < s_leo) leo += v;
    }
    e.q.push_back(q);
    e.rleo.push_back(rl);
    e.rgps.push_back(rg);
    e.delay.push_back(1.05e-14 * (leo + gps) + 0.5);
  }
  e.fine = grid(e.q, 3.0);
  e.coarse = grid(e.q, 20.0);
  return e;
}

void BM_JointRetrieval(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Event e = make_event(n);
  const auto dir =
      std::filesystem::temp_directory_path() / ("roedp_bench_joint_" + std::to_string(n));
  std::filesystem::create_directories(dir);
  std::ostringstream out, err;
  roedp::Io io(out, err, dir);
  io.log.connect("joint.log");
  const roedp::joint::JointInput in{e.q, e.rleo, e.rgps, e.delay, e.fine, e.coarse};
  int unknowns = 0;
  for (auto _ : state) {
    io.log.connect("other.log");  // a new connection rewrites the log at its first line
    io.log.connect("joint.log");
    const auto r = roedp::joint::joint_retrieval(in, io.log);
    unknowns = r.n_unknowns;
    benchmark::DoNotOptimize(r.ne.data());
  }
  state.counters["rays"] = static_cast<double>(e.q.size());
  state.counters["unknowns"] = unknowns;
  io.finish();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_JointRetrieval)->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
