/*
 * Retrieves an event twice, once with spherical symmetry and once with factors from VTEC maps, and
 * decides which result is delivered. The spherical result is put in place first and is replaced
 * only after the map-aided run has completed, been moved to the profile's location and passed its
 * check. That check is the residual of the fit for the joint method and the peak density for the
 * classic one. A map-aided run gives densities of a reference column; locate finds the profile's
 * location and the ratio of map values that scales them to it. The report keeps the reason when
 * the maps are not applied.
 */
#include "run/mapaided/map_aided.hpp"

#include <algorithm>
#include <cmath>

#include "common/Mod_Const.hpp"
#include "common/free_form.hpp"
#include "common/stop_run.hpp"

namespace roedp {

// Both bounds are inclusive. With the 0.5-2 range that the classic note names, a spherical 1e12
// accepts 5e11 up to 2e12. A missing value, a NaN or a density that is not positive is rejected.
bool plausible_nmf2(const std::optional<double>& map_aided,
                    const std::optional<double>& spherical) {
  return map_aided && spherical && *map_aided > 0 &&
         *map_aided >= plausible_nmf2_ratio_min * *spherical &&
         *map_aided <= plausible_nmf2_ratio_max * *spherical;
}

// Finds the largest of the first n densities above the altitude limit, the lower level winning a
// tie, and refines its altitude with a parabola through its two neighbours. Empty when no level
// lies above the limit.
std::optional<double> peak_altitude(const std::vector<double>& alt,
                                    const std::vector<double>& ne,
                                    int n) {
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
    if (alt[j] > location_peak_min_alt_km && (!best || ne[j] > ne[*best])) best = j;
  if (!best) return {};
  const std::size_t i = *best;
  // The first and last levels lack a neighbour for the parabola, so their own altitude is
  // returned.
  if (i == 0 || i + 1 >= static_cast<std::size_t>(n)) return alt[i];
  const double z0 = alt[i - 1], z1 = alt[i], z2 = alt[i + 1];
  // Divided differences allow uneven spacing. For altitudes 200, 210, 220 and densities 1, 3, 2
  // the slopes are 0.2 and -0.1 and d2 is -0.015, so the vertex lies at 205 + 0.2 / 0.03 = 211.67.
  const double d01 = (ne[i] - ne[i - 1]) / (z1 - z0);
  const double d12 = (ne[i + 1] - ne[i]) / (z2 - z1);
  const double d2 = (d12 - d01) / (z2 - z0);
  // The level below may lie under the altitude limit and be denser than the chosen one, so the
  // three points need not form a maximum. The negated test catches a NaN as well.
  if (!(d2 < 0)) return alt[i];
  return (z0 + z1) / 2 - d01 / (2 * d2);
}

namespace {

using maps::NotApplied;
using maps::Separability;

void describe_maps(const maps::VtecMaps& m, MapAidedReport& r) {
  r.files = m.files();
  r.grid = m.grid();
  r.interval_s = m.interval_s();
}

// Has to follow the retrieval that used src, since the reference and the statistics come from that
// run. An inverted range of factors or times is left out of the report.
void describe_factors(const maps::MapFactorSource& src, MapAidedReport& r) {
  r.reference = src.reference();
  const maps::FactorStats& s = src.stats();
  if (s.min <= s.max) {
    r.factor_min = s.min;
    r.factor_max = s.max;
  }
  const std::vector<maps::TecMap>& m = src.maps().maps();
  if (s.first_time_s <= s.last_time_s && !m.empty()) {
    // There is no break, so the last match stays. With maps in time order at 0, 7200 and 14400 s
    // and rays from 8000 to 9000 s, this leaves 7200.
    for (const maps::TecMap& map : m)
      if (map.epoch_s <= s.first_time_s) r.first_map_epoch_s = map.epoch_s;
    // The same from the other end: the earliest map at or after the last ray stays, 14400 in that
    // example.
    for (auto it = m.rbegin(); it != m.rend(); ++it)
      if (it->epoch_s >= s.last_time_s) r.last_map_epoch_s = it->epoch_s;
  }
}

// Leaves the delivered result alone; callers return right after it with the spherical one still in
// place.
void not_applied(MapAidedReport& r, Separability why, const std::string& detail, Io& io) {
  r.status = why;
  r.detail = detail;
  io.err << "note: map-aided retrieval not applied (" << maps::separability_name(why)
         << "): " << detail << '\n';
}

// A stage's stop ("STOP ..."): the map-aided run failed. Any other stop (a file that cannot
// be written) ends the event.
bool stage_stop(const StopRun& s) { return s.stderr_line.starts_with("STOP "); }

// The profile's location L, from the reference-column profile (lowest first, the first n
// levels retrieved) and the rays the run solved (their tangent altitudes); the densities at
// the node rays' tangent points. Throws NotApplied when the map has no value at L.
struct Moved {
  ProfileLocation location;
  std::vector<double> locus_ne;
};

// Takes the ray whose tangent altitude is nearest the peak as the location. The retrieval must
// have run with src before, as its reference is read here without a test, and rays must not be
// empty. The entries of node_ray are indices into rays.
Moved locate(const maps::MapFactorSource& src,
             const std::vector<maps::RayLine>& rays,
             const std::vector<double>& alt,
             const std::vector<double>& ne,
             int n,
             const std::vector<int>& node_ray) {
  const std::optional<double> hm = peak_altitude(alt, ne, n);
  if (!hm) throw NotApplied(Separability::failed, "no retrieved level above 150 km");
  std::size_t l = 0;
  for (std::size_t i = 1; i < rays.size(); ++i)
    if (std::abs(rays[i].q_km - RE - *hm) < std::abs(rays[l].q_km - RE - *hm)) l = i;
  const double v_ref = src.reference()->vtec_tecu;
  Moved m;
  const maps::RayLine::LatLon p = rays[l].at(0);
  m.location.lat_deg = p.lat_deg;
  m.location.lon_deg = p.lon_deg;
  m.location.time_s = rays[l].time_s;
  m.location.vtec_tecu = src.vtec(rays[l], 0);
  // A map value of 30 at L against 20 at the reference gives a scale of 1.5.
  m.location.scale = m.location.vtec_tecu / v_ref;
  // Each level is scaled by the map at its own node ray, not at L, so ne must still hold the
  // densities of the reference column.
  for (std::size_t k = 0; k < node_ray.size(); ++k)
    m.locus_ne.push_back(ne[k] *
                         (src.vtec(rays[static_cast<std::size_t>(node_ray[k])], 0) / v_ref));
  return m;
}

void scale_profile(ExtProfile& e, double g) {
  for (double& v : e.ext_ne) v *= g;
  for (double& v : e.ext_sigma) v *= g;
}

// Every density and sigma of a joint result times g (variances times g^2).
void scale_joint(JointEventResult& r, double g) {
  // The levels stand both in the profile and in the joint result, so both copies are scaled to
  // stay equal. Altitudes do not change.
  scale_profile(r.ext, g);
  joint::JointResult& j = r.joint;
  for (double& v : j.ne) v *= g;
  for (double& v : j.ne_sigma) v *= g;
  for (std::vector<double>* part :
       {&j.ne_variance.noise, &j.ne_variance.bias, &j.ne_variance.topside, &j.ne_variance.tail})
    for (double& v : *part) v *= g * g;
  j.nmf2 *= g;
  j.nmf2_sigma *= g;
  j.tail_sigma *= g;
}

// Reads the last evaluation, so the retrieval must have recorded at least one.
double rms_of_final_fit(const JointEventResult& r) {
  return std::sqrt(r.joint.evaluations.back().rss / r.joint.n_rays);
}

}  // namespace

JointMapAided retrieve_joint_map_aided(const TiData& sti, const maps::VtecMaps& m, Io& io) {
  JointMapAided out;
  MapAidedReport& rep = out.report;
  describe_maps(m, rep);
  out.spherical = retrieve_joint(sti, io);
  out.delivered = out.spherical;
  const double sph_rms = rms_of_final_fit(out.spherical);
  rep.spherical_rms_m = sph_rms;

  // Declared outside the try block so that the handlers can still report the factors gathered
  // before a stop.
  maps::MapFactorSource src(m);
  io.log.line("map-aided retrieval (factors of the VTEC maps):");
  try {
    JointEventResult mapped = retrieve_joint(sti, io, &src);
    const double map_rms = rms_of_final_fit(mapped);
    rep.map_rms_m = map_rms;
    // Stored before locate, so the report has the ratio even when the location cannot be found.
    rep.residual_ratio = map_rms / sph_rms;
    io.log.line(free_line("fine-pass RMS residual (m): map-aided ",
                          map_rms,
                          " spherical ",
                          sph_rms,
                          " ratio ",
                          *rep.residual_ratio));
    const joint::JointResult& j = mapped.joint;
    Moved moved =
        locate(src, maps::ray_lines(mapped.rays), j.alt, j.ne, j.n_retrieved, mapped.node_ray);
    // Comes after locate, which needs the unscaled densities; in the other order the scale would
    // enter locus_ne twice.
    scale_joint(mapped, moved.location.scale);
    out.map_aided = std::move(mapped);
    rep.location = moved.location;
    rep.locus_ne = std::move(moved.locus_ne);
  } catch (const NotApplied& e) {
    describe_factors(src, rep);
    not_applied(rep, e.reason, e.what(), io);
    return out;
  } catch (const StopRun& s) {
    if (!stage_stop(s)) throw;
    describe_factors(src, rep);
    not_applied(rep, Separability::failed, "the map-aided run stopped: " + s.stderr_line, io);
    return out;
  }
  describe_factors(src, rep);
  // An equal residual is rejected too, and the negation also rejects a NaN ratio. The map-aided
  // result stays in out.map_aided for comparison.
  if (!(*rep.residual_ratio < 1)) {
    not_applied(rep,
                Separability::rejected_residual,
                "the map-aided fit of the delays is not better than the spherical (RMS ratio " +
                    std::to_string(*rep.residual_ratio) + ")",
                io);
    return out;
  }
  out.delivered = *out.map_aided;
  return out;
}

namespace {

// The largest retrieved level above location_peak_min_alt_km of a classic profile.
std::optional<double> classic_nmf2(const ExtProfile& e) {
  // ntop counts from 1 and is the first model level, so ntop = 5 looks at indices 0 to 3.
  std::optional<double> best;
  for (int k = 0; k + 1 < e.ntop; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    if (e.ext_alt[kk] > location_peak_min_alt_km && (!best || e.ext_ne[kk] > *best))
      best = e.ext_ne[kk];
  }
  return best;
}

// Node ray of each retrieved level of the last inversion call: the first observation of the
// layer at the level's altitude.
std::vector<int> classic_node_rays(const RetrievalResult& r) {
  const ExtProfile& e = r.ext;
  const Profile& p = r.inversion.profile;
  std::vector<int> node_ray;
  for (int k = 0; k + 1 < e.ntop; ++k) {
    // The match is exact, not within a tolerance: it relies on the level's altitude being the same
    // number in both profiles.
    const auto at = std::find(p.alt.begin(), p.alt.end(), e.ext_alt[static_cast<std::size_t>(k)]);
    // Stops at the first level without a layer, so the list can be shorter than the retrieved
    // levels but stays aligned with them from the bottom.
    if (at == p.alt.end()) break;
    node_ray.push_back(
        r.inversion.report.first_observation[static_cast<std::size_t>(at - p.alt.begin())]);
  }
  return node_ray;
}

}  // namespace

ClassicMapAided retrieve_classic_map_aided(const TiData& sti,
                                           const RetrievalSettings& settings,
                                           const maps::VtecMaps& m,
                                           Io& io) {
  ClassicMapAided out;
  MapAidedReport& rep = out.report;
  describe_maps(m, rep);
  {
    // Each run has a cache of its own, so nothing computed without factors can reach the run with
    // them.
    InversionCache cache;
    out.spherical = retrieve(sti, settings, io, cache);
  }
  out.delivered = out.spherical;
  // Ends before the maps are used and without a note on io.err; the incomplete spherical result is
  // what is delivered.
  if (!out.spherical.complete) {
    rep.status = Separability::failed;
    rep.detail = "the spherical retrieval did not complete";
    return out;
  }
  const std::optional<double> sph_nmf2 = classic_nmf2(out.spherical.ext);
  rep.spherical_nmf2 = sph_nmf2;

  maps::MapFactorSource src(m);
  // A copy, so the caller's settings stay without factors; it points to src and must not outlive
  // it.
  RetrievalSettings with_map = settings;
  with_map.inversion.map_factors = &src;
  try {
    InversionCache cache;
    RetrievalResult mapped = retrieve(sti, with_map, io, cache);
    // Thrown to the handler below, so that an incomplete run is reported in the same way as a map
    // without a value.
    if (!mapped.complete)
      throw NotApplied(Separability::failed,
                       "the map-aided topside delay correction failed in iteration " +
                           std::to_string(mapped.iterations));
    const ExtProfile& e = mapped.ext;
    Moved moved = locate(src,
                         maps::ray_lines(mapped.truncated.obs),
                         e.ext_alt,
                         e.ext_ne,
                         e.ntop - 1,
                         classic_node_rays(mapped));
    scale_profile(mapped.ext, moved.location.scale);
    out.map_aided = std::move(mapped);
    rep.location = moved.location;
    rep.locus_ne = std::move(moved.locus_ne);
  } catch (const NotApplied& e) {
    describe_factors(src, rep);
    not_applied(rep, e.reason, e.what(), io);
    return out;
  } catch (const StopRun& s) {
    if (!stage_stop(s)) throw;
    describe_factors(src, rep);
    not_applied(rep, Separability::failed, "the map-aided run stopped: " + s.stderr_line, io);
    return out;
  }
  describe_factors(src, rep);
  // Taken after scaling, so the value compared with the spherical peak is the one at the profile's
  // location.
  const std::optional<double> nmf2 = classic_nmf2(out.map_aided->ext);
  if (!plausible_nmf2(nmf2, sph_nmf2)) {
    not_applied(rep,
                Separability::failed,
                "the map-aided NmF2 " + (nmf2 ? std::to_string(*nmf2) : std::string("(none)")) +
                    " per m^3 is not within 0.5-2 times the spherical NmF2",
                io);
    return out;
  }
  out.delivered = *out.map_aided;
  return out;
}

}  // namespace roedp
