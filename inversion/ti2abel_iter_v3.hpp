#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/io.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// Settings of the method that the command line leaves at their fixed values.
struct InversionSettings {
  std::string abel_mode = "sphericalsym";  // or "separability"
  bool exp_iter_cm = false;
  bool write_side_file = true;  // ti4vtecs.tmp; only a library caller may turn it off
  /// Threads that trace the rays and format the side file: 0 = min(hardware threads, 4),
  /// 1 = all on the calling thread (callers that run several events at once).
  int threads = 0;
  /// Text per block of side-file lines handed from the formatting threads to the writer; two
  /// blocks per thread are held at most. Half a MiB stays in cache between the formatting and
  /// the write; tests make it small to cross many blocks.
  std::size_t side_block_bytes = std::size_t{1} << 19;
};

/// What one inversion call leaves for callers that want more than the profile
/// (quality flags, products). Overwritten by every call.
struct InversionReport {
  std::vector<double> tangent_lon, tangent_lat;  // per observation, deg (tangent point)
  std::vector<int> jfirst;                       // pass-2 grid: first observation per layer
  double sigma0_pass1 = 0, sigma0_pass2 = 0;
  double mean_sq_res_pass2 = 0;  // mean squared residual of pass 2 over its rows
  int nrow_pass2 = 0, ncol_pass2 = 0;
  double bias = 0, bias_sigma = 0;
};

/// State that outlives a call: settings, the separability tables and the v4s.tmp stream.
struct InversionState {
  InversionSettings settings;
  bool v4s_connected = false;
  struct Point {
    double v1 = 0, ra1 = 0, dec1 = 0;
  };
  /// key: shell * 8192 * 4 + observation * 4 + crossing (1-based indices)
  std::unordered_map<std::int64_t, Point> v4s;
  InversionReport report;
};

/// Spherically symmetric onion-peeling inversion of one observation set, in two passes
/// (20 km grid with a bias unknown, then 3 km grid with the bias removed and
/// pseudo-observations). Inputs are entries 1..n of the lists (radii km, angles deg,
/// delays m). Outputs the pass-2 profile, highest layer first: alt (km), ne and ne_sigma
/// (electrons per m^3), nprof layers. Writes ti2abel_iter_v3.log on io.log, the ray points on
/// io.side, layer and bias lines on io.out. Stops the run on a malformed set.
void ti2abel_iter_v3(std::span<const std::int32_t> lab1,
                     std::span<const std::int32_t> lab2,
                     std::span<const double> lab3,
                     std::span<const Lab4> lab4,
                     std::span<const std::int32_t> lab5,
                     std::span<const double> ele,
                     std::span<const double> rleo,
                     std::span<const double> lonleo,
                     std::span<const double> latleo,
                     std::span<const double> rgps,
                     std::span<const double> longps,
                     std::span<const double> latgps,
                     std::span<const double> delay,
                     int n,
                     std::span<double> alt,
                     std::span<double> ne,
                     std::span<double> ne_sigma,
                     int& nprof,
                     Io& io,
                     InversionState& state);

}  // namespace roedp
