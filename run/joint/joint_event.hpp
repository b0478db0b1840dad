#pragma once

// The joint retrieval of one event: the reader's observation set, the tangent radii with the
// inversion's checks, the truncation of the classic run (without its preliminary inversion),
// the two layer grids and the joint method.

#include <optional>
#include <vector>

#include "common/io.hpp"
#include "joint/joint_retrieval.hpp"
#include "obs/Mod_Ti.hpp"
#include "run/classic/retrieval.hpp"
#include "run/verdict/event_result.hpp"
#include "run/verdict/quality_flags.hpp"

namespace roedp {

struct JointEventResult {
  joint::JointResult joint;
  ExtProfile ext;  // the levels as the profile file holds them; ntop is the first model level
  /// Tangent point (deg) of the ray whose tangent radius is the node of each retrieved level;
  /// absent for model levels.
  std::vector<std::optional<double>> lat, lon;
  int n_observations = 0;                       // the reader's set
  int n_truncated = 0;                          // the rays the method used
  std::vector<double> delay_m, tangent_alt_km;  // of those rays, in reader order
  std::vector<Observation> rays;                // those rays
  /// Per retrieved level (lowest first), the index in `rays` of the ray whose tangent radius
  /// is its node.
  std::vector<int> node_ray;
};

/// Runs the joint retrieval on sti, its log on io.joint_log(). Stops the run
/// (StopRun) after its log line: a ray not below the horizon or tangent radii that do not
/// fall (as the inversion), fewer than 2 observations, and the stops of the method. With
/// `factors`, the method solves for the separable density of their rays (the truncated set).
JointEventResult retrieve_joint(const TiData& sti,
                                Io& io,
                                const RayFactorSource* factors = nullptr);

/// The flags that apply to the joint method and its verdict: those any method has (from its
/// profile, delays, final residual and scale height), with the peak at the parabola's vertex
/// (JointResult::nmf2, hmf2_km).
QualityFlags joint_flags(const JointEventResult& r);

/// The result of a complete joint retrieval in the terms of every method: its levels and
/// tangent points, joint_flags, its counts and quantities (topside, bias, noise, weights).
EventResult joint_event_result(const JointEventResult& r);

/// The line of standard output that sums up a joint retrieval.
std::string joint_result_line(const JointEventResult& r);

}  // namespace roedp
