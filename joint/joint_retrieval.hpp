#pragma once

// The joint retrieval: exact path weights for a density linear in radius between nodes, the
// topside solved with the profile below the base, the topside scale height chosen by the
// residual, and a smoothness prior on the F region weighted by the measured noise of the
// delays. One coarse pass per scale height gives the bias; the fine pass gives the profile.

#include <optional>
#include <span>
#include <vector>

#include "common/io.hpp"
#include "inversion/ray_factors.hpp"

namespace roedp::joint {

/// One event's rays, highest first (the reader's order, tangent radii strictly decreasing),
/// and the node radii of its two grids (km, decreasing; each node is the tangent radius of a
/// ray, as the layer rule makes them).
struct JointInput {
  std::span<const double> q;             // km, tangent radius per ray
  std::span<const double> rleo, rgps;    // km, ends of each ray
  std::span<const double> delay;         // m, L1-L2 delay per ray
  std::span<const double> fine_nodes;    // km, 3 km grid
  std::span<const double> coarse_nodes;  // km, 20 km grid
  /// Factors of a separable density along the rays (the map-aided retrieval): every shell
  /// segment and topside node is weighted by the factor at its place; none: spherical.
  const RayFactors* factors = nullptr;
};

/// One evaluation of the scale-height search.
struct Evaluation {
  double h_km = 0;  // topside scale height at the base
  double rss = 0;   // m^2, squared residuals of the fine pass's observation rows
  double bias = 0;  // m, from the coarse pass
};

/// The parts of each level's variance, (electrons per m^3)^2; they sum to ne_sigma^2.
struct VarianceByPart {
  std::vector<double> noise;    // the noise scale through the normal matrix
  std::vector<double> bias;     // the coarse pass's bias
  std::vector<double> topside;  // the topside scale height
  std::vector<double> tail;     // far-topside content the topside shape cannot represent
};

struct JointResult {
  /// Profile levels, lowest first: alt km, ne and its sigma in electrons per m^3. The first
  /// n_retrieved levels are the unknown nodes; the levels above are the topside model.
  std::vector<double> alt, ne, ne_sigma;
  VarianceByPart ne_variance;  // per level, as alt
  int n_retrieved = 0;
  /// The F2 peak: the vertex of the parabola through the largest retrieved level and its two
  /// neighbours (the level itself when it is the lowest or the base, or the three do not bend
  /// down). The nodes lie 3 km apart or more; the vertex places the peak between them.
  double nmf2 = 0, hmf2_km = 0;
  /// Their standard deviations: the peak level's sigma (m^-3), and the vertex's from the
  /// covariance of the three levels (km; none when the vertex is not taken).
  double nmf2_sigma = 0;
  std::optional<double> hmf2_sigma;
  double ln_h_sigma = 0;  // standard deviation of ln H
  double tail_sigma = 0;  // m^-3, prior standard deviation of the far-topside tail at its scale
  double scale_height_km = 0;   // at the base, the search's final value
  double base_alt_km = 0;       // altitude of the fine grid's base node
  double bias = 0;              // m
  double bias_sigma = 0;        // m
  double noise_sigma = 0;       // m, estimated from the delays
  double smoothing_weight = 0;  // lambda; 0 without smoothing
  /// m: the noise scale of the standard deviations, the misfit of the observation and
  /// smoothing rows on the observations' degrees of freedom, never below the noise estimate.
  double sigma0 = 0;
  double rms_residual = 0;  // m, over every row of the final fine system
  int n_rays = 0, n_unknowns = 0, n_unknowns_coarse = 0;
  int n_pseudo = 0, n_smoothing = 0;
  std::vector<Evaluation> evaluations;  // in the order made; the last is the final H
};

/// Runs the method on the rays. Writes its log lines on `log` as it goes (counts, one line per
/// evaluation, the noise, the smoothing weight, the final values and the parts of the
/// standard deviations). The scale-height part takes both passes once more at a slightly
/// larger H, not recorded in `evaluations`. Stops the run (after its
/// log line) when either grid has fewer than 3 unknowns, a normal matrix is not positive
/// definite, or a result is not finite.
JointResult joint_retrieval(const JointInput& in, Unit& log);

}  // namespace roedp::joint
