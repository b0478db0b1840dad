#include "run/joint/joint_event.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "common/Mod_Const.hpp"
#include "common/free_form.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "inversion/layer_grid.hpp"
#include "inversion/ray_geometry.hpp"
#include "obs/truncateTiData.hpp"

namespace roedp {

namespace {

void check_count(const TiData& set, Io& io) {
  if (set.count() < 2) {
    io.log.line(free_line(
        "ERROR: n = ", set.count(), " observations; the joint retrieval needs at least 2"));
    stop("ERROR: n .lt. 2 observations");
  }
}

// The tangent radii and points of the set's rays, with the inversion's checks, and a finite
// tangent radius (the ordering check lets a NaN through: LEO and GPS at the same place).
RayGeometry checked_geometry(const TiData& set, Io& io) {
  RayGeometry g = ray_geometry(set.obs);
  check_ray_geometry(g, set.obs, io);
  for (std::size_t i = 0; i < g.tangent_radius_km.size(); ++i) {
    if (!std::isfinite(g.tangent_radius_km[i])) {
      const std::string nobs = std::to_string(i + 1);
      io.log.line(free_line("ERROR @ nobs = ", nobs, ": tangent radius is not finite"));
      stop("ERROR: joint: tangent radius not finite for nobs = " + nobs);
    }
  }
  return g;
}

// Indices of the layer rule's node rays and their tangent radii (highest first).
struct Grid {
  std::vector<int> ray;
  std::vector<double> radius;
};

Grid grid(const std::vector<double>& q, double spacing) {
  Grid g;
  g.ray = layer_nodes(q, spacing);
  for (const int i : g.ray) g.radius.push_back(q[static_cast<std::size_t>(i)]);
  return g;
}

}  // namespace

JointEventResult retrieve_joint(const TiData& sti, Io& io, const RayFactorSource* factors) {
  io.joint_log();
  JointEventResult r;
  r.n_observations = sti.count();
  check_count(sti, io);

  // The classic run's truncation: its preliminary inversion only decides the top, and the
  // nodes of that inversion are the fine grid of the full set.
  std::vector<double> alt;
  for (const double d :
       grid(checked_geometry(sti, io).tangent_radius_km, method::layer_spacing_pass2_km).radius)
    alt.push_back(d - RE);
  const TiData set = truncateTiData(sti, alt);
  r.n_truncated = set.count();
  check_count(set, io);
  const RayGeometry geometry = checked_geometry(set, io);
  const std::vector<double>& q = geometry.tangent_radius_km;
  std::vector<double> rleo, rgps;
  std::vector<double>& delay = r.delay_m;
  for (const Observation& o : set.obs) {
    rleo.push_back(o.rleo);
    rgps.push_back(o.rgps);
    delay.push_back(o.delay);
  }
  for (const double qi : q) r.tangent_alt_km.push_back(qi - RE);
  const Grid fine = grid(q, method::layer_spacing_pass2_km);
  const Grid coarse = grid(q, method::layer_spacing_pass1_km);
  std::unique_ptr<RayFactors> v;
  if (factors) v = factors->for_rays(set.obs);
  r.joint =
      joint::joint_retrieval({q, rleo, rgps, delay, fine.radius, coarse.radius, v.get()}, io.log);
  r.rays = set.obs;

  const joint::JointResult& j = r.joint;
  r.ext.ext_alt = j.alt;
  r.ext.ext_ne = j.ne;
  r.ext.ext_sigma = j.ne_sigma;
  r.ext.next = static_cast<int>(j.alt.size());
  r.ext.ntop = j.n_retrieved + 1;
  // Retrieved level k (lowest first) is the k-th node from the bottom of the fine grid.
  r.lat.assign(j.alt.size(), std::nullopt);
  r.lon.assign(j.alt.size(), std::nullopt);
  for (std::size_t k = 0; k < static_cast<std::size_t>(j.n_retrieved); ++k) {
    const auto ray = static_cast<std::size_t>(fine.ray[fine.ray.size() - 1 - k]);
    r.node_ray.push_back(static_cast<int>(ray));
    r.lat[k] = geometry.tangent_point[ray].lat_deg;
    r.lon[k] = geometry.tangent_point[ray].lon_deg;
  }
  return r;
}

QualityFlags joint_flags(const JointEventResult& r) {
  FlagInputs in;
  in.delay_m = r.delay_m;
  in.tangent_alt_km = r.tangent_alt_km;
  in.reduced_residual = r.joint.rms_residual;
  in.topside_scale_height_km = r.joint.scale_height_km;
  in.topside_base_alt_km = r.joint.base_alt_km;
  for (const Observation& o : r.rays)
    in.leo_alt_km = std::min(in.leo_alt_km.value_or(o.rleo - RE), o.rleo - RE);
  QualityFlags q = profile_flags(r.ext, in);
  if (q.nmf2) {  // a positive retrieved level: the vertex lies beside it
    q.nmf2 = r.joint.nmf2;
    q.hmf2 = r.joint.hmf2_km;
    q.hmf2_plausible = *q.hmf2 >= hmf2_plausible_min_km && *q.hmf2 <= hmf2_plausible_max_km;
  }
  judge_quality(q);
  return q;
}

EventResult joint_event_result(const JointEventResult& r) {
  const joint::JointResult& j = r.joint;
  EventResult e;
  e.method = Method::joint;
  e.complete = true;
  e.levels = r.ext;
  e.lat = r.lat;
  e.lon = r.lon;
  e.flags = joint_flags(r);
  e.n_retrieved_levels = j.n_retrieved;
  e.n_observations_truncated = r.n_truncated;
  e.topside_base_altitude_km = j.base_alt_km;
  e.bias_m = j.bias;
  e.bias_sigma_m = j.bias_sigma;
  e.smoothing_weight = j.smoothing_weight;
  e.sigma_of_unit_weight_m = j.sigma0;
  e.scale_height_evaluations = static_cast<int>(j.evaluations.size());
  if (e.flags.nmf2) {  // the peak the product reports
    e.nmf2_sigma = j.nmf2_sigma;
    e.hmf2_sigma_km = j.hmf2_sigma;
  }
  set_profile_quantities(e);
  return e;
}

std::string joint_result_line(const JointEventResult& r) {
  const joint::JointResult& j = r.joint;
  return free_line("joint retrieval: NmF2 (m-3) ",
                   j.nmf2,
                   " hmF2 (km) ",
                   j.hmf2_km,
                   " topside scale height (km) ",
                   j.scale_height_km,
                   " bias (m) ",
                   j.bias,
                   " noise (m) ",
                   j.noise_sigma,
                   " H evaluations ",
                   static_cast<int>(j.evaluations.size()),
                   " levels ",
                   r.ext.next);
}

}  // namespace roedp
