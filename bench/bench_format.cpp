// Lines per second of the side-file layout through the fixed-width builder and a buffered
// unit, the hot path of every inversion call:
// I2,I4,F10.6,1X,A,I3,F9.4,2(F13.6,2F12.6),F12.5,1X,I6.6,A,I6.6,A,I1

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/fixed_width.hpp"
#include "common/io.hpp"

namespace {

struct Point {
  double lon, lat;
};

std::vector<Point> points() {
  std::vector<Point> v;
  // Multiples of two fractions, kept modulo 1, scatter the points over the globe: longitudes from
  // -180 to below 179.99, latitudes from -90 to below 89.99. 4096 is a power of two, which lets
  // the benchmarks wrap their index with & 4095.
  for (int i = 0; i < 4096; ++i)
    v.push_back({-180.0 + 359.99 * std::fmod(i * 0.618033988749895, 1.0),
                 -90.0 + 179.99 * std::fmod(i * 0.414213562373095, 1.0)});
  return v;
}

// The line is emptied first, so one Line can serve all iterations. The widths add up to 135
// characters; a field changed here must match the layout at the top, or the rates no longer
// describe it.
void side_line(roedp::Line& line, const Point& pt, int j, int i, int k) {
  line.clear()
      .I(2, 26)
      .I(4, 356)
      .F(10, 6, 13.372312)
      .X()
      .A("L001")
      .I(3, 7)
      .F(9, 4, 90.0)
      .F(13, 6, 6370.0)
      .F(12, 6, pt.lon)
      .F(12, 6, pt.lat)
      .F(13, 6, 26560.123456)
      .F(12, 6, pt.lon)
      .F(12, 6, pt.lat)
      .F(12, 5, 23.456789)
      .X()
      .I(6, 6, j)
      .A("_")
      .I(6, 6, i)
      .A("_")
      .I(1, k);
}

void BM_SideLineFormat(benchmark::State& state) {
  const auto pts = points();
  roedp::Line line;
  std::size_t bytes = 0, n = 0;
  for (auto _ : state) {
    side_line(line, pts[n & 4095], static_cast<int>(n % 3000 + 1), 1234, 1);
    benchmark::DoNotOptimize(line.str().data());
    // The extra byte stands for the line end, which is not formatted here; counting it keeps the
    // byte rate comparable with the file benchmark.
    bytes += line.str().size() + 1;
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SideLineFormat);

// Formatting and writing through a Unit to a real file in the temporary directory.
void BM_SideLineToFile(benchmark::State& state) {
  const auto pts = points();
  std::ostringstream out, err;
  const auto dir = std::filesystem::temp_directory_path();
  roedp::Io io(out, err, dir);
  io.side.connect("roedp_bench_side.tmp");
  roedp::Line line;
  std::size_t bytes = 0, n = 0;
  for (auto _ : state) {
    side_line(line, pts[n & 4095], static_cast<int>(n % 3000 + 1), 1234, 1);
    io.side.line(line.str());
    bytes += line.str().size() + 1;
    ++n;
  }
  // Closing comes after the timed loop and before the removal, so whatever is still buffered is
  // not in the measured time.
  io.side.close();
  std::filesystem::remove(dir / "roedp_bench_side.tmp");
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SideLineToFile);

}  // namespace

BENCHMARK_MAIN();
