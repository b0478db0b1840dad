/*
 * Checks that a retrieval result keeps its meaning from the quality flags, through the event
 * result, into the NetCDF product and the summary row. Small helpers build synthetic profiles and
 * results with hand-computable values, and a thin reader opens the written file through the NetCDF
 * C library, so the writer is checked by independent reads. Later tests walk the table of reported
 * values and compare each row with what the file holds, for complete and failed runs of both
 * methods. Each product goes into a temporary directory of its own test, and a reader must be
 * opened after the write it examines.
 */
#include "run/outputs/product.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/testing/test_support.hpp"
#include "roedp_version.hpp"
#include "run/joint/joint_event.hpp"
#include "run/outputs/event_position.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {
namespace {

using testing::TempDir;

/// An extrapolated profile, lowest level first; levels from ntop on are model levels.
ExtProfile ext_of(std::vector<double> alt, std::vector<double> ne, int ntop) {
  // The size is taken while alt is still intact, so the moves have to stay below the lines that
  // call alt.size(). ntop counts from 1: with four levels and ntop = 4, indexes 0 to 2 are
  // retrieved and index 3 is modelled; ntop = next + 1 makes the whole profile retrieved.
  ExtProfile e;
  e.next = static_cast<int>(alt.size());
  e.ntop = ntop;
  e.ext_sigma.assign(alt.size(), 1e9);
  e.ext_alt = std::move(alt);
  e.ext_ne = std::move(ne);
  return e;
}

// Marks the run complete and leaves the fit, the inversion report and the previous profile at
// their defaults, so a test sees the indicators that depend on them as unknown until it fills them
// in.
RetrievalResult result_of(ExtProfile e) {
  RetrievalResult r;
  r.complete = true;
  r.iterations = 10;
  r.ext = std::move(e);
  return r;
}

// The ASSERT leaves just this helper, not the calling test, but that is enough to keep the
// dereference below from touching an empty optional. Two empty optionals count as equal.
void expect_opt(const std::optional<double>& got, const std::optional<double>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_DOUBLE_EQ(*got, *want);
  }
}

// Each case gives a small profile and the flags worked out by hand. The gradient is the density
// step over the mean of the two magnitudes, divided by the spacing, and the largest one wins.
TEST(compute_flags, ProfileShape) {
  constexpr auto none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<double> alt, ne;
    int ntop;
    std::optional<double> nmf2, hmf2;
    bool plausible;
    int n_negative;
    std::optional<double> lowest_negative, max_gradient;
  };
  // In the first case the steps are 4.9e11 / 2.55e11 over 150 km, about 0.0128 per km, and 4e11 /
  // 3e11 over 150 km, about 0.0089, so the first is expected. When one density is zero or the
  // signs differ, the step is twice the mean magnitude: 0 to 8 over 3 km gives 8 / 4 / 3 = 2 / 3.
  const Case cases[] = {
      {"peak at 250 km; the larger model level above is not retrieved",
       {100, 250, 400, 450},
       {1e10, 5e11, 1e11, 9e12},
       4,
       5e11,
       250,
       true,
       0,
       none,
       (4.9e11 / 2.55e11) / 150},
      {"peak at the lower bound is plausible",
       {175, 200},
       {4, 2},
       3,
       4,
       175,
       true,
       0,
       none,
       (2.0 / 3) / 25},
      {"peak just below the bound is not",
       {174.5, 200},
       {4, 2},
       3,
       4,
       174.5,
       false,
       0,
       none,
       (2.0 / 3) / 25.5},
      {"a tie keeps the lower level; a zero pair is skipped",
       {100, 103, 106, 109},
       {0, 0, 8, 8},
       5,
       8,
       106,
       false,
       0,
       none,
       2.0 / 3},
      {"negative levels: counted, the lowest one reported, a sign flip is a jump",
       {90, 93, 300, 310},
       {-1e9, 2e11, -3e9, 1e11},
       5,
       2e11,
       93,
       false,
       2,
       90,
       2.0 / 3},
      {"no positive level: no peak", {100, 110}, {-1, 0}, 3, none, none, false, 1, 100, 2.0 / 10},
      {"no retrieved level", {440, 441}, {1e11, 1e11}, 1, none, none, false, 0, none, none},
  };
  for (const Case& c : cases) {
    // Puts the case name into each failure message below, including those raised inside
    // expect_opt, which otherwise would not tell which row failed.
    SCOPED_TRACE(c.name);
    const QualityFlags q = compute_flags(result_of(ext_of(c.alt, c.ne, c.ntop)));
    expect_opt(q.nmf2, c.nmf2);
    expect_opt(q.hmf2, c.hmf2);
    EXPECT_EQ(q.hmf2_plausible, c.plausible);
    EXPECT_EQ(q.n_negative_density, c.n_negative);
    expect_opt(q.lowest_negative_altitude_km, c.lowest_negative);
    expect_opt(q.max_relative_gradient_per_km, c.max_gradient);
  }
}

TEST(compute_flags, FitOutliersAreThePointsTheFinalLineRejects) {
  RetrievalResult r = result_of(ext_of({100}, {1}, 2));
  // Two of the five entries are false, so two outliers are expected; the flag counts the rejected
  // points and not the kept ones.
  r.fit.kept = {true, false, true, true, false};
  EXPECT_EQ(compute_flags(r).fit_outliers_last_iteration, 2);
}

TEST(compute_flags, ConvergenceAndResidual) {
  RetrievalResult r = result_of(ext_of({100, 200, 300, 450}, {5, 9, 1, 1}, 4));
  EXPECT_FALSE(compute_flags(r).convergence_max_relative_change);  // no earlier profile
  EXPECT_FALSE(compute_flags(r).reduced_residual);
  // Relative to NmF2 = 9: level 2 moved (skipped), level 1 changed by 1, level 3 by 2.
  r.ext_previous = ext_of({100, 201, 300}, {4, 1, 1}, 4);
  EXPECT_DOUBLE_EQ(*compute_flags(r).convergence_max_relative_change, 1.0 / 9);
  // Level 3 now goes from -1 to 1, a change of 2, which overtakes the change of 1 at level 1. The
  // absolute difference is divided by the peak density 9 and not by the level's own density.
  r.ext_previous.ext_ne[2] = -1;
  EXPECT_DOUBLE_EQ(*compute_flags(r).convergence_max_relative_change, 2.0 / 9);
  // Filling the report makes the residual known. It is sqrt(0.0625) = 0.25; the conspicuous 99 in
  // sigma0_pass2 would show up if the flag were taken from that field instead.
  r.inversion.report.nrow_pass2 = 7;
  r.inversion.report.mean_sq_res_pass2 = 0.0625;
  r.inversion.report.sigma0_pass2 = 99;
  EXPECT_DOUBLE_EQ(*compute_flags(r).reduced_residual, 0.25);
}

// Reading back through the NetCDF library.
struct NcFile {
  // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
  // constructor. After a failed open the later reads fail too and report it again.
  explicit NcFile(const std::filesystem::path& p) {
    EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  }
  ~NcFile() { nc_close(id); }
  int var(const char* name) const {
    int v = -1;
    EXPECT_EQ(nc_inq_varid(id, name, &v), NC_NOERR) << name;
    return v;
  }
  // The profile length comes from the dimension named altitude, so it can be asked for even when
  // the file holds no levels.
  std::size_t levels() const {
    int dim = -1;
    std::size_t n = 0;
    EXPECT_EQ(nc_inq_dimid(id, "altitude", &dim), NC_NOERR);
    EXPECT_EQ(nc_inq_dimlen(id, dim, &n), NC_NOERR);
    return n;
  }
  // Reads a variable that runs along the altitude dimension, since the buffer is sized from that
  // dimension alone. With no levels it returns an empty vector without looking the variable up.
  std::vector<double> values(const char* name) const {
    std::vector<double> v(levels());
    if (!v.empty()) {
      EXPECT_EQ(nc_get_var_double(id, var(name), v.data()), NC_NOERR);
    }
    return v;
  }
  double scalar(const char* name) const {
    // NaN compares unequal to everything, so a read that fails cannot pass a later equality check
    // by accident. The library converts integer variables to double, which lets flags and counts
    // be read here as well.
    double x = std::nan("");
    EXPECT_EQ(nc_get_var_double(id, var(name), &x), NC_NOERR) << name;
    return x;
  }
  std::string string(const char* name) const {
    // The library allocates the string, so it is copied into a std::string first and then given
    // back with nc_free_string.
    char* p = nullptr;
    EXPECT_EQ(nc_get_var_string(id, var(name), &p), NC_NOERR) << name;
    std::string s = p != nullptr ? p : "";
    nc_free_string(1, &p);
    return s;
  }
  // A null output pointer asks the library just whether the attribute exists; the status is the
  // answer, so absence is not a test failure here.
  bool has(int v, const char* att) const { return nc_inq_attid(id, v, att, nullptr) == NC_NOERR; }
  // Attribute text is stored with a length and no terminator, so the length is fetched first and
  // the string sized to match. An absent attribute yields a visible marker, which makes a failed
  // comparison name what was not found.
  std::string text(int v, const char* att) const {
    std::size_t n = 0;
    if (nc_inq_attlen(id, v, att, &n) != NC_NOERR) return "<absent " + std::string(att) + ">";
    std::string s(n, '\0');
    EXPECT_EQ(nc_get_att_text(id, v, att, s.data()), NC_NOERR);
    return s;
  }
  double real(int v, const char* att) const {
    double x = std::nan("");
    EXPECT_EQ(nc_get_att_double(id, v, att, &x), NC_NOERR) << att;
    return x;
  }
  int id = -1;
};

/// A complete result: five retrieved levels, two model levels, positions from the report.
struct Synthetic {
  RetrievalResult res;
  Synthetic() {
    // ntop is 6, so the levels from 100 to 430 km are retrieved and those at 440 and 441 km are
    // modelled. The one negative density, at 400 km, feeds the negative-level flags, and 8e11 at
    // 200 km is the peak.
    res = result_of(
        ext_of({100, 200, 300, 400, 430, 440, 441}, {1e10, 8e11, 4e11, -2e9, 1e11, 9e10, 8e10}, 6));
    // Layers 1..6 from the top; ext level i is layer 7 - i.
    res.inversion.profile.alt.assign(6, 0.0);
    res.inversion.profile.ne.assign(6, 0.0);
    res.inversion.profile.ne_sigma.assign(6, 0.0);
    // With two identical profiles the convergence flag is known and exactly 0, which a test
    // further down relies on. The copy must come after ext is complete.
    res.ext_previous = res.ext;
    // Layer k starts at observation 2k - 1; observation j has latitude j, longitude -j.
    InversionReport& report = res.inversion.report;
    // Entry k - 1 holds the number of observations before layer k. Level 2 (200 km) is layer 5,
    // whose entry is 8, so it starts at observation 9.
    report.first_observation = {0, 2, 4, 6, 8, 10};
    // Longitude comes first in a tangent point and latitude second. Opposite signs make a swap of
    // the two visible: observation 9 must read back as latitude 9 and longitude -9.
    for (int j = 1; j <= 12; ++j) res.inversion.tangent_points.push_back({-1.0 * j, 1.0 * j});
    report.nrow_pass2 = 20;
    report.mean_sq_res_pass2 = 0.0625;
  }
};

/// The result of a complete classic run, as roedp-event makes it.
EventResult complete(const RetrievalResult& res) {
  // The conversion knows nothing of the input's name, so the name is set afterwards, to the same
  // text that event_of() uses.
  EventResult r = classic_event_result(res);
  r.ti_file = "ti.26_100.test";
  return r;
}

EventMetadata event_of() {
  EventMetadata info;
  info.ti_file = "ti.26_100.test";
  // The labels stand for year 26, day 100 and hour 12.5, the fourth one is padded with a blank and
  // the last is the transmitter number. Together they give the profile id L01_G07_2026-100T123000
  // expected below.
  info.labels = EventLabels{26, 100, 12.5, Lab4{'L', '0', '1', ' '}, 7};
  info.version = roedp_version;
  info.date_created = "2026-01-02T03:04:05Z";
  info.history = "2026-01-02T03:04:05Z roedp-event ti.26_100.test";
  return info;
}

TEST(write_product, VariablesAttributesAndFlags) {
  TempDir dir;
  const Synthetic s;
  const QualityFlags q = compute_flags(s.res);
  const auto path = dir.path() / "profile.nc";
  write_product(path, event_of(), complete(s.res));
  // Written in one piece: no temporary file is left beside it.
  std::vector<std::string> names;
  // The directory belongs to this test alone, so listing it shows whatever the write left behind
  // besides its target.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile.nc"});

  const NcFile nc(path);
  // An ASSERT, because the comparisons below index fixed lists of seven entries and mean nothing
  // for another length.
  ASSERT_EQ(nc.levels(), 7u);
  // Exact equality is intended: doubles are stored as doubles, so they must come back bit for bit.
  EXPECT_EQ(nc.values("altitude"), s.res.ext.ext_alt);
  EXPECT_EQ(nc.values("electron_density"), s.res.ext.ext_ne);
  EXPECT_EQ(nc.values("electron_density_sigma"), s.res.ext.ext_sigma);
  // ext level i (1-based) is layer 7 - i, whose first observation is 2 (7 - i) - 1.
  const double f = product_fill;
  const std::vector<double> lat{11, 9, 7, 5, 3, f, f}, lon{-11, -9, -7, -5, -3, f, f};
  EXPECT_EQ(nc.values("tangent_geocentric_latitude"), lat);
  EXPECT_EQ(nc.values("tangent_geocentric_longitude"), lon);
  // The event lies at the tangent point of the peak level (200 km), its latitude geodetic
  // (poleward of the geocentric one); the model levels, which have no tangent point, take
  // the geocentric one for their height above the ellipsoid.
  const double geodetic = wgs84_of_geocentric(9, -9, 6370 + 200).lat_deg;
  // Guards the expected value itself: if the conversion returned the geocentric 9 unchanged, the
  // equality below could still pass.
  EXPECT_GT(geodetic, 9.05);
  EXPECT_EQ(nc.scalar("latitude"), geodetic);
  EXPECT_EQ(nc.scalar("longitude"), -9);
  EXPECT_EQ(nc.text(nc.var("latitude"), "standard_name"), "latitude");
  // No sporadic E: no level is marked. With a layer at 205 km the retrieved levels within
  // 10 km of it are: the 200 km level alone.
  std::vector<signed char> es(7, 9);
  // The buffer starts at 9, a value that is neither 0 nor 1, so an element the read did not set
  // would be seen.
  ASSERT_EQ(nc_get_var_schar(nc.id, nc.var("sporadic_e_level"), es.data()), NC_NOERR);
  EXPECT_EQ(es, std::vector<signed char>(7, 0));
  {
    EventResult layer = complete(s.res);
    // The 200 km level plus 5 gives 205 km. The distances are 105, 5, 95, 195 and 225 km for the
    // five retrieved levels, so the 10 km limit marks just the second.
    layer.flags.es_altitude_km = s.res.ext.ext_alt[1] + 5;
    const auto with_es = dir.path() / "es.nc";
    write_product(with_es, event_of(), layer);
    const NcFile es_nc(with_es);
    ASSERT_EQ(nc_get_var_schar(es_nc.id, es_nc.var("sporadic_e_level"), es.data()), NC_NOERR);
    std::vector<signed char> want(7, 0);
    // The loop stops at the five retrieved levels, since model levels stay 0 whatever their
    // distance.
    for (std::size_t i = 0; i < 5; ++i)
      want[i] = std::fabs(s.res.ext.ext_alt[i] - *layer.flags.es_altitude_km) <= 10 ? 1 : 0;
    EXPECT_EQ(es, want);
    EXPECT_EQ(want, (std::vector<signed char>{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(es_nc.scalar("es_altitude_km"), *layer.flags.es_altitude_km);
  }
  const std::vector<double> h = nc.values("height_above_reference_ellipsoid");
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Retrieved levels use their own tangent point. The two model levels have none and borrow that
    // of the peak, latitude 9 and longitude -9.
    const double la = i < 5 ? lat[i] : 9, lo = i < 5 ? lon[i] : -9;
    EXPECT_EQ(h[i], height_above_wgs84_km(la, lo, 6370 + s.res.ext.ext_alt[i])) << i;
  }
  EXPECT_EQ(nc.scalar("time"), *labels_time_unix_s(26, 100, 12.5));
  EXPECT_EQ(nc.string("profile_id"), "L01_G07_2026-100T123000");
  std::vector<signed char> model(7);
  ASSERT_EQ(nc_get_var_schar(nc.id, nc.var("is_model_level"), model.data()), NC_NOERR);
  EXPECT_EQ(model, (std::vector<signed char>{0, 0, 0, 0, 0, 1, 1}));

  struct VarCase {
    const char* name;
    const char* units;
  };
  for (const VarCase& v : {VarCase{"altitude", "km"},
                           VarCase{"electron_density", "m-3"},
                           VarCase{"electron_density_sigma", "m-3"},
                           VarCase{"tangent_geocentric_latitude", "degrees_north"},
                           VarCase{"tangent_geocentric_longitude", "degrees_east"},
                           VarCase{"latitude", "degrees_north"},
                           VarCase{"time", "seconds since 1970-01-01T00:00:00Z"},
                           VarCase{"NmF2", "m-3"},
                           VarCase{"reduced_residual", "m"}}) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(nc.text(nc.var(v.name), "units"), v.units);
    EXPECT_TRUE(nc.has(nc.var(v.name), "long_name"));
    // A coordinate variable has no missing values.
    if (std::string_view(v.name) != "altitude") {
      // A compound of two rules: each listed variable except the coordinate carries the fill
      // value, and that value is the same constant the other comparisons use.
      EXPECT_EQ(nc.real(nc.var(v.name), "_FillValue"), f);
    }
  }
  EXPECT_EQ(nc.text(nc.var("is_model_level"), "flag_meanings"), "retrieved modelled");
  // A level is known to be retrieved or modelled, so this variable has no missing state to
  // declare.
  EXPECT_FALSE(nc.has(nc.var("is_model_level"), "_FillValue"));
  EXPECT_FALSE(nc.has(nc.var("altitude"), "_FillValue"));
  // Each flag and count as a scalar variable beside its global attribute.
  EXPECT_EQ(nc.scalar("NmF2"), 8e11);
  EXPECT_EQ(nc.scalar("hmF2_plausible"), 1);
  EXPECT_EQ(nc.scalar("n_negative_density"), 1);
  EXPECT_EQ(nc.scalar("exit_status"), 0);
  EXPECT_EQ(nc.scalar("n_retrieved_levels"), 5);
  EXPECT_EQ(nc.string("method"), "classic");
  EXPECT_EQ(nc.text(NC_GLOBAL, "leo"), "L01");
  EXPECT_EQ(nc.real(NC_GLOBAL, "prn"), 7);

  const int g = NC_GLOBAL;
  EXPECT_EQ(nc.text(g, "Conventions"), "CF-1.8");
  EXPECT_EQ(nc.text(g, "roedp_version"), roedp_version);
  EXPECT_EQ(nc.text(g, "ti_file"), "ti.26_100.test");
  EXPECT_EQ(nc.text(g, "date_created"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(nc.real(g, "label_3"), 12.5);
  EXPECT_EQ(nc.text(g, "label_4"), "L01");
  EXPECT_EQ(nc.real(g, "NmF2"), 8e11);  // the model levels do not count
  EXPECT_EQ(nc.real(g, "hmF2"), 200);
  EXPECT_EQ(nc.real(g, "retrieval_complete"), 1);
  EXPECT_FALSE(nc.has(g, "retrieval_message"));
  EXPECT_EQ(nc.real(g, "hmF2_plausible"), 1);
  EXPECT_EQ(nc.real(g, "n_negative_density"), 1);
  EXPECT_EQ(nc.real(g, "lowest_negative_altitude_km"), 400);
  // Compared with the flag computed above, so this checks that the value was stored unchanged; the
  // formula itself is tested with the profile shapes.
  EXPECT_EQ(nc.real(g, "max_relative_gradient_per_km"), *q.max_relative_gradient_per_km);
  EXPECT_EQ(nc.real(g, "convergence_max_relative_change"), 0);
  EXPECT_EQ(nc.real(g, "reduced_residual"), 0.25);
  EXPECT_EQ(nc.real(g, "fit_outliers_last_iteration"), 0);
  EXPECT_EQ(nc.text(g, "method_abel_mode"), "sphericalsym");
  EXPECT_EQ(nc.real(g, "method_topside_iterations"), 10);
  EXPECT_EQ(nc.real(g, "method_fit_res_max_sigmas"), 2.5);
}

TEST(write_product, FailedRunHasNoLevelsAndFillPeak) {
  TempDir dir;
  const auto path = dir.path() / "profile.nc";
  // A failed run replaces the product of an earlier one.
  const Synthetic s;
  // The complete product comes first, so a leftover level or flag from it would make the checks
  // below fail.
  write_product(path, event_of(), complete(s.res));
  // A default event result counts as a failed classic run. Settings different from the defaults
  // are given, to tell the run's own settings from default ones in the file.
  EventResult failed;
  failed.settings.inversion.abel_mode = "separability";
  failed.settings.fit.res_max_sigmas = 3.0;
  failed.settings.iterations = 4;
  failed.message = "STOP ERROR: something";
  write_product(path, event_of(), failed);

  const NcFile nc(path);
  EXPECT_EQ(nc.levels(), 0u);
  EXPECT_TRUE(nc.values("electron_density").empty());
  const int g = NC_GLOBAL;
  // As attributes, unknown real values are written as fill, while unknown flags are left out, as
  // hmF2_plausible shows further down.
  EXPECT_EQ(nc.real(g, "NmF2"), product_fill);
  EXPECT_EQ(nc.real(g, "hmF2"), product_fill);
  EXPECT_EQ(nc.real(g, "retrieval_complete"), 0);
  EXPECT_EQ(nc.text(g, "retrieval_message"), "STOP ERROR: something");
  EXPECT_FALSE(nc.has(g, "hmF2_plausible"));
  // The same variables as a complete product, at their fill values.
  EXPECT_EQ(nc.scalar("NmF2"), product_fill);
  // As variables, unknown flags and counts are present and hold -1, so that files of complete and
  // failed runs have the same variables.
  EXPECT_EQ(nc.scalar("hmF2_plausible"), -1);
  EXPECT_EQ(nc.scalar("n_negative_density"), -1);
  EXPECT_EQ(nc.scalar("constant_delays"), -1);
  EXPECT_EQ(nc.scalar("delay_noise_m"), product_fill);
  EXPECT_EQ(nc.scalar("exit_status"), 1);
  EXPECT_EQ(nc.scalar("retrieval_complete"), 0);
  EXPECT_EQ(nc.scalar("latitude"), product_fill);
  // The time follows from the labels and not from the retrieval, so it survives a failure, unlike
  // the position, which needs a peak.
  EXPECT_EQ(nc.scalar("time"), *labels_time_unix_s(26, 100, 12.5));
  EXPECT_EQ(nc.text(g, "roedp_version"), roedp_version);
  // The settings the run used, not the defaults.
  EXPECT_EQ(nc.text(g, "method_abel_mode"), "separability");
  EXPECT_EQ(nc.real(g, "method_fit_res_max_sigmas"), 3.0);
  EXPECT_EQ(nc.real(g, "method_topside_iterations"), 4);
}

TEST(write_product, UnwritablePathStopsAndLeavesNothing) {
  TempDir dir;
  // The parent directory is not created, so the write cannot succeed whatever the user's rights
  // are.
  const auto path = dir.path() / "missing" / "profile.nc";
  try {
    write_product(path, event_of(), EventResult{});
    // Reached when write_product returns normally, which would otherwise let the test pass without
    // the exception.
    ADD_FAILURE() << "no stop";
  } catch (const StopRun& s) {
    EXPECT_EQ(s.exit_status, 1);
    // Checks the message up to the colon; the reason after it depends on the system and is left
    // open.
    EXPECT_TRUE(s.stderr_line.starts_with("ERROR: cannot write file " + path.string() + ": "))
        << s.stderr_line;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

/// A complete joint result with a distinct value in every quantity it reports.
JointEventResult joint_of() {
  // ntop is 5, so four levels are retrieved, in step with n_retrieved and with the four known
  // positions. The joint peak of 8.5e11 at 210 km deliberately differs from the largest level,
  // 8e11 at 200 km, to show which of the two is reported.
  JointEventResult j;
  j.ext =
      ext_of({100, 200, 300, 400, 430, 440, 441}, {1e10, 8e11, 4e11, 3e11, 1e11, 9e10, 8e10}, 5);
  j.lat = {1.0, 2.0, 3.0, 4.0, std::nullopt, std::nullopt, std::nullopt};
  j.lon = {-1.0, -2.0, -3.0, -4.0, std::nullopt, std::nullopt, std::nullopt};
  j.n_truncated = 41;
  j.delay_m.assign(12, 0.0);
  // A straight ramp has fourth differences of zero, so the delay noise comes out as exactly 0; the
  // summary test expects that 0 in its row.
  for (std::size_t i = 0; i < j.delay_m.size(); ++i) j.delay_m[i] = 0.5 * static_cast<double>(i);
  j.tangent_alt_km.assign(12, 300.0);
  joint::JointResult& r = j.joint;
  r.n_retrieved = 4;
  r.nmf2 = 8.5e11;
  r.hmf2_km = 210;
  r.scale_height_km = 55;
  r.base_alt_km = 440;
  r.bias = 1.5;
  r.bias_sigma = 0.25;
  r.noise_sigma = 0.003;
  r.smoothing_weight = 7;
  r.sigma0 = 0.0125;
  r.rms_residual = 0.004;
  r.nmf2_sigma = 2.5e9;
  r.hmf2_sigma = 1.25;
  // The count of evaluations is what gets reported, so default entries are enough.
  r.evaluations.resize(17);
  return j;
}

/// A reported value of any kind read back from the product: the variable, or the global
/// attribute (absent: nullopt), as a number, or as text for a text.
struct Read {
  // At most one of the two is set by the readers. Both empty means absent, and the defaulted
  // comparison then makes absent equal to absent.
  std::optional<double> number;
  std::optional<std::string> text;
  bool operator==(const Read&) const = default;
};

Read read_variable(const NcFile& nc, const ReportedValue& v) {
  Read got;
  int id = -1;
  // A missing variable is an answer and not an error, because some rows of the table are not meant
  // to become variables.
  if (nc_inq_varid(nc.id, v.name, &id) != NC_NOERR) return got;
  nc_type type = NC_NAT;
  EXPECT_EQ(nc_inq_vartype(nc.id, id, &type), NC_NOERR);
  if (type == NC_STRING) {
    got.text = nc.string(v.name);
  } else {
    got.number = nc.scalar(v.name);
  }
  return got;
}

Read read_attribute(const NcFile& nc, const ReportedValue& v) {
  Read got;
  nc_type type = NC_NAT;
  std::size_t n = 0;
  if (nc_inq_att(nc.id, NC_GLOBAL, v.name, &type, &n) != NC_NOERR) return got;
  if (type == NC_CHAR) {
    got.text = nc.text(NC_GLOBAL, v.name);
  } else {
    std::vector<double> x(n);
    EXPECT_EQ(nc_get_att_double(nc.id, NC_GLOBAL, v.name, x.data()), NC_NOERR);
    // Folds the length into the number so that one comparison covers both: a list of two ending in
    // 500 reads as 1000500, and a single value stays as it is. expected() folds lists in the same
    // way.
    if (n > 0) got.number = x.back() + static_cast<double>(n - 1) * 1e6;  // a list: its shape
  }
  return got;
}

/// What the product must hold for a row: its value where known, else its fill.
Read expected(const ReportedValue& v, bool variable) {
  Read want;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Unknown, empty and non-finite reals become the fill value in the variable and in the
        // attribute alike, so this branch does not look at the variable argument.
        if constexpr (std::is_same_v<T, std::optional<double>>) {
          want.number = v.known && x && std::isfinite(*x) ? *x : product_fill;
        } else if constexpr (std::is_same_v<T, std::optional<int>>) {
          // An unknown count is -1 as a variable but has no attribute at all, so want stays empty
          // in that case. Flags follow the same rule below.
          if (v.known && x)
            want.number = *x;
          else if (variable)
            want.number = -1;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (v.known)
            want.number = x ? 1 : 0;
          else if (variable)
            want.number = -1;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // An unknown text is an empty string as a variable, which is different from an absent
          // one: the optional is set and holds no characters.
          if (v.known)
            want.text = x;
          else if (variable)
            want.text = "";
        } else {
          // The remaining alternatives are lists, compared by length and last element. They must
          // not be empty, since back() is called on them.
          want.number = x.back() + static_cast<double>(x.size() - 1) * 1e6;
        }
      },
      v.value);
  return want;
}

// Every row of the table, for each method and outcome, in the product as the row says: the
// variable (every product has the same ones) and the attribute (only where the method has the
// value), at fill where the value is unknown.
TEST(write_product, EachMethodAndOutcomeAsTheTableSays) {
  TempDir dir;
  const Synthetic s;
  EventResult failed_classic;
  failed_classic.message = "STOP ERROR: something";
  EventResult failed_joint = failed_classic;
  // Copied from the classic failure, so the two failed cases differ in the method alone.
  failed_joint.method = Method::joint;
  const struct {
    const char* name;
    EventResult r;
  } cases[] = {{"classic complete", complete(s.res)},
               {"classic failed", failed_classic},
               {"joint complete", joint_event_result(joint_of())},
               {"joint failed", failed_joint}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is reused, so each product replaces the one before it. The reader is local to the
    // loop body and is closed before the next write.
    const auto path = dir.path() / "profile.nc";
    write_product(path, event_of(), c.r);
    const NcFile nc(path);
    EXPECT_EQ(nc.levels(), c.r.complete ? 7u : 0u);
    for (const ReportedValue& v : reported_values(c.r)) {
      SCOPED_TRACE(v.name);
      const Read none;
      // A row that is not meant to be a variable must be absent, so a stray variable is caught as
      // well as a missing one.
      EXPECT_EQ(read_variable(nc, v), v.to(goes::variable) ? expected(v, true) : none);
      // Two conditions apply to attributes: the row asks for one and the method has the value.
      // Variables depend on the row alone.
      const bool attribute = v.to(goes::attribute) && v.applies_to(c.r.method);
      EXPECT_EQ(read_attribute(nc, v), attribute ? expected(v, false) : none);
      if (v.to(goes::variable) && v.units != nullptr) {
        EXPECT_EQ(nc.text(nc.var(v.name), "units"), v.units);
      }
    }
  }
}

// The values each method reports land in the rows of their names, as variable, attribute and
// summary field alike.
TEST(write_product, EachValueUnderItsOwnName) {
  TempDir dir;
  const Synthetic s;
  RetrievalResult classic = s.res;
  // The counts and fit values are set to numbers that differ from each other, so two exchanged
  // rows cannot both match.
  classic.iterations = 9;
  classic.n_truncated = 33;
  classic.fit.slope = 0.375;
  classic.fit.intercept = -12.5;
  classic.fit.sigma_fit = 2.25;
  const struct {
    EventResult r;
    std::vector<std::pair<const char*, double>> values;
  } cases[] = {
      {complete(classic),
       {{"topside_iterations_run", 9},
        {"n_observations_truncated", 33},
        {"n_retrieved_levels", 5},
        {"topside_scale_height_slope", 0.375},
        {"topside_scale_height_intercept_km", -12.5},
        {"topside_scale_height_sigma_km", 2.25},
        {"NmF2", 8e11},
        {"hmF2", 200}}},
      {joint_event_result(joint_of()),
       {{"n_observations_truncated", 41},
        {"n_retrieved_levels", 4},
        {"topside_base_altitude_km", 440},
        {"bias_m", 1.5},
        {"bias_sigma_m", 0.25},
        {"scale_height_evaluations", 17},
        {"smoothing_weight", 7},
        {"sigma_of_unit_weight_m", 0.0125},
        {"topside_scale_height_km", 55},
        {"reduced_residual", 0.004},
        {"NmF2", 8.5e11},
        {"hmF2", 210},
        {"NmF2_sigma", 2.5e9},
        {"hmF2_sigma", 1.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(method_name(c.r.method));
    const auto path = dir.path() / "profile.nc";
    write_product(path, event_of(), c.r);
    const NcFile nc(path);
    for (const auto& [name, value] : c.values) {
      SCOPED_TRACE(name);
      // The variable and the attribute are read separately, since a value can be right in one and
      // misplaced in the other.
      EXPECT_EQ(nc.scalar(name), value);
      EXPECT_EQ(nc.real(NC_GLOBAL, name), value);
    }
    if (c.r.method == Method::joint) {  // the peak's variables name their sigmas
      EXPECT_EQ(nc.text(nc.var("NmF2"), "ancillary_variables"), "NmF2_sigma");
      EXPECT_EQ(nc.text(nc.var("hmF2"), "ancillary_variables"), "hmF2_sigma");
    }
  }
}

TEST(summary, HeaderAndRowsOfBothMethods) {
  // The names users read, in their order.
  EXPECT_EQ(summary_header(),
            "ti_file,exit_status,nmf2,hmf2,hmf2_plausible,n_negative,lowest_negative_alt_km,"
            "max_rel_gradient_per_km,fit_outliers_last,convergence_max_rel_change,"
            "reduced_residual,message,quality,quality_reasons,dropped_epochs,method,"
            "topside_scale_height_km,bias_m,delay_noise_m,h_evaluations,latitude,longitude,"
            "local_time,nme,hme,vtec,vtec_topside_model,es_altitude_km,es_excess_density,nmf2_"
            "sigma,hmf2_sigma,separability,separability_reason,vtec_map_files,vtec_reference_tecu,"
            "profile_location_latitude,profile_location_longitude,vtec_profile_location_tecu,"
            "separability_factor_min,separability_factor_max,separability_residual_ratio");
  EventResult joint = joint_event_result(joint_of());
  // A comma and quotes in the name test the CSV quoting: the field is wrapped in quotes and each
  // inner quote is doubled, giving "a ""b"",c".
  joint.ti_file = "a \"b\",c";
  joint.dropped_epochs = 3;
  const std::string j = summary_row(joint);
  EXPECT_TRUE(j.starts_with("\"a \"\"b\"\",c\",0,8.5e+11,210,1,0,,")) << j;
  // The run of neighbours pins the column order: 3 dropped epochs, the method, scale height 55,
  // bias 1.5, delay noise 0 and 17 evaluations.
  EXPECT_TRUE(j.find(",3,joint,55,1.5,0,17,") != std::string::npos) << j;
  EXPECT_TRUE(j.find(",2.5e+09,1.25,") != std::string::npos) << j;
  // Without VTEC maps the map-aided columns are empty.
  EXPECT_TRUE(j.ends_with(",1.25,,,\"\",,,,,,,")) << j;
  // Without a positive level there is no peak, nor a sigma of it.
  JointEventResult no_peak = joint_of();
  // The densities turn negative while the joint result still carries peak sigmas, so the empty
  // columns at the end show that the sigmas go with the peak.
  for (double& n : no_peak.ext.ext_ne) n = -n;
  const std::string n = summary_row(joint_event_result(no_peak));
  EXPECT_TRUE(n.ends_with(",,,,\"\",,,,,,,")) << n;
  EventResult failed;
  failed.ti_file = "x.ti";
  failed.message = "STOP ERROR: something";
  EXPECT_EQ(
      summary_row(failed),
      "\"x.ti\",1,,,,,,,,,,\"STOP ERROR: something\",,\"\",,classic,,,,,,,,,,,,,,,,,,\"\",,,,,,,");
}

TEST(event_time, FromTheInputElseFromTheLabels) {
  EventMetadata ev = event_of();
  EXPECT_EQ(event_time(ev), labels_time_unix_s(26, 100, 12.5));
  // A mission file's own time wins: 2001-09-09T01:46:40Z.
  MissionMetadata m;
  // This date is 1,000,000,000 seconds after the Unix epoch and day 252 of 2001, since 243 days
  // precede September. It is far from the labels' date, so the source used is unmistakable.
  m.year = 2001, m.month = 9, m.day = 9, m.hour = 1, m.minute = 46, m.second = 40;
  m.gnss = "G";
  ev.mission = m;
  EXPECT_EQ(event_time(ev), 1e9);
  EXPECT_EQ(profile_id(ev), "L01_G07_2001-252T014640");
  // An impossible month gives no time at all. The labels are still valid here, so this also shows
  // that they do not step in for a bad mission time.
  ev.mission->month = 13;
  EXPECT_FALSE(event_time(ev));
  ev.labels.reset();  // unreadable input: no labels, no time, the file's name
  ev.mission.reset();
  EXPECT_FALSE(event_time(ev));
  // The directory part is dropped, so the id does not depend on where the input lay.
  ev.ti_file = "dir/ti.26_100";
  EXPECT_EQ(profile_id(ev), "ti.26_100");
}

}  // namespace
}  // namespace roedp
