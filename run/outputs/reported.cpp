/*
 * Turns the result of one event's retrieval into a flat table of described values, and writes the
 * summary's CSV header and rows from that table. Each row of the table carries its value, its
 * wording and units, the outputs it goes to, the method it belongs to, and whether it still holds
 * after a failed run. The header, a data row and the lookup by name all build the same table and
 * filter it, so a value is declared in one place. Header and data line up because row order,
 * column names and destinations do not depend on the result passed in. The state of a run reaches
 * the outputs through the known mark, which is cleared at the end for whatever a failed run cannot
 * vouch for.
 */
#include "run/outputs/reported.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "common/Mod_Const.hpp"
#include "common/csv.hpp"
#include "common/method.hpp"
#include "joint/joint_constants.hpp"
#include "obs/sporadic_e.hpp"
#include "run/outputs/event_position.hpp"
#include "run/verdict/profile_quantities.hpp"

namespace roedp {

namespace {

using V = ReportedValue::Value;

// Wraps a double explicitly in std::optional<double>, which settles the alternative of the
// variant. A bare double could also construct a std::optional<int>, so the type is spelled out
// here instead of being left to overload resolution.
V real(double x) { return std::optional<double>(x); }
// Passes an optional through unchanged, so that a missing value stays missing and can be told from
// 0. With the overload above, a row can be written the same way whether its source is a plain
// double or an optional one.
V real(const std::optional<double>& x) { return x; }
// Integers get their own alternative so that they are printed as whole numbers: summary_field
// sends them through std::to_string and not through the conversion for reals.
V count(int x) { return std::optional<int>(x); }
V count(const std::optional<int>& x) { return x; }
// Two values in the order low, high, stored as a vector. summary_field has no branch for a vector
// and would leave the field empty, so rows built with this go to attributes and not to the
// summary.
V range(double lo, double hi) { return std::vector<double>{lo, hi}; }

// Short names for the destination bits, which are combined with | in the table and tested with
// to().
constexpr unsigned all = goes::everywhere;
// The product and the day file without the summary. A row with this mask adds no CSV column, so
// such rows can be inserted or reordered without moving the columns of readers by position.
constexpr unsigned in_product = goes::product | goes::day_file;
constexpr unsigned attribute = goes::attribute;

}  // namespace

// Builds the full table in three steps: the rows that describe the result, then one row for each
// setting of the method, then a pass that marks what a failed run does not know. Rows of both
// methods are present whatever r.method is; they are tagged through only and not left out. Keep
// names, columns and destinations independent of r: summary_header calls this with an empty result
// and summary_row with a real one, and a row that appeared in just one of them would shift the
// fields under the wrong names.
std::vector<ReportedValue> reported_values(const EventResult& r) {
  namespace qt = quality_threshold;
  // Chooses between the two wordings of a row, and links NmF2 and hmF2 to their sigma rows, which
  // belong to the joint method. It does not decide which rows exist.
  const bool joint = r.method == Method::joint;
  const QualityFlags& q = r.flags;
  // Tags for the rows and settings that belong to one method. A tag does not remove the row: the
  // summary keeps the column for either method, and reported_row asks applies_to() before it
  // returns a row.
  const auto classic_only = std::optional<Method>(Method::classic);
  const auto joint_only = std::optional<Method>(Method::joint);
  // Empty when the event has no place. Latitude and longitude then stay empty, and so does
  // local_time, which needs both this longitude and r.time; either one missing is enough to leave
  // it without a value.
  const std::optional<EventPlace> place = event_place(r);
  // Without a value for runs without VTEC maps, so each map row tests it before reading. Bound by
  // reference: ref and loc below point into r and are valid as long as r is.
  const std::optional<maps::MapAidedReport>& ma = r.map_aided;
  // Needs a reference point but not an applied retrieval, so a run whose map-aided result was
  // turned down still reports the point and the VTEC it was tried with.
  const maps::Reference* ref = ma && ma->reference ? &*ma->reference : nullptr;
  // Stricter than ref: it also needs applied(). When the spherical profile is delivered, the
  // profile has no map-aided location, and the profile_location rows stay empty even if the report
  // holds one. The order of the tests matters, as ma is read in the second and third.
  const maps::ProfileLocation* loc = ma && ma->applied() && ma->location ? &*ma->location : nullptr;
  // Both texts stay empty without maps. Their rows take known from ma.has_value(), so an empty
  // text from a run without maps is not mistaken for a reported one.
  std::string map_files, map_grid;
  if (ma) {
    const maps::Grid& g = ma->grid;
    // The order must match the one the long name of vtec_map_grid states (LAT1 LAT2 DLAT LON1 LON2
    // DLON), since the text holds bare numbers. A grid from 87.5 to -87.5 by -2.5 and from -180 to
    // 180 by 5 gives "87.5 -87.5 -2.5 -180 180 5".
    for (const double x : {g.lat1, g.lat2, g.dlat, g.lon1, g.lon2, g.dlon}) {
      // Enough for any double: the shortest form that reads back exactly takes at most 24
      // characters, as in -2.2250738585072014e-308. That is why the error code of to_chars is not
      // looked at.
      char b[32];
      // to_chars writes no terminating zero, so the text has to be taken from b up to e.ptr, as
      // the append below does. It also ignores the locale, which keeps the decimal point a point.
      const auto e = std::to_chars(b, b + sizeof b, x);
      // The separator goes before each number but the first, which leaves no trailing blank.
      // Testing for an empty text works here because every number adds at least one character.
      if (!map_grid.empty()) map_grid.push_back(' ');
      map_grid.append(b, e.ptr);
    }
  }
  // Joins the files in the order of the report with "; ", the separator the long name of
  // vtec_map_files announces: a.ionex and b.ionex give "a.ionex; b.ionex". The row is marked
  // quoted because file names may hold characters that mean something in CSV.
  if (ma)
    for (const std::string& f : ma->files) {
      if (!map_files.empty()) map_files.append("; ");
      map_files.append(f);
    }
  // The fields of a row have to be given in the order ReportedValue declares them, as C++20
  // requires of designated initialisers. For a flag the words of flag_meanings follow the numbers
  // from 0: exit_status is 0 for "complete" and 1 for "failed", while retrieval_complete runs the
  // other way, false being "incomplete". Thresholds and fixed texts carry outcome because they
  // hold without a finished retrieval; measured values do not. Several comments name other rows,
  // such as delay_noise_floor_m or zigzag_range_km, so renaming a row means changing those texts
  // too.
  std::vector<ReportedValue> t = {
      // How the run ended; the summary's columns in their order (new ones go at the end of
      // them, so that readers by position keep working).
      {.name = "ti_file",
       .long_name = "ti file of the event, as given to roedp-event",
       .value = r.ti_file,
       .goes = goes::attribute | goes::summary | goes::day_file,
       .outcome = true,
       .quoted = true},
      {.name = "exit_status",
       .long_name = "exit status of roedp-event",
       .comment = "a failed run says why in the global attribute retrieval_message",
       .value = count(r.complete ? 0 : 1),
       .flag_meanings = "complete failed",
       .goes = goes::variable | goes::summary | goes::day_file,
       .outcome = true},
      {.name = "NmF2",
       .long_name = joint ? "F2 peak electron density: the vertex of the parabola through the "
                            "largest positive density of the retrieved levels"
                          : "F2 peak electron density: the largest positive density of the "
                            "retrieved levels",
       .units = "m-3",
       .value = q.nmf2,
       .goes = all | goes::attribute_units,
       .column = "nmf2",
       .ancillary = joint ? "NmF2_sigma" : nullptr},
      {.name = "hmF2",
       .long_name = "altitude of the F2 peak (radius minus 6370 km)",
       .units = "km",
       .value = q.hmf2,
       .goes = all | goes::attribute_units,
       .column = "hmf2",
       .ancillary = joint ? "hmF2_sigma" : nullptr},
      {.name = "peak_comment",
       .value = std::string(
           joint ? "vertex of the parabola through the largest positive electron density of the "
                   "retrieved levels and its two neighbours (that level itself at the ends of "
                   "the retrieved levels); -999.0 when there is none"
                 : "largest positive electron density of the retrieved levels (below the first "
                   "model level) and its altitude; -999.0 when there is none"),
       .goes = attribute,
       .outcome = true},
      {.name = "hmF2_plausible",
       .long_name = "hmF2 within the plausible range",
       .comment = "1 when hmF2_plausible_min_km <= hmF2 <= hmF2_plausible_max_km; 0 otherwise "
                  "or without a peak",
       .value = q.hmf2_plausible,
       .flag_meanings = "implausible plausible",
       .goes = all,
       .column = "hmf2_plausible"},
      {.name = "hmF2_plausible_min_km",
       .units = "km",
       .value = real(hmf2_plausible_min_km),
       .goes = attribute,
       .outcome = true},
      {.name = "hmF2_plausible_max_km",
       .units = "km",
       .value = real(hmf2_plausible_max_km),
       .goes = attribute,
       .outcome = true},
      {.name = "n_negative_density",
       .long_name = "number of retrieved levels with a negative electron density",
       .units = "1",
       .value = count(q.n_negative_density),
       .goes = all,
       .column = "n_negative"},
      {.name = "lowest_negative_altitude_km",
       .long_name = "altitude of the lowest retrieved level with a negative electron density",
       .units = "km",
       .value = q.lowest_negative_altitude_km,
       .goes = all,
       .column = "lowest_negative_alt_km"},
      {.name = "max_relative_gradient_per_km",
       .long_name = "largest relative change of the electron density per km between retrieved "
                    "levels",
       .units = "km-1",
       .comment = "max over consecutive retrieved levels of |ne2-ne1|/(0.5*(|ne1|+|ne2|))/|z2-z1|, "
                  "1/km",
       .value = q.max_relative_gradient_per_km,
       .goes = all,
       .column = "max_rel_gradient_per_km",
       .definition = "max_relative_gradient_definition"},
      {.name = "fit_outliers_last_iteration",
       .long_name = "scale heights that the final line of the last topside fit rejects",
       .units = "1",
       .comment = "scale heights of the last iteration with (hs - (slope*z + intercept))^2 > "
                  "(method_fit_res_max_sigmas * topside_scale_height_sigma_km)^2",
       .value = q.fit_outliers_last_iteration,
       .goes = all,
       .column = "fit_outliers_last",
       .definition = "fit_outliers_definition",
       .only = classic_only},
      {.name = "convergence_max_relative_change",
       .long_name = "largest change of the electron density between the last two topside "
                    "iterations, relative to NmF2",
       .units = "1",
       .comment = "max over the levels of the last two extrapolated profiles of "
                  "|ne_last - ne_before| / NmF2",
       .value = q.convergence_max_relative_change,
       .goes = all,
       .column = "convergence_max_rel_change",
       .definition = "convergence_definition",
       .only = classic_only},
      {.name = "reduced_residual",
       .long_name = joint ? "root mean square residual of the final fine system"
                          : "root mean square residual of the last inversion's fine pass",
       .units = "m",
       .comment = joint ? "root mean square residual of the final fine system, observation, "
                          "pseudo-observation and smoothing rows, metres of L1-L2 delay"
                        : "root mean square residual of the last inversion's fine pass, "
                          "observation and pseudo-observation rows, metres of L1-L2 delay",
       .value = q.reduced_residual,
       .goes = all | goes::attribute_units,
       .definition = "reduced_residual_definition"},
      {.name = "retrieval_message",
       .value = r.message,
       .goes = goes::attribute | goes::summary,
       .column = "message",
       .outcome = true,
       .quoted = true,
       .known = !r.message.empty()},
      {.name = "quality",
       .long_name = "quality verdict: good, suspect or bad",
       .comment = "good, suspect (at least one indicator past its suspect threshold, or a "
                  "topside fallback) or bad (past a bad threshold: no peak, hmF2 outside the "
                  "plausible range, a delay jump, constant or very noisy delays, a zigzag, a "
                  "value that is not finite)",
       .value = std::string(quality_name(q.quality)),
       .goes = all,
       .definition = "quality_definition"},
      {.name = "quality_reasons",
       .long_name = "what decided the quality verdict, ';'-separated: the reasons for bad, then "
                    "those for suspect, then information (sporadic_e)",
       .value = q.quality_reasons,
       .goes = all,
       .quoted = true},
      {.name = "dropped_epochs", .value = r.dropped_epochs, .goes = goes::summary, .outcome = true},
      {.name = "method",
       .long_name = "retrieval method",
       .value = std::string(method_name(r.method)),
       .goes = all,
       .outcome = true},
      {.name = "topside_scale_height_km",
       .long_name = joint ? "scale height at the base of the topside model"
                          : "scale height the last extrapolation starts with",
       .units = "km",
       .comment = joint ? "scale height at the base of the topside model, the one of "
                          "method_scale_height_search_km that leaves the smallest residual"
                        : "scale height the last extrapolation starts with: intercept + slope * "
                          "altitude of the first model level, or intercept + slope * 380 km on "
                          "a fallback",
       .value = q.topside_scale_height_km,
       .goes = all,
       .definition = "topside_scale_height_definition"},
      {.name = "topside_scale_height_range_km",
       .units = "km",
       .value = range(qt::topside_scale_height_min_km, qt::topside_scale_height_max_km),
       .goes = attribute,
       .outcome = true},
      {.name = "bias_m",
       .long_name = "bias of the delays",
       .units = "m",
       .value = real(r.bias_m),
       .goes = all,
       .only = joint_only},
      {.name = "delay_noise_m",
       .long_name = "white noise of the inverted delays",
       .units = "m",
       .comment = "1.4826 * median absolute deviation of the fourth differences of the inverted "
                  "delays (truncated set, reader order) / sqrt(70), m",
       .value = real(q.delay_noise_m),
       .goes = all,
       .definition = "delay_noise_definition"},
      {.name = "delay_noise_suspect_m",
       .units = "m",
       .value = real(qt::delay_noise_suspect_m),
       .goes = attribute,
       .outcome = true},
      {.name = "delay_noise_bad_m",
       .units = "m",
       .value = real(qt::delay_noise_bad_m),
       .goes = attribute,
       .outcome = true},
      {.name = "scale_height_evaluations",
       .long_name = "number of topside scale heights evaluated",
       .units = "1",
       .value = count(r.scale_height_evaluations),
       .goes = all,
       .column = "h_evaluations",
       .only = joint_only},

      // The event's place and local time, the E peak, the vertical TEC and a sporadic-E layer.
      {.name = "latitude",
       .long_name = "WGS84 geodetic latitude of the event",
       .units = "degrees_north",
       .comment = "tangent point of the retrieved level nearest hmF2 (the peak level), or of the "
                  "lowest retrieved level without a peak, turned from geocentric coordinates "
                  "(tangent_geocentric_latitude) into WGS84 geodetic ones",
       .value = place ? real(place->lat_deg) : V(std::optional<double>()),
       .goes = goes::variable | goes::summary | goes::day_file,
       .standard_name = "latitude"},
      {.name = "longitude",
       .long_name = "longitude of the event",
       .units = "degrees_east",
       .comment = "tangent point of the retrieved level nearest hmF2 (the peak level), or of the "
                  "lowest retrieved level without a peak",
       .value = place ? real(place->lon_deg) : V(std::optional<double>()),
       .goes = goes::variable | goes::summary | goes::day_file,
       .standard_name = "longitude"},
      {.name = "local_time",
       .long_name = "local mean solar time of the event",
       .units = "hours",
       .comment = "hour of day (UTC) of time plus longitude / 15, from 0 to 24",
       .value = place && r.time ? real(local_time_hours(*r.time, place->lon_deg))
                                : V(std::optional<double>()),
       .goes = all},
      {.name = "NmE",
       .long_name = joint ? "E-region peak electron density: the vertex of the parabola through "
                            "the largest local maximum of the retrieved levels at 90-150 km"
                          : "E-region peak electron density: the largest local maximum of the "
                            "retrieved levels at 90-150 km",
       .units = "m-3",
       .comment = "a retrieved level from e_region_range_km denser than both its neighbours, and "
                  "positive; fill when there is none (a density that only grows through the "
                  "region is the F layer's bottomside)",
       .value = r.nme,
       .goes = all,
       .column = "nme"},
      {.name = "hmE",
       .long_name = "altitude of the E-region peak (radius minus 6370 km)",
       .units = "km",
       .value = r.hme,
       .goes = all,
       .column = "hme"},
      {.name = "e_region_range_km",
       .units = "km",
       .value = range(e_region_min_km, e_region_max_km),
       .goes = attribute,
       .outcome = true},
      {.name = "vtec",
       .long_name = "vertical total electron content of the profile, the topside model's levels "
                    "above the highest retrieved one included (vtec_topside_model), in TECU",
       .units = "1e16 m-2",
       .comment = "trapezoidal rule in altitude over every level from the lowest to the highest, "
                  "densities as they are (not clipped); nothing above the highest level",
       .value = r.vtec,
       .goes = all},
      {.name = "vtec_topside_model",
       .long_name = "part of vtec above the highest retrieved level: the topside model's, in TECU",
       .units = "1e16 m-2",
       .value = r.vtec_topside_model,
       .goes = all},
      {.name = "sporadic_e",
       .long_name = "a thin (sporadic-E) layer explains a jump of the delays in the E region",
       .comment = "information: it leaves the verdict as it is; the delay jump leaves out the "
                  "rays from 5 km below the layer to 2 km above it",
       .value = q.sporadic_e,
       .goes = in_product},
      {.name = "es_altitude_km",
       .long_name = "altitude of the sporadic-E layer",
       .units = "km",
       .comment = "centre of the layer of constant density whose path through it, added to a "
                  "quartic in tangent altitude, fits the delays near their jump best",
       .value = q.es_altitude_km,
       .goes = all},
      {.name = "es_excess_density",
       .long_name = "electron density of the sporadic-E layer above the smooth profile",
       .units = "m-3",
       .comment = "of the fitted layer, 0.5 to 4 km thick",
       .value = q.es_excess_density,
       .goes = all},
      {.name = "es_delay_step_m",
       .long_name = "jump the sporadic-E layer makes in the delays",
       .units = "m",
       .value = q.es_delay_step_m,
       .goes = in_product},
      {.name = "es_marked_half_width_km",
       .units = "km",
       .value = real(sporadic_e::marked_half_width_km),
       .goes = attribute,
       .outcome = true},
      // The standard deviations of the joint method's peak.
      {.name = "NmF2_sigma",
       .long_name = "standard deviation of NmF2",
       .units = "m-3",
       .comment = "standard deviation of the peak level (the largest positive density of the "
                  "retrieved levels): the delay noise, the bias of the coarse pass, the topside "
                  "scale height and far-topside content the topside shape cannot represent; not "
                  "horizontal gradients",
       .value = real(r.nmf2_sigma),
       .goes = all | goes::attribute_units,
       .column = "nmf2_sigma",
       .only = joint_only},
      {.name = "hmF2_sigma",
       .long_name = "standard deviation of hmF2",
       .units = "km",
       .comment = "of the parabola's vertex, from the covariance of the peak level and its two "
                  "neighbours; fill where hmF2 is not a vertex. It does not cover the bias the "
                  "smoothing prior gives the peak's shape on weak layers and F1 ledges (hmF2 "
                  "errors of 1.5-4 km there) nor horizontal gradients",
       .value = real(r.hmf2_sigma_km),
       .goes = all | goes::attribute_units,
       .column = "hmf2_sigma",
       .only = joint_only},

      // The map-aided retrieval (runs with VTEC maps; unknown without).
      {.name = "separability",
       .long_name = "map-aided retrieval with the VTEC maps: applied or not_applied",
       .value = std::string(!ma             ? ""
                            : ma->applied() ? "applied"
                                            : "not_applied"),
       .goes = goes::attribute | goes::summary | goes::day_file,
       .known = ma.has_value()},
      {.name = "separability_reason",
       .long_name = "why the spherical profile was delivered instead of the map-aided one",
       .value = std::string(!ma || ma->applied() ? "" : maps::separability_name(ma->status)),
       .flag_meanings = "map_time_not_covered map_missing_values map_value_too_small "
                        "record_time_invalid separability_rejected_residual separability_failed",
       .goes = goes::attribute | goes::summary | goes::day_file,
       .known = ma.has_value() && !ma->applied()},
      {.name = "vtec_map_files",
       .long_name = "the IONEX files of the VTEC maps, as given, separated by '; '",
       .value = map_files,
       .goes = goes::attribute | goes::summary,
       .quoted = true,
       .known = ma.has_value()},
      {.name = "vtec_map_first_epoch",
       .long_name = "epoch of the map at or before the first ray's time",
       .units = "seconds since 1970-01-01T00:00:00Z",
       .value = ma ? ma->first_map_epoch_s : std::nullopt,
       .goes = in_product},
      {.name = "vtec_map_last_epoch",
       .long_name = "epoch of the map at or after the last ray's time",
       .units = "seconds since 1970-01-01T00:00:00Z",
       .value = ma ? ma->last_map_epoch_s : std::nullopt,
       .goes = in_product},
      {.name = "vtec_map_interval_s",
       .long_name = "INTERVAL of the first map file (0: not given)",
       .units = "s",
       .value = ma ? std::optional<double>(ma->interval_s) : std::nullopt,
       .goes = attribute},
      {.name = "vtec_map_grid",
       .long_name = "grid of the maps: LAT1 LAT2 DLAT LON1 LON2 DLON, degrees",
       .value = map_grid,
       .goes = attribute,
       .known = ma.has_value()},
      {.name = "vtec_reference_latitude",
       .long_name = "geocentric latitude of the reference point (tangent point of the ray "
                    "whose tangent altitude is nearest 300 km)",
       .units = "degrees_north",
       .value = ref ? std::optional<double>(ref->lat_deg) : std::nullopt,
       .goes = in_product},
      {.name = "vtec_reference_longitude",
       .long_name = "longitude of the reference point",
       .units = "degrees_east",
       .value = ref ? std::optional<double>(ref->lon_deg) : std::nullopt,
       .goes = in_product},
      {.name = "vtec_reference_time",
       .long_name = "time of the reference ray",
       .units = "seconds since 1970-01-01T00:00:00Z",
       .value = ref ? std::optional<double>(ref->time_s) : std::nullopt,
       .goes = in_product},
      {.name = "vtec_reference_tecu",
       .long_name = "VTEC of the maps at the reference point, V_ref",
       .units = "1e16 m-2",
       .value = ref ? std::optional<double>(ref->vtec_tecu) : std::nullopt,
       .goes = all},
      {.name = "profile_location_latitude",
       .long_name = "geocentric latitude of the profile's location L (tangent point of the ray "
                    "whose tangent altitude is nearest hmF2 of the map-aided result)",
       .units = "degrees_north",
       .value = loc ? std::optional<double>(loc->lat_deg) : std::nullopt,
       .goes = all},
      {.name = "profile_location_longitude",
       .long_name = "longitude of the profile's location L",
       .units = "degrees_east",
       .value = loc ? std::optional<double>(loc->lon_deg) : std::nullopt,
       .goes = all},
      {.name = "profile_location_time",
       .long_name = "time of the ray of the profile's location L",
       .units = "seconds since 1970-01-01T00:00:00Z",
       .value = loc ? std::optional<double>(loc->time_s) : std::nullopt,
       .goes = in_product},
      {.name = "vtec_profile_location_tecu",
       .long_name = "VTEC of the maps at the profile's location L, V(L)",
       .units = "1e16 m-2",
       .value = loc ? std::optional<double>(loc->vtec_tecu) : std::nullopt,
       .goes = all},
      {.name = "separability_factor_min",
       .long_name = "smallest factor V(P) / V_ref over the ray points used",
       .units = "1",
       .value = ma ? ma->factor_min : std::nullopt,
       .goes = all},
      {.name = "separability_factor_max",
       .long_name = "largest factor V(P) / V_ref over the ray points used",
       .units = "1",
       .value = ma ? ma->factor_max : std::nullopt,
       .goes = all},
      {.name = "separability_residual_ratio",
       .long_name = "RMS of the fine pass's unsmoothed residuals at the final scale height, "
                    "map-aided over spherical (the map-aided profile is delivered below 1)",
       .units = "1",
       .value = ma ? ma->residual_ratio : std::nullopt,
       .goes = all,
       .only = joint_only},
      {.name = "spherical_fit_rms_m",
       .long_name = "RMS of the spherical run's unsmoothed fine-pass residuals at its final "
                    "scale height",
       .units = "m",
       .value = ma ? ma->spherical_rms_m : std::nullopt,
       .goes = in_product,
       .only = joint_only},
      {.name = "separability_comment",
       .value = std::string(
           "map-aided retrieval: density F(h) V(P) / V_ref, V the VTEC of the maps at each ray "
           "point's ground location at the ray's time (bilinear, linear in time between maps "
           "rotated with the Sun), V_ref at the reference point. Applied: electron_density and "
           "its sigma are the vertical profile above profile_location (times V(L) / V_ref), "
           "electron_density_at_tangent_point the density at each retrieved level's own "
           "tangent point; the sigma does not include the maps' error. Not applied: the "
           "spherical profile of the same method"),
       .goes = attribute,
       .known = ma.has_value()},

      // The rest of the verdict's indicators, each with its thresholds.
      {.name = "retrieval_complete",
       .long_name = "the retrieval ran to its end",
       .value = r.complete,
       .flag_meanings = "incomplete complete",
       .goes = in_product,
       .outcome = true},
      {.name = "constant_delays",
       .long_name = "the inverted delays are all equal",
       .value = q.constant_delays,
       .goes = in_product},
      {.name = "fit_residual_to_noise",
       .long_name = "fit residual relative to the delay noise",
       .units = "1",
       .comment = "reduced_residual / max(delay_noise_m, delay_noise_floor_m)",
       .value = q.fit_residual_to_noise,
       .goes = in_product,
       .definition = "fit_residual_to_noise_definition"},
      {.name = "fit_residual_to_noise_suspect",
       .units = "1",
       .value = real(qt::fit_residual_to_noise_suspect),
       .goes = attribute,
       .outcome = true},
      {.name = "delay_noise_floor_m",
       .units = "m",
       .value = real(qt::delay_noise_floor_m),
       .goes = attribute,
       .outcome = true},
      {.name = "delay_jump_m",
       .long_name = "largest step of the inverted delays once their smooth trend is removed",
       .units = "m",
       .comment = "max over consecutive rays of |y[i-2] - 5y[i-1] + 10y[i] - 10y[i+1] + 5y[i+2] "
                  "- y[i+3]| / 6 (the size of a step between rays i and i+1) of the inverted "
                  "delays y, m, and the tangent altitude between the two rays; bad above "
                  "delay_jump_threshold_m = max(delay_jump_sigmas * sqrt(252)/6 * delay_noise_m, "
                  "min(delay_jump_min_m, delay_jump_min_fraction * (max(y) - min(y))))",
       .value = q.delay_jump_m,
       .goes = in_product,
       .definition = "delay_jump_definition"},
      {.name = "delay_jump_altitude_km",
       .long_name = "tangent altitude between the two rays of the largest delay step",
       .units = "km",
       .value = q.delay_jump_altitude_km,
       .goes = in_product},
      {.name = "delay_jump_threshold_m",
       .long_name = "delay step above which the verdict is bad",
       .units = "m",
       .comment = "max(delay_jump_sigmas * sqrt(252)/6 * delay_noise_m, min(delay_jump_min_m, "
                  "delay_jump_min_fraction * (max(y) - min(y))))",
       .value = real(q.delay_jump_threshold_m),
       .goes = in_product},
      {.name = "delay_jump_sigmas",
       .units = "1",
       .value = real(qt::delay_jump_sigmas),
       .goes = attribute,
       .outcome = true},
      {.name = "delay_jump_min_m",
       .units = "m",
       .value = real(qt::delay_jump_min_m),
       .goes = attribute,
       .outcome = true},
      {.name = "delay_jump_min_fraction",
       .units = "1",
       .value = real(qt::delay_jump_min_fraction),
       .goes = attribute,
       .outcome = true},
      {.name = "zigzag_index",
       .long_name = "odd-even (zigzag) index of the retrieved levels",
       .units = "1",
       .comment = "sqrt(sum h^2 / sum ne^2) over the retrieved levels in zigzag_range_km whose "
                  "two neighbours on each side are in it too, h = (ne[i-2] - 4ne[i-1] + 6ne[i] - "
                  "4ne[i+1] + ne[i+2])/16; bad above zigzag_bad, or above zigzag_suspect with "
                  "topside_scale_height_km out of range",
       .value = q.zigzag_index,
       .goes = in_product,
       .definition = "zigzag_definition"},
      {.name = "zigzag_suspect",
       .units = "1",
       .value = real(qt::zigzag_suspect),
       .goes = attribute,
       .outcome = true},
      {.name = "zigzag_bad",
       .units = "1",
       .value = real(qt::zigzag_bad),
       .goes = attribute,
       .outcome = true},
      {.name = "zigzag_range_km",
       .units = "km",
       .value = range(qt::zigzag_min_km, qt::zigzag_max_km),
       .goes = attribute,
       .outcome = true},
      {.name = "topside_gradient_fallback",
       .long_name =
           "the last extrapolation fell back to a constant scale height (gradient not positive)",
       .value = q.topside_gradient_fallback,
       .goes = in_product,
       .only = classic_only},
      {.name = "convergence_suspect",
       .units = "1",
       .value = real(qt::convergence_suspect),
       .goes = attribute,
       .only = classic_only,
       .outcome = true},
      {.name = "non_finite",
       .long_name =
           "a density or standard deviation of the profile, or the residual, is not a number",
       .value = q.non_finite,
       .goes = in_product},

      // What the method reports besides the profile.
      {.name = "n_retrieved_levels",
       .long_name = "number of retrieved levels (below the first model level)",
       .units = "1",
       .value = count(r.n_retrieved_levels),
       .goes = in_product},
      {.name = "n_observations_truncated",
       .long_name = joint ? "number of observations the joint method inverts"
                          : "number of observations of the truncated set that the topside "
                            "iterations invert",
       .units = "1",
       .value = count(r.n_observations_truncated),
       .goes = in_product},
      {.name = "topside_iterations_run",
       .long_name = "topside iterations run",
       .units = "1",
       .value = count(r.topside_iterations_run),
       .goes = in_product,
       .only = classic_only},
      {.name = "topside_scale_height_slope",
       .long_name = "slope of the last topside scale-height line (scale height per altitude)",
       .units = "1",
       .value = real(r.topside_scale_height_slope),
       .goes = in_product,
       .only = classic_only},
      {.name = "topside_scale_height_intercept_km",
       .long_name = "intercept of the last topside scale-height line at altitude 0",
       .units = "km",
       .value = real(r.topside_scale_height_intercept_km),
       .goes = in_product,
       .only = classic_only},
      {.name = "topside_scale_height_sigma_km",
       .long_name = "standard deviation of the scale heights about the last topside line",
       .units = "km",
       .value = real(r.topside_scale_height_sigma_km),
       .goes = in_product,
       .only = classic_only},
      {.name = "topside_base_altitude_km",
       .long_name = "altitude of the base of the topside model",
       .units = "km",
       .value = real(r.topside_base_altitude_km),
       .goes = in_product,
       .only = joint_only},
      {.name = "topside_model",
       .value = std::string("ne(z) = ne(base) (1 + method_topside_scale_height_growth (z - "
                            "base) / H)^(-1 / method_topside_scale_height_growth), H = "
                            "topside_scale_height_km"),
       .goes = attribute,
       .only = joint_only,
       .outcome = true},
      {.name = "bias_sigma_m",
       .long_name = "standard deviation of the bias of the delays",
       .units = "m",
       .value = real(r.bias_sigma_m),
       .goes = in_product,
       .only = joint_only},
      {.name = "smoothing_weight",
       .long_name = "weight of the smoothing rows",
       .units = "1",
       .value = real(r.smoothing_weight),
       .goes = in_product,
       .only = joint_only},
      {.name = "sigma_of_unit_weight_m",
       .long_name = "noise scale of the standard deviations",
       .units = "m",
       .comment = "max(delay_noise_m, sqrt(misfit of the observation and smoothing rows / the "
                  "observations' degrees of freedom), 0.0001 m)",
       .value = real(r.sigma_of_unit_weight_m),
       .goes = in_product,
       .only = joint_only},
  };

  // The settings of the method, known for a failed run too.
  const InversionSettings& inv = r.settings.inversion;
  // Appends one setting as an attribute with outcome set, so that the pass over failed runs
  // further down leaves it known. Settings carry no summary bit, so adding one does not change the
  // CSV columns. Leaving out the third argument records the setting for both methods.
  const auto setting = [&](const char* name, V value, std::optional<Method> only = {}) {
    // The value is taken by value and moved into the row, which spares a second copy of texts and
    // ranges.
    t.push_back({.name = name,
                 .value = std::move(value),
                 .goes = attribute,
                 .only = only,
                 .outcome = true});
  };
  // Passed without real or count, so the type of abel_mode itself picks the alternative of the
  // variant.
  setting("method_abel_mode", inv.abel_mode, classic_only);
  // Stored as the integer 1 or 0 and not as a bool, so it is recorded as a number like the other
  // counts.
  setting("method_exp_iter_cm", count(inv.exp_iter_cm ? 1 : 0), classic_only);
  // This setting and the layer and pseudo-observation settings after it have no method tag: they
  // are recorded for classic and joint runs alike. Altitudes in the table are radii minus the
  // Earth radius, so a reader needs this one to compare an altitude with a setting given as a
  // radius.
  setting("method_earth_radius_km", real(RE));
  setting("method_layer_spacing_pass1_km", real(method::layer_spacing_pass1_km));
  setting("method_layer_spacing_pass2_km", real(method::layer_spacing_pass2_km));
  setting("method_pseudo_obs_radius_limit_km", real(method::pseudo_obs_radius_limit_km));
  setting("method_pseudo_obs_reference_radius_km", real(method::pseudo_obs_reference_radius_km));
  setting("method_pseudo_obs_value_m_per_km", real(method::pseudo_obs_value_m_per_km));
  setting("method_pseudo_obs_weight_scale_km", real(method::pseudo_obs_weight_scale_km));
  // Both ends of the window go into one attribute of two numbers, low end first, instead of two
  // attributes.
  setting("method_scale_height_window_km",
          range(method::scale_height_window_min_km, method::scale_height_window_max_km),
          classic_only);
  // Taken from the settings of this run and not from a constant. The comment of
  // fit_outliers_last_iteration uses this attribute by name in its formula: with a value of 2 and
  // a topside_scale_height_sigma_km of 5 km, a scale height more than 10 km off the line counts as
  // an outlier, since its squared distance exceeds 100.
  setting("method_fit_res_max_sigmas", real(r.settings.fit.res_max_sigmas), classic_only);
  setting("method_fit_max_iter_outliers", count(r.settings.fit.max_iter_outliers), classic_only);
  setting("method_extrapolation_model_base_km",
          real(method::extrapolation_model_base_km),
          classic_only);
  // The same constant is recorded again as method_model_top_km for the joint method. A change of
  // the constant therefore reaches both methods.
  setting("method_extrapolation_top_km", real(method::extrapolation_top_km), classic_only);
  // The number of iterations asked for. The number that ran is a separate row,
  // topside_iterations_run, which comes from the result and is unknown after a failed run, while
  // this one is kept.
  setting("method_topside_iterations", count(r.settings.iterations), classic_only);
  setting("method_truncation_ceiling_km", real(method::truncation_ceiling_km), joint_only);
  setting("method_base_below_km", real(joint::z_base_km), joint_only);
  // The growth g in the formula of the topside_model row, which refers to this attribute by name.
  // That formula gives a scale height of H + g (z - base), so g is the growth in km per km. With g
  // = 0.1 and H = 50 km, the scale height 500 km above the base is 100 km, and the density there
  // is (1 + 1)^(-10), about 0.001 of that at the base.
  setting("method_topside_scale_height_growth", real(joint::topside_dh), joint_only);
  // The interval searched for H. The comment of topside_scale_height_km names this attribute, so a
  // reader can see whether the reported H lies at an end of the search.
  setting("method_scale_height_search_km", range(joint::h_min_km, joint::h_max_km), joint_only);
  // A tolerance on ln H is a relative one: 0.01 would stand for about 0.5 km at H = 50 km and
  // about 1 km at 100 km.
  setting("method_scale_height_search_ln_tolerance", real(joint::ln_h_tolerance), joint_only);
  setting("method_smoothing_scale_km", real(joint::smoothing_hs_km), joint_only);
  setting("method_smoothing_from_km", real(joint::smoothing_from_km), joint_only);
  // The joint method's name for the constant recorded above as method_extrapolation_top_km for the
  // classic one.
  setting("method_model_top_km", real(method::extrapolation_top_km), joint_only);
  // Links the delays, in metres of L1-L2, to electron content in units of 1e16 per m2, the unit of
  // the vtec rows. Untagged, as delays are inverted by both methods.
  setting("method_delay_m_per_1e16_el_m2", real(method::delay_m_per_1e16_el_m2));

  // Has to come after the last row is added, so that it sees the whole table. It clears known and
  // leaves the value in place, so whoever reads a row must check known before using the value.
  // After a failed run exit_status still reports 1, while the NmF2 field is empty. It does not set
  // known to true, so a row that was already unknown, such as retrieval_message with an empty
  // message, stays so even though it has outcome.
  for (ReportedValue& v : t)
    if (!r.complete && !v.outcome) v.known = false;
  return t;
}

namespace {

/// The summary field of a value: empty when unknown or not finite (no field is written as
/// nan); a real in its shortest form that reads back to the same double.
std::string summary_field(const ReportedValue& v) {
  // Each path that finds nothing to write leaves this empty. The caller still adds the field, so
  // an unknown value keeps its place between the commas.
  std::string s;
  bool known = v.known;
  // Picks the conversion by the type held in the variant, at compile time for each alternative. An
  // alternative without a branch, such as the vector of a range, falls through and gives an empty
  // field; a new type that goes to the summary needs a branch here.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::optional<double>>) {
          // The finite test comes last because it reads the value, which must exist first.
          // Infinity is left out along with nan.
          if (!known || !x || !std::isfinite(*x)) return;
          char buf[32];
          // Without a format or precision to_chars picks the shortest text that reads back
          // exactly, fixed or scientific: 0.1 gives "0.1", 300 gives "300" and 1.5e12 gives
          // "1.5e+12". Readers of the summary must accept an exponent. The end pointer is needed
          // because no terminating zero is written.
          const auto end = std::to_chars(buf, buf + sizeof buf, *x).ptr;
          s.assign(buf, end);
        } else if constexpr (std::is_same_v<T, std::optional<int>>) {
          // An engaged 0 is written as "0" and a missing count as an empty field, so the two stay
          // distinct.
          if (known && x) s = std::to_string(*x);
        } else if constexpr (std::is_same_v<T, bool>) {
          // A bool cannot be missing by itself, so known alone decides between a digit and an
          // empty field. The digits agree with the order of flag_meanings: hmF2_plausible writes 0
          // for "implausible" and 1 for "plausible".
          if (known) s.push_back(x ? '1' : '0');
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (known) s = x;
        }
      },
      v.value);
  // Quoting comes last, on the finished text, and is also applied when that text is empty. Rows
  // with free text, such as paths and the message, set quoted because a comma in them would
  // otherwise begin a new field. A text row without it is written as it is, so its values must
  // hold no comma.
  return v.quoted ? csv_quoted(s) : s;
}

}  // namespace

// Takes the columns from the table of a default result, of which the names and destinations matter
// and the values do not. That result's method and completeness have no effect on the line, so one
// header serves classic, joint and failed runs.
std::string summary_header() {
  std::string h;
  for (const ReportedValue& v : reported_values(EventResult{})) {
    // Must stay the same test as in summary_row. Neither of them looks at the method tag, so the
    // columns of one method are also there in the rows of the other.
    if (!v.to(goes::summary)) continue;
    // The text so far can serve as the test for the first column, because a column name is not
    // empty. Fields can be, which is why summary_row keeps a flag instead.
    if (!h.empty()) h.push_back(',');
    // The column name may differ from the row's name: NmF2 and n_negative_density set nmf2 and
    // n_negative for the summary.
    h.append(v.column_name());
  }
  // No line end is added here, nor in summary_row; the caller supplies it.
  return h;
}

// Writes one field for each column of summary_header, in the same order and empty where there is
// nothing to report. A failed run thus gives a row of full width, with its file, exit status,
// message and other outcome values filled in.
std::string summary_row(const EventResult& r) {
  std::string row;
  // A flag and not a test for an empty row, since the first field may itself be empty. With the
  // fields "", "0" the flag gives ",0"; testing the text would give "0" and move every later value
  // one column to the left.
  bool first = true;
  for (const ReportedValue& v : reported_values(r)) {
    if (!v.to(goes::summary)) continue;
    if (!first) row.push_back(',');
    first = false;
    // Appended even when the field is empty, so that the number of commas does not depend on what
    // is known.
    row.append(summary_field(v));
  }
  return row;
}

// Looks a row up by its name, not by its column name, and serves for its description: the value
// comes from an empty result and says nothing about an event. Classic is tried first, so a row
// that both methods share comes back with the classic wording. NmF2, for example, is returned
// without its link to NmF2_sigma. The table is built again for each method tried, so a caller with
// many names pays for that each time.
std::optional<ReportedValue> reported_row(std::string_view name) {
  for (const Method m : {Method::classic, Method::joint}) {
    EventResult r;
    // Has to be set before the table is built, as the wording of the rows is chosen there.
    r.method = m;
    // The method test is what sends the search on: bias_m is in the classic table too, but it is
    // tagged joint, so it is passed over in the first round and returned in the second. The row is
    // copied into the result, since the table it stands in ends with the loop.
    for (ReportedValue& v : reported_values(r))
      if (v.name == name && v.applies_to(m)) return v;
  }
  // Reached when neither method has a row of that name; the caller has to check before using the
  // result.
  return std::nullopt;
}

}  // namespace roedp
