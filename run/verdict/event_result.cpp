/*
 * Turns a classic RetrievalResult into the EventResult that every method shares, setting the E
 * peak and TEC last because they are computed from the copied levels.
 */
#include "run/verdict/event_result.hpp"

#include "run/verdict/profile_quantities.hpp"

namespace roedp {

std::string_view method_name(Method m) { return m == Method::joint ? "joint" : "classic"; }

// Without an E peak nme and hme keep what r held, while both TEC values are overwritten.
void set_profile_quantities(EventResult& r) {
  if (const std::optional<EPeak> e = e_peak(r.levels, r.method == Method::joint)) {
    r.nme = e->nme;
    r.hme = e->hme;
  }
  r.vtec = vertical_tec(r.levels);
  r.vtec_topside_model = vertical_tec_model(r.levels);
}

EventResult classic_event_result(const RetrievalResult& res) {
  EventResult r;
  r.method = Method::classic;
  r.complete = res.complete;
  r.message = topside_fallback_warning(res);
  r.settings = res.settings;
  r.topside_iterations_run = res.iterations;
  // A failed run keeps its message, settings and iteration count but no levels or flags.
  if (!res.complete) return r;
  r.levels = res.ext;
  const LevelPositions pos = level_positions(res);
  r.lat = pos.lat;
  r.lon = pos.lon;
  r.flags = compute_flags(res);
  r.n_retrieved_levels = retrieved_count(res.ext);
  r.n_observations_truncated = res.n_truncated;
  r.topside_scale_height_slope = res.fit.slope;
  r.topside_scale_height_intercept_km = res.fit.intercept;
  r.topside_scale_height_sigma_km = res.fit.sigma_fit;
  set_profile_quantities(r);
  return r;
}

}  // namespace roedp
