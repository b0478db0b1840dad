/*
 * Runs both map-aided retrievals on fixture events and checks their profiles and reports against
 * reference files, known truth and each other. Maps come from fixture files or from constant_map,
 * which writes an IONEX text in memory so that a test can choose its epochs, value and gaps. For
 * tests that treat both methods alike, run hides the two result types behind one Outcome. The
 * fallback tests compare the delivered profile with the spherical one exactly, while the accuracy
 * tests use tolerances relative to the density peak. Two small tests at the end exercise
 * plausible_nmf2 and peak_altitude directly.
 */
#include "run/mapaided/map_aided.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/Mod_Const.hpp"
#include "common/testing/test_support.hpp"
#include "obs/readTiData.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using maps::Separability;
using maps::VtecMaps;
using testing::TestIo;

// Without ROEDP_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to be started from the root of the source tree.
fs::path fixture(const std::string& name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests" / "maps" / name;
}

// A failed read is recorded by a non-fatal expectation and an empty TiData is returned, so the
// message names the event before a later step of the test fails on it.
TiData read_event(const std::string& name, TestIo& t) {
  std::optional<TiData> s = readTiData(fixture(name).string(), t.io);
  EXPECT_TRUE(s) << name;
  return s ? std::move(*s) : TiData{};
}

VtecMaps map_file(const std::string& name) {
  return VtecMaps::read(std::vector<std::string>{fixture(name).string()});
}

// The classic settings at their defaults, except that the inversion writes no side file while the
// tests run.
RetrievalSettings quiet() {
  RetrievalSettings s;
  s.inversion.write_side_file = false;
  return s;
}

// A global IONEX file (2.5 x 5 degrees) with every value `value` x 10^exponent, maps at the
// given epochs (s since 1970, whole seconds); `hole` puts a missing value at that node.
std::string constant_map(const std::vector<long long>& epochs,
                         int value,
                         int exponent = -1,
                         std::optional<std::pair<double, double>> hole = {}) {
  // An IONEX header record has its data in columns 1 to 60 and its label from column 61. The
  // resize pads short data to exactly 60 characters and would cut longer data.
  const auto record = [](const std::string& data, const std::string& label) {
    std::string l = data;
    l.resize(60, ' ');
    return l + label + "\n";
  };
  // Formats the time in UTC as six integers, six columns each. tm_year counts from 1900 and tm_mon
  // from 0, hence the two offsets.
  const auto epoch = [](long long t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[64];
    std::snprintf(b,
                  sizeof b,
                  "%6d%6d%6d%6d%6d%6d",
                  tm.tm_year + 1900,
                  tm.tm_mon + 1,
                  tm.tm_mday,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec);
    return std::string(b);
  };
  char b[128];
  std::string s = record("     1.0            I                   GPS", "IONEX VERSION / TYPE");
  // The first and last epochs are taken from the ends of the list, so epochs must not be empty and
  // must be in ascending order.
  s += record(epoch(epochs.front()), "EPOCH OF FIRST MAP");
  s += record(epoch(epochs.back()), "EPOCH OF LAST MAP");
  // In IONEX an interval of 0 allows any spacing of the maps, so the caller's epochs need not be
  // regular.
  s += record("     0", "INTERVAL");
  std::snprintf(b, sizeof b, "%6zu", epochs.size());
  s += record(b, "# OF MAPS IN FILE");
  s += record("     2", "MAP DIMENSION");
  s += record("   450.0 450.0   0.0", "HGT1 / HGT2 / DHGT");
  s += record("    87.5 -87.5  -2.5", "LAT1 / LAT2 / DLAT");
  s += record("  -180.0 180.0   5.0", "LON1 / LON2 / DLON");
  std::snprintf(b, sizeof b, "%6d", exponent);
  s += record(b, "EXPONENT");
  s += record("", "END OF HEADER");
  for (std::size_t m = 0; m < epochs.size(); ++m) {
    std::snprintf(b, sizeof b, "%6zu", m + 1);
    s += record(b, "START OF TEC MAP");
    s += record(epoch(epochs[m]), "EPOCH OF CURRENT MAP");
    // From 87.5 to -87.5 in steps of 2.5 there are 175 / 2.5 + 1 = 71 latitudes, and from -180 to
    // 180 in steps of 5 there are 73 longitudes, both ends included.
    for (int r = 0; r < 71; ++r) {
      const double lat = 87.5 - 2.5 * r;
      std::snprintf(b, sizeof b, "  %6.1f-180.0 180.0   5.0 450.0", lat);
      s += record(b, "LAT/LON1/LON2/DLON/H");
      std::string line;
      for (int c = 0; c < 73; ++c) {
        const double lon = -180.0 + 5.0 * c;
        // The exact comparison works because multiples of 2.5 and 5 have no rounding error in a
        // double. The hole must therefore be given as a grid node, not as a point between nodes.
        const bool missing = hole && hole->first == lat && hole->second == lon;
        // 9999 is the IONEX mark for a missing value. It stands in the file as it is, not scaled
        // by the exponent.
        std::snprintf(b, sizeof b, "%5d", missing ? 9999 : value);
        line += b;
        // Sixteen values of five characters fill a line of 80. The 73 values of a latitude thus
        // take four full lines and one of nine values, which the test on the last column writes
        // out.
        if (line.size() == 80 || c == 72) {
          s += line + "\n";
          line.clear();
        }
      }
    }
    std::snprintf(b, sizeof b, "%6zu", m + 1);
    s += record(b, "END OF TEC MAP");
  }
  return s + record("", "END OF FILE");
}

double first_time(const TiData& s) { return *maps::record_time_s(s.obs.front()); }
double last_time(const TiData& s) { return *maps::record_time_s(s.obs.back()); }

// Vectors of different length are reported as a failure, but the common part is still compared, so
// the result stays within both vectors.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Looks at the first ntop - 1 levels, the same number that the reference test expects in locus_ne.
// The result is 0 when none of them is positive.
double peak(const ExtProfile& e) {
  double m = 0;
  for (int k = 0; k + 1 < e.ntop; ++k) m = std::max(m, e.ext_ne[static_cast<std::size_t>(k)]);
  return m;
}

// The map-aided result above L of either method, and its report.
struct Outcome {
  std::optional<ExtProfile> map_aided;
  ExtProfile delivered, spherical;
  MapAidedReport report;
};

// A method other than "joint" runs the classic retrieval. map_aided stays empty when the retrieval
// formed no map-aided result, which callers must check before they dereference it.
Outcome run(const std::string& method, const TiData& set, const VtecMaps& m, TestIo& t) {
  Outcome r;
  if (method == "joint") {
    JointMapAided j = retrieve_joint_map_aided(set, m, t.io);
    if (j.map_aided) r.map_aided = j.map_aided->ext;
    r.delivered = j.delivered.ext;
    r.spherical = j.spherical.ext;
    r.report = j.report;
  } else {
    ClassicMapAided c = retrieve_classic_map_aided(set, quiet(), m, t.io);
    if (c.map_aided) r.map_aided = c.map_aided->ext;
    r.delivered = c.delivered.ext;
    r.spherical = c.spherical.ext;
    r.report = c.report;
  }
  return r;
}

// The profiles above L of an independent implementation of the method, per event and
// variant (method and map): every level to 1e-6 of NmF2, and the reference and location.
TEST(MapAided, ReproducesTheReferenceProfiles) {
  // Densities are appended in the order of the file, so each event and variant must list its
  // levels in the order of the profile. The altitude column is read only to get past it.
  std::map<std::pair<std::string, std::string>, std::vector<double>> ne;
  std::istringstream profiles(testing::read_text(fixture("reference_profiles.csv")));
  std::string line;
  std::getline(profiles, line);
  while (std::getline(profiles, line)) {
    std::istringstream in(line);
    std::string ev, variant, alt, value;
    std::getline(in, ev, ',');
    std::getline(in, variant, ',');
    std::getline(in, alt, ',');
    std::getline(in, value);
    ne[{ev, variant}].push_back(std::stod(value));
  }
  std::istringstream locations(testing::read_text(fixture("reference_locations.csv")));
  std::getline(locations, line);
  // Each map is parsed once, at its first use, and shared by the later rows that name it.
  std::map<std::string, VtecMaps> maps;
  int checked = 0;
  while (std::getline(locations, line)) {
    std::istringstream in(line);
    // The columns are event, variant, number of levels below the top one, reference VTEC, then
    // latitude, longitude, hour of day and VTEC of L.
    std::string f[8];
    for (std::string& x : f) std::getline(in, x, ',');
    const std::string& ev = f[0];
    const std::string& variant = f[1];
    SCOPED_TRACE(ev + " " + variant);
    // The method is what stands before the first underscore and the map what follows the last
    // "sep_". A variant "joint_sep_perfect1h" would give "joint" and the file perfect1h.20i.
    const std::string method = variant.substr(0, variant.find('_'));
    const std::string map = variant.substr(variant.rfind("sep_") + 4);
    if (!maps.contains(map)) maps.emplace(map, map_file(map + ".20i"));
    TestIo t;
    const Outcome r = run(method, read_event(ev + ".ti", t), maps.at(map), t);
    ASSERT_TRUE(r.map_aided);
    const std::vector<double>& ref = ne.at({ev, variant});
    const double nmf2 = peak(*r.map_aided);
    EXPECT_LE(max_abs_diff(r.map_aided->ext_ne, ref), 1e-6 * nmf2);
    EXPECT_EQ(r.map_aided->ntop - 1, std::stoi(f[2]));
    ASSERT_TRUE(r.report.reference && r.report.location);
    EXPECT_NEAR(r.report.reference->vtec_tecu, std::stod(f[3]), 1e-9 * std::stod(f[3]));
    EXPECT_NEAR(r.report.location->lat_deg, std::stod(f[4]), 1e-9);
    EXPECT_NEAR(r.report.location->lon_deg, std::stod(f[5]), 1e-9);
    // Seconds since 1970 are reduced to the hour of the day: 45000 s after midnight is 12.5.
    EXPECT_NEAR(std::fmod(r.report.location->time_s, 86400) / 3600, std::stod(f[6]), 1e-9);
    EXPECT_NEAR(r.report.location->vtec_tecu, std::stod(f[7]), 1e-9 * std::stod(f[7]));
    // The density at each node's own tangent point: the reference column times the factor
    // there, which lies within the range of the factors used.
    const double g = r.report.location->scale;
    ASSERT_EQ(r.report.locus_ne.size(), static_cast<std::size_t>(r.map_aided->ntop - 1));
    for (std::size_t k = 0; k < r.report.locus_ne.size(); ++k) {
      // The profile above L is the reference column times g, so the division by g gives the
      // reference column back. The ratio of locus_ne to it is then the factor at that node.
      const double x = r.map_aided->ext_ne[k] / g;
      // Below a thousandth of the peak the quotient would mostly show rounding, so such nodes are
      // passed over.
      if (std::abs(x) < 1e-3 * nmf2) continue;
      const double v = r.report.locus_ne[k] / x;
      EXPECT_GE(v, *r.report.factor_min - 1e-12);
      EXPECT_LE(v, *r.report.factor_max + 1e-12);
    }
    ++checked;
  }
  // The fixed count makes an empty or shortened locations file fail instead of passing with
  // nothing checked.
  EXPECT_EQ(checked, 12);
}

// A map of equal values everywhere: factors 1 to rounding, the profile the spherical one.
TEST(MapAided, ConstantMapGivesTheSphericalProfile) {
  for (const std::string method : {"joint", "classic"}) {
    SCOPED_TRACE(method);
    TestIo t;
    const TiData set = read_event("dawn_mid.ti", t);
    // The maps lie one hour before the first ray and one hour after it, so the event has to end
    // within that second hour.
    const auto t0 = static_cast<long long>(first_time(set)) - 3600;
    const VtecMaps m = VtecMaps::parse(constant_map({t0, t0 + 7200}, 237), "constant.20i");
    const Outcome r = run(method, set, m, t);
    ASSERT_TRUE(r.map_aided);
    // The factors must be 1 without any tolerance, as every interpolated value is the same. The
    // profiles below get 1e-12 of the peak, since they come from two runs.
    EXPECT_EQ(*r.report.factor_min, 1);
    EXPECT_EQ(*r.report.factor_max, 1);
    EXPECT_EQ(r.report.location->scale, 1);
    EXPECT_LE(max_abs_diff(r.map_aided->ext_ne, r.spherical.ext_ne), 1e-12 * peak(r.spherical));
    EXPECT_LE(max_abs_diff(r.map_aided->ext_sigma, r.spherical.ext_sigma),
              1e-12 * peak(r.spherical));
  }
}

// Every value ten times larger (EXPONENT -1 made 0): the same profile.
TEST(MapAided, ProfileDoesNotDependOnTheMapsUnit) {
  std::string text = testing::read_text(fixture("perfect1h.20i"));
  const std::size_t at =
      text.find("    -1                                                      EXPONENT");
  ASSERT_NE(at, std::string::npos);
  // Six characters replace six, so the label stays in its columns and the file remains readable.
  text.replace(at, 6, "     0");
  const VtecMaps tenfold = VtecMaps::parse(text, "tenfold.20i");
  const VtecMaps m = map_file("perfect1h.20i");
  for (const std::string method : {"joint", "classic"}) {
    SCOPED_TRACE(method);
    TestIo t;
    const TiData set = read_event("night_mid_s.ti", t);
    const Outcome a = run(method, set, m, t);
    const Outcome b = run(method, set, tenfold, t);
    ASSERT_TRUE(a.map_aided && b.map_aided);
    // The reference VTEC follows the unit tenfold. The densities must not, because only ratios of
    // VTEC enter the factors.
    EXPECT_NEAR(b.report.reference->vtec_tecu, 10 * a.report.reference->vtec_tecu, 1e-9);
    EXPECT_LE(max_abs_diff(a.map_aided->ext_ne, b.map_aided->ext_ne), 1e-9 * peak(a.spherical));
  }
}

// Maps that cannot give the factors: the spherical profile, with the reason.
TEST(MapAided, SphericalProfileWhereTheMapsCannotServe) {
  TestIo base;
  const TiData event = read_event("dawn_mid.ti", base);
  const auto t0 = static_cast<long long>(std::floor(first_time(event))) - 1800;
  const auto t_last = static_cast<long long>(last_time(event));
  // The time of the record three quarters through the event, cut to whole seconds. A first map at
  // t_mid + 1 is later than that record, which is therefore not covered.
  const auto t_mid =
      static_cast<long long>(*maps::record_time_s(event.obs[event.obs.size() * 3 / 4]));
  const maps::RayLine ref = maps::ray_lines(event.obs)[event.obs.size() / 2];
  const maps::RayLine::LatLon near_ref = ref.at(0);
  // Picks the corner of the grid cell at or north and west of the middle ray's point. Latitude
  // 41.2 gives floor(46.3 / 2.5) = 18 steps and the node 42.5; longitude 12 gives 38 steps and the
  // node 10.
  const double hole_lat = 87.5 - 2.5 * std::floor((87.5 - near_ref.lat_deg) / 2.5);
  const double hole_lon = -180.0 + 5.0 * std::floor((near_ref.lon_deg + 180.0) / 5.0);
  struct Case {
    const char* name;
    std::string map;
    bool bad_labels;
    Separability expected;
  };
  // With the default exponent of -1, the value 300 is 30 TECU and 4 is 0.4 TECU, just under the
  // limit of 0.5. Each case spoils one thing only, so that the status names its cause.
  const Case cases[] = {
      {"last ray 1 s after the last map",
       constant_map({t0, t_last - 1}, 300),
       false,
       Separability::map_time_not_covered},
      {"low rays before the first map",
       constant_map({t_mid + 1, t_last + 600}, 300),
       false,
       Separability::map_time_not_covered},
      {"a missing value beside the rays",
       constant_map({t0, t_last + 600}, 300, -1, std::pair{hole_lat, hole_lon}),
       false,
       Separability::map_missing_values},
      {"V_ref below 0.5 TECU",
       constant_map({t0, t_last + 600}, 4),
       false,
       Separability::map_value_too_small},
      {"labels that are no time",
       constant_map({t0, t_last + 600}, 300),
       true,
       Separability::record_time_invalid},
  };
  for (const char* method : {"joint", "classic"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      TestIo t;
      TiData set = event;
      // One impossible label in a single record is enough to refuse the maps for the whole event.
      if (c.bad_labels) set.obs[set.obs.size() * 3 / 4].lab2 = 400;
      const Outcome r = run(method, set, VtecMaps::parse(c.map, "m.20i"), t);
      EXPECT_EQ(r.report.status, c.expected) << t.err.str();
      EXPECT_FALSE(r.map_aided);
      // Compared without tolerance: the delivered profile has to be the spherical result itself,
      // not one computed again.
      EXPECT_EQ(r.delivered.ext_ne, r.spherical.ext_ne);
      EXPECT_NE(t.err.str().find(maps::separability_name(c.expected)), std::string::npos);
    }
  }
}

// The joint method keeps the spherical profile when the map-aided fit of the delays is not
// better; the classic one when its topside chain runs away to an absurd profile.
TEST(MapAided, ChecksFallBackToTheSphericalProfile) {
  const VtecMaps m = map_file("perfect1h.20i");
  {
    TestIo t;
    const Outcome r = run("joint", read_event("eia_tr_day.ti", t), m, t);
    EXPECT_EQ(r.report.status, Separability::rejected_residual);
    // A rejected result is still present with its ratio, so that the report can show why it was
    // not delivered.
    ASSERT_TRUE(r.map_aided && r.report.residual_ratio);
    EXPECT_GE(*r.report.residual_ratio, 1.0);
    EXPECT_EQ(r.delivered.ext_ne, r.spherical.ext_ne);
  }
  {
    TestIo t;
    const Outcome r = run("joint", read_event("separable_eia_crS_eve.ti", t), m, t);
    EXPECT_EQ(r.report.status, Separability::applied);
    EXPECT_LT(*r.report.residual_ratio, 0.5);
    EXPECT_EQ(r.delivered.ext_ne, r.map_aided->ext_ne);
  }
  {
    TestIo t;
    const Outcome r = run("classic", read_event("separable_eia_crS_eve.ti", t), m, t);
    EXPECT_EQ(r.report.status, Separability::failed);
    ASSERT_TRUE(r.map_aided);
    // Below half of the spherical peak, the map-aided one fails the lower limit of plausible_nmf2.
    EXPECT_LT(peak(*r.map_aided), 0.5 * peak(r.spherical));
    EXPECT_EQ(r.delivered.ext_ne, r.spherical.ext_ne);
  }
}

// Events through a separable world (tools/make_ti.py --vtec-map: the density is a profile
// F(h) times VTEC / V_ref of the exact map) and their truth: the joint method with the map
// gives the vertical profile above L, F(h) V(L) / V_ref, within 1 % of NmF2, 1 km of hmF2 and
// 2 % RMS over 150-500 km; the spherical retrieval of the same events is far worse.
TEST(MapAided, JointMethodIsExactInASeparableWorld) {
  const VtecMaps m = map_file("perfect1h.20i");
  for (const char* ev : {"separable_gen1", "separable_gen2", "separable_gen3"}) {
    SCOPED_TRACE(ev);
    std::vector<double> talt, tne;
    double nmf2 = 0, hmf2 = 0, vtec_ref = 0;
    for (const std::string& line :
         testing::split_lines(testing::read_text(fixture(std::string(ev) + ".truth")))) {
      std::istringstream in(line);
      std::string w;
      // The numbers are found by position: two words, NmF2, two more words, hmF2.
      if (line.starts_with("# NmF2")) {
        in >> w >> w >> nmf2 >> w >> w >> hmf2;
      } else if (line.starts_with("# separable")) {
        vtec_ref = std::stod(line.substr(line.find("vtec_ref ") + 9));
      } else if (!line.starts_with("#")) {
        double a = 0, n = 0;
        in >> a >> n;
        talt.push_back(a);
        tne.push_back(n);
      }
    }
    // vtec_ref divides the VTEC of L below, so a truth file without it ends the test here.
    ASSERT_GT(vtec_ref, 0);
    TestIo t;
    const JointMapAided j =
        retrieve_joint_map_aided(read_event(std::string(ev) + ".ti", t), m, t.io);
    ASSERT_EQ(j.report.status, Separability::applied);
    const double g = j.report.location->vtec_tecu / vtec_ref;
    // Root of the summed squared differences over the summed squared truth, so dense levels weigh
    // most. The scale moves the truth of the reference column to the column compared.
    const auto nrms = [&](const ExtProfile& e, double scale) {
      double d = 0, s = 0;
      for (int i = 0; i < e.next; ++i) {
        const double z = e.ext_alt[static_cast<std::size_t>(i)];
        if (z < 150 || z > 500) continue;
        // The whole kilometre is also the index: at 200.4 km, k is 200 and the truth is tne[200]
        // plus 0.4 of the step to tne[201]. The truth file must reach 501 km.
        const auto k = static_cast<std::size_t>(z);  // truth on 1 km levels from 0 km
        const double truth = scale * (tne[k] + (z - talt[k]) * (tne[k + 1] - tne[k]));
        d += std::pow(e.ext_ne[static_cast<std::size_t>(i)] - truth, 2);
        s += truth * truth;
      }
      return std::sqrt(d / s);
    };
    const joint::JointResult& r = j.delivered.joint;
    EXPECT_NEAR(r.nmf2 / (g * nmf2), 1, 0.01);
    EXPECT_NEAR(r.hmf2_km, hmf2, 1.0);
    EXPECT_LT(nrms(j.delivered.ext, g), 0.02);
    // The spherical profile is compared with the truth of the reference column, hence the scale of
    // 1.
    EXPECT_GT(nrms(j.spherical.ext, 1), 0.05);
  }
}

// Both limits belong to the accepted range. Two negative peaks have a ratio of 1 and are refused
// all the same, as are NaN and an absent value on either side.
TEST(MapAided, PlausibleClassicPeak) {
  const std::optional<double> none;
  EXPECT_TRUE(plausible_nmf2(1e12, 1e12));
  EXPECT_TRUE(plausible_nmf2(0.5e12, 1e12));
  EXPECT_TRUE(plausible_nmf2(2e12, 1e12));
  EXPECT_FALSE(plausible_nmf2(0.49e12, 1e12));
  EXPECT_FALSE(plausible_nmf2(2.01e12, 1e12));
  EXPECT_FALSE(plausible_nmf2(-1e12, -1e12));
  EXPECT_FALSE(plausible_nmf2(std::nan(""), 1e12));
  EXPECT_FALSE(plausible_nmf2(none, 1e12));
  EXPECT_FALSE(plausible_nmf2(1e12, none));
}

TEST(MapAided, PeakAltitudeOfTheLevelsAbove150Km) {
  const std::vector<double> alt = {100, 140, 200, 250, 300};
  // The largest level is below 150 km: the peak is the largest above, with its parabola.
  EXPECT_NEAR(*peak_altitude(alt, {9, 8, 1, 3, 1}, 5), 250, 1e-12);
  EXPECT_EQ(*peak_altitude(alt, {9, 8, 1, 2, 3}, 5), 300);  // at the top: the level itself
  // With n = 2 only the levels at 100 and 140 km count, and neither lies above 150 km.
  EXPECT_FALSE(peak_altitude(alt, {9, 8, 1, 2, 3}, 2));
  // The parabola through 2, 4 and 3 at 200, 250 and 300 km has its vertex 25 / 3 km above the
  // middle level, at about 258.3 km.
  const double v = *peak_altitude(alt, {0, 0, 2, 4, 3}, 5);
  EXPECT_GT(v, 250);
  EXPECT_LT(v, 300);
}

}  // namespace
}  // namespace roedp
