#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/io.hpp"
#include "common/profile.hpp"
#include "inversion/ray_factors.hpp"
#include "inversion/ray_geometry.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// Settings of the method that the command line leaves at their fixed values.
struct InversionSettings {
  std::string abel_mode = "sphericalsym";  // or "separability"
  bool exp_iter_cm = false;
  bool write_side_file = true;  // ti4vtecs.tmp; only a library caller may turn it off
  /// Threads that trace the rays shell by shell and format the side file (only when it is
  /// written): 0 = min(hardware threads, 4), 1 = all on the calling thread (callers that run
  /// several events at once).
  int threads = 0;
  /// Text per block of side-file lines handed from the formatting threads to the writer; two
  /// blocks per thread are held at most. Half a MiB stays in cache between the formatting and
  /// the write; tests make it small to cross many blocks.
  std::size_t side_block_bytes = std::size_t{1} << 19;
  /// The map-aided run (sphericalsym mode only): each call takes the factors of its own rays
  /// from this source and scales the coefficients of every layer but the first (which carries
  /// the whole path above the highest node, nearly collinear with the bias column); the bias
  /// column, the pseudo-observations and the outputs are those of sphericalsym. The unknowns
  /// are then the densities of the column through the source's reference point.
  const RayFactorSource* map_factors = nullptr;
};

/// What one inversion call reports beside its profile (quality flags, products).
struct InversionReport {
  /// Fine-pass grid, per layer (highest first): index (0-based) of its first observation.
  std::vector<int> first_observation;
  double sigma0_pass1 = 0, sigma0_pass2 = 0;  // m, a posteriori deviation of unit weight
  double mean_sq_res_pass2 = 0;               // m^2, mean squared residual of pass 2 over its rows
  int nrow_pass2 = 0, ncol_pass2 = 0;         // rows (observations, pseudo-observations), layers
  double bias = 0, bias_sigma = 0;            // m, the delay bias of pass 1 and its deviation
};

/// Everything one inversion call returns.
struct InversionResult {
  Profile profile;  // the fine pass, highest layer first
  InversionReport report;
  std::vector<TangentPoint> tangent_points;  // per observation
};

/// State that outlives a call, owned by the caller: the separability tables of v4s.tmp, read
/// at the first call that needs them.
struct InversionCache {
  bool v4s_connected = false;
  struct Point {
    double v1 = 0, ra1 = 0, dec1 = 0;
  };
  /// key: shell * 8192 * 4 + observation * 4 + crossing (1-based indices)
  std::unordered_map<std::int64_t, Point> v4s;
};

/// Spherically symmetric onion-peeling inversion of the rays obs with the delays delay (m, one
/// per ray), in two passes (20 km grid with a bias unknown, then 3 km grid with the bias
/// removed and pseudo-observations). Writes ti2abel_iter_v3.log on io.log, the ray points on
/// io.side (when settings.write_side_file), layer and bias lines on io.out. Stops the run on a
/// malformed set. In separability mode without a readable v4s.tmp the call ends after its log
/// line with an empty result.
InversionResult ti2abel_iter_v3(std::span<const Observation> obs,
                                std::span<const double> delay,
                                const InversionSettings& settings,
                                Io& io,
                                InversionCache& cache);

}  // namespace roedp
