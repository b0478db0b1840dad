#include "inversion/ti2abel_iter_v3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/Mod_Const.hpp"
#include "common/fixed_width.hpp"
#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::TestIo;
using testing::write_text;

// An observation set: rays in the equatorial plane whose tangent points lie at longitude 30.
struct Set {
  std::vector<Observation> obs;
  std::vector<double> delay;  // m, what the inversion is given

  void add(double q, double rl, double d, double rg = 26560.0) {
    const double al = std::acos(q / rl) / deg;  // LEO to tangent point, deg of arc
    Observation& o = obs.emplace_back();
    o.lab1 = static_cast<std::int32_t>(obs.size());
    o.lab2 = 2;
    o.lab3 = 3.5;
    o.lab4 = {'G', '0', '0', '1'};
    o.lab5 = 7;
    o.ele = -al;
    o.rleo = rl;
    o.lonleo = 30.0 - al;
    o.latleo = 0.0;
    o.rgps = rg;
    o.longps = 30.0 + std::acos(q / rg) / deg;
    o.latgps = 0.0;
    o.delay = d;
    delay.push_back(d);
  }
  int n() const { return static_cast<int>(obs.size()); }
};

Set rays(const std::vector<double>& q, double rl = 7700.0, double d = 1.25) {
  Set s;
  for (double v : q) s.add(v, rl, d);
  return s;
}

// Delay of a ray of tangent radius q for node values x at node radii b (decreasing) up to
// rtop: each stretch between two nodes carries the mean of their values, the stretch above
// the first node its value, the stretch below the ray's lowest node that node's value.
double model_delay(double q,
                   double rtop,
                   const std::vector<double>& b,
                   const std::vector<double>& x,
                   double bias) {
  const auto h = [&](double r) { return std::sqrt(r * r - q * q); };
  std::size_t l = 0;  // the ray's lowest node
  while (l + 1 < b.size() && b[l + 1] >= q) ++l;
  double d = 2 * (h(rtop) - h(b[0])) * x[0];
  for (std::size_t m = 0; m < l; ++m) d += 2 * (h(b[m]) - h(b[m + 1])) * (x[m] + x[m + 1]) / 2;
  d += 2 * h(b[l]) * x[l];
  return d + bias;
}

// The settings of a call and the cache that outlives it.
struct Inv {
  InversionSettings settings;
  InversionCache cache;
};

InversionResult invert(const Set& s, TestIo& t, Inv& st) {
  return ti2abel_iter_v3(s.obs, s.delay, st.settings, t.io, st.cache);
}

std::vector<double> lons(const InversionResult& r) {
  std::vector<double> v;
  for (const TangentPoint& p : r.tangent_points) v.push_back(p.lon_deg);
  return v;
}
std::vector<double> lats(const InversionResult& r) {
  std::vector<double> v;
  for (const TangentPoint& p : r.tangent_points) v.push_back(p.lat_deg);
  return v;
}

// Three layers 25 km apart, three rays each within 2 km of the layer's node: both passes
// build the same grid, and no node lies below the pseudo-observation limit.
const std::vector<double> nodes = {7600, 7575, 7550};
const std::vector<double> truth = {2e-6, 5e-6, 3e-6};  // m of delay per km
constexpr double true_bias = 0.35;                     // m

Set three_layers() {
  Set s;
  for (double node : nodes)
    for (double below : {0.0, 1.0, 2.0})
      s.add(node - below, 7700.0, model_delay(node - below, 7700.0, nodes, truth, true_bias));
  return s;
}

double field(const std::string& line, std::size_t pos, std::size_t len) {
  return std::stod(line.substr(pos, len));
}

TEST(ti2abel_iter_v3, RecoversAKnownIonosphereAndBias) {
  TestIo t;
  Inv st;
  InversionResult r;
  r = invert(three_layers(), t, st);

  ASSERT_EQ(r.profile.nprof(), 3);
  // The tangent radii come back from the satellite positions within about 1e-12 relative,
  // which bounds the agreement with the model delays built from the chosen radii.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(r.profile.alt[k], nodes[k] - 6370.0, 1e-9);
    EXPECT_NEAR(r.profile.ne[k], ne_factor * truth[k], 1e-9 * ne_factor * truth[k]);
    EXPECT_LT(r.profile.ne_sigma[k], 1e-6 * r.profile.ne[k]);
  }
  EXPECT_EQ(r.profile.ne.size(), 3u);
  EXPECT_EQ(r.profile.ne_sigma.size(), 3u);
  const InversionReport& rep = r.report;
  EXPECT_NEAR(rep.bias, true_bias, 1e-11);
  EXPECT_LT(rep.bias_sigma, 1e-9);
  EXPECT_LT(rep.sigma0_pass1, 1e-10);
  EXPECT_NEAR(
      rep.sigma0_pass2, std::sqrt(rep.mean_sq_res_pass2 + rep.bias_sigma * rep.bias_sigma), 1e-20);
  EXPECT_EQ(rep.first_observation, (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(rep.nrow_pass2, 9);
  EXPECT_EQ(rep.ncol_pass2, 3);
  ASSERT_EQ(r.tangent_points.size(), 9u);
  for (const TangentPoint& p : r.tangent_points) {
    EXPECT_NEAR(p.lon_deg, 30.0, 1e-9);
    EXPECT_EQ(p.lat_deg, 0.0);
  }

  // Standard output: pass 1 layers, the bias line, pass 2 layers.
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 7u);
  for (std::size_t k = 0; k < 3; ++k) {
    for (const std::string& line : {out[k], out[k + 4]}) {
      SCOPED_TRACE(line);
      ASSERT_EQ(line.size(), 44u);
      EXPECT_NEAR(field(line, 0, 13), nodes[k] - 6370.0, 1e-6);
      EXPECT_NEAR(field(line, 13, 16), ne_factor * truth[k], 1e-7 * ne_factor * truth[k]);
    }
    EXPECT_EQ(out[k].substr(29, 3), "  1");
    EXPECT_EQ(out[k + 4].substr(29, 3), "  2");
  }
  ASSERT_EQ(out[3].size(), 31u);
  EXPECT_EQ(out[3].substr(0, 19), "  0.35000000E+00  1");

  const auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_EQ(log.size(), 15u);
  EXPECT_EQ(log[1], " 7369.0");
  EXPECT_EQ(log[5], " exp_iter_cmS= F");
  EXPECT_EQ(log[6], "");
  EXPECT_EQ(log[7].substr(0, 27), "ITER:     1     1  7600.000");
  EXPECT_EQ(log[10].substr(0, 34), "ITER:      1     4  0.35000000E+00");
  Line e;
  EXPECT_EQ(log[10].substr(50), e.E(16, 8, three_layers().delay[0]).str());  // ends with delay(1)
  EXPECT_EQ(log[11], "");
  EXPECT_EQ(log[14].substr(0, 27), "ITER:     2     3  7550.000");
}

TEST(ti2abel_iter_v3, StopsOnAMalformedSet) {
  struct Case {
    const char* name;
    std::function<Set()> make;
    std::string stop;
    std::vector<std::string> log_tail;  // prefixes of the last log lines
  };
  const std::vector<double> q = {7600, 7590, 7575, 7560};
  const Case cases[] = {
      {"elevation 0",
       [&] {
         Set s = rays(q);
         s.obs[1].ele = 0.0;
         return s;
       },
       "STOP ERROR: ele(nobs) > 0",
       {" ERROR: ele(nobs) = 0.0 > tol = tolele = 0.001 for nobs = 2"}},
      {"elevation just above -tolele",
       [&] {
         Set s = rays(q);
         s.obs[0].ele = -0.000999;
         return s;
       },
       "STOP ERROR: ele(nobs) > 0",
       {" ERROR: ele(nobs) = -0.000999 > tol = tolele = 0.001 for nobs = 1"}},
      {"equal tangent radii",
       [] {
         return rays({7600, 7590, 7590, 7560});
       },
       "STOP ERROR: dp .lt. tolp",
       {" ERROR @ nobs = 3 : dp= 0.0 .lt. tolp = 1e-09",
        " p(nobs-1),p(nobs)= ",
        " BEFORE, nobs-1 = 2 : ",
        " 2 2 3.5 G001 7 -",
        " NOW, nobs = 3 : ",
        " 3 2 3.5 G001 7 -"}},
      {"radii falling by less than tolp",
       [] {
         return rays({7600, 7590, 7590 - 1e-10, 7560});
       },
       "STOP ERROR: dp .lt. tolp",
       {" ERROR @ nobs = 3 : dp= -",
        " p(nobs-1),p(nobs)= ",
        " BEFORE, nobs-1 = 2 : ",
        " 2 2 3.5 G001 7 -",
        " NOW, nobs = 3 : ",
        " 3 2 3.5 G001 7 -"}},
      {"a rising radius",
       [] {
         return rays({7600, 7610});
       },
       "STOP ERROR: dp .lt. tolp",
       {}},
      {"one observation", [] { return rays({7600}); }, "STOP ERROR: n .lt. 2 observations", {}},
      {"no observation", [] { return Set{}; }, "STOP ERROR: n .lt. 2 observations", {}},
      {"tangent radius above rleo(n)",
       [] {
         Set s = rays({7600, 7575});
         s.obs[1].rleo = 7590;  // the last LEO radius is the top of both passes
         s.obs[1].lonleo = 30.0 - std::acos(7575 / 7590.0) / deg;
         return s;
       },
       "STOP ERROR: p(nobs) .ge. rtop for nobs = 1",
       {" ERROR @ nobs = 1 : p(nobs)= "}},
      {"one layer in pass 1",
       [] {
         return rays({7600, 7590, 7585});
       },
       "STOP ERROR: pass 1 grid has fewer than 2 layers",
       {" ERROR: pass 1 grid has 1 layer at dp_min = 20.0 km"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIo t;
    Inv st;
    InversionResult r;
    const Set s = c.make();
    expect_stop([&] { r = invert(s, t, st); }, c.stop);
    const auto log = t.file_lines("ti2abel_iter_v3.log");
    ASSERT_GE(log.size(), c.log_tail.size());
    const std::size_t first = log.size() - c.log_tail.size();
    for (std::size_t k = 0; k < c.log_tail.size(); ++k)
      EXPECT_EQ(log[first + k].substr(0, c.log_tail[k].size()), c.log_tail[k]);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(ti2abel_iter_v3, ElevationOfMinusToleleIsAccepted) {
  TestIo t;
  Inv st;
  InversionResult r;
  Set s = three_layers();
  for (Observation& o : s.obs) o.ele = -0.001;
  r = invert(s, t, st);
  EXPECT_EQ(r.profile.nprof(), 3);
}

TEST(ti2abel_iter_v3, SideFileHoldsEveryRayPoint) {
  TestIo t;
  Inv st;
  InversionResult r;
  Set s = three_layers();
  s.delay[0] = 1.23456;
  r = invert(s, t, st);
  auto side = t.file_lines("ti4vtecs.tmp");
  ASSERT_EQ(side.size(), 81u);
  EXPECT_EQ(side[0],
            " 1   2  3.500000 G001  7  90.0000  6370.000000   30.000000    0.000000"
            " 26560.000000   30.000000    0.000000     1.23456 000001_000001_1");
  // Observation 2: its crossings with shell 1, then its tangent point.
  EXPECT_EQ(side[1].substr(120), "000001_000002_1");
  EXPECT_EQ(side[2].substr(120), "000001_000002_2");
  EXPECT_EQ(side[3].substr(120), "000002_000002_1");
  EXPECT_EQ(side[80].substr(120), "000009_000009_1");

  // A second call adds its own n^2 lines to the same connection.
  r = invert(s, t, st);
  side = t.file_lines("ti4vtecs.tmp");
  EXPECT_EQ(side.size(), 162u);
  EXPECT_EQ(side[81], side[0]);

  // A library caller can do without the side file.
  TestIo u;
  Inv quiet;
  quiet.settings.write_side_file = false;
  r = invert(s, u, quiet);
  EXPECT_FALSE(std::filesystem::exists(u.dir.path() / "ti4vtecs.tmp"));
}

// The side file formatted on several threads in small blocks gives the bytes of the serial
// path, for a complete call and for calls that stop part-way, with the same log, standard
// output, stop line, profile and tangent points.
TEST(ti2abel_iter_v3, ThreadsGiveTheSerialOutputs) {
  struct Case {
    const char* name;
    int bad;  // observation made to fail (0: none)
    bool elevation;
    std::string stop;
    std::size_t side_lines;
  };
  constexpr int n = 150;  // 22500 side lines, some 750 blocks of 4 KiB
  const Case cases[] = {
      {"complete", 0, false, "", n * n},
      {"ordering failure", 97, false, "STOP ERROR: dp .lt. tolp", 97 * 97},
      {"elevation failure", 61, true, "STOP ERROR: ele(nobs) > 0", 60 * 60},
  };
  struct Outputs {
    std::string side, log, out, stop;
    InversionResult r;
  };
  const auto run = [](const Set& s, int threads) {
    TestIo t;
    Inv st;
    st.settings.threads = threads;
    st.settings.side_block_bytes = 4096;
    Outputs o;
    try {
      o.r = invert(s, t, st);
      o.r = invert(s, t, st);  // a second call adds to the same side file
    } catch (const StopRun& stop) {
      o.stop = stop.stderr_line;
    }
    o.side = t.file("ti4vtecs.tmp");
    o.log = t.file("ti2abel_iter_v3.log");
    o.out = t.out.str();
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> q;
    for (int i = 0; i < n; ++i) q.push_back(7600.0 - 0.4 * i);
    if (c.bad != 0 && !c.elevation) q[c.bad - 1] = q[c.bad - 2];
    Set s = rays(q);
    for (int i = 0; i < n; ++i) s.delay[static_cast<std::size_t>(i)] = 1.25 + 1e-3 * i;
    if (c.elevation) s.obs[static_cast<std::size_t>(c.bad - 1)].ele = 0.5;

    const Outputs serial = run(s, 1);
    EXPECT_EQ(serial.stop, c.stop);
    const std::size_t calls = c.bad == 0 ? 2 : 1;
    EXPECT_EQ(testing::split_lines(serial.side).size(), calls * c.side_lines);
    for (int threads : {2, 4}) {
      SCOPED_TRACE(threads);
      const Outputs par = run(s, threads);
      EXPECT_TRUE(par.side == serial.side) << "side files differ";
      EXPECT_EQ(par.log, serial.log);
      EXPECT_EQ(par.out, serial.out);
      EXPECT_EQ(par.stop, serial.stop);
      EXPECT_EQ(par.r.profile.ne, serial.r.profile.ne);
      EXPECT_EQ(lons(par.r), lons(serial.r));
      EXPECT_EQ(lats(par.r), lats(serial.r));
    }
  }

  // Without the side file the rays are not traced shell by shell; the tangent points come
  // from the geometry, the same to the last bit.
  std::vector<double> q;
  for (int i = 0; i < n; ++i) q.push_back(7600.0 - 0.4 * i);
  const Set s = rays(q);
  const Outputs with_side = run(s, 1);
  for (int threads : {1, 4}) {
    TestIo t;
    Inv st;
    st.settings.threads = threads;
    st.settings.side_block_bytes = 4096;
    st.settings.write_side_file = false;
    InversionResult r;
    r = invert(s, t, st);
    EXPECT_EQ(lons(r), lons(with_side.r));
    EXPECT_EQ(lats(r), lats(with_side.r));
    EXPECT_EQ(r.profile.ne, with_side.r.profile.ne);
    EXPECT_EQ(t.out.str(), with_side.out.substr(0, with_side.out.size() / 2));
  }

  // A side file that cannot be written stops the call from the writing thread, the workers
  // joined, before any pass.
  TestIo t;
  std::filesystem::create_symlink("/dev/full", t.dir.path() / "ti4vtecs.tmp");
  Inv st;
  st.settings.threads = 4;
  st.settings.side_block_bytes = 4096;
  InversionResult r;
  try {
    r = invert(s, t, st);
    ADD_FAILURE() << "a full disk must stop the run";
  } catch (const StopRun& stop) {
    EXPECT_NE(stop.stderr_line.find("ti4vtecs.tmp"), std::string::npos) << stop.stderr_line;
  }
  EXPECT_EQ(t.out.str(), "");
}

TEST(ti2abel_iter_v3, LogConnectionAcrossCallsAndTheFitLog) {
  TestIo t;
  Inv st;
  InversionResult r;
  const Set s = three_layers();
  r = invert(s, t, st);
  const auto once = t.file_lines("ti2abel_iter_v3.log");

  r = invert(s, t, st);  // the same connection: the log goes on
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(t.file_lines("ti2abel_iter_v3.log"), twice);

  t.io.log.connect("x_y_sigmay_2_linear_fit.log");
  t.io.log.line(" fit");
  r = invert(s, t, st);  // a new connection: the log starts again
  EXPECT_EQ(t.file_lines("ti2abel_iter_v3.log"), once);
  EXPECT_EQ(t.file_lines("x_y_sigmay_2_linear_fit.log"), std::vector<std::string>{" fit"});
}

TEST(ti2abel_iter_v3, UnknownModeStopsQuietly) {
  TestIo t;
  Inv st;
  st.settings.abel_mode = "cylindrical";
  InversionResult r;
  expect_stop([&] { r = invert(three_layers(), t, st); }, "");
  EXPECT_EQ(t.out_lines(),
            (std::vector<std::string>{"", " ERROR: abel_mode!=sphericalsym,separability"}));
  const auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5], " ERROR: abel_mode!=sphericalsym,separability");
}

TEST(ti2abel_iter_v3, ExpIterCmLogsItsModelDelays) {
  TestIo t;
  Inv st;
  st.settings.exp_iter_cm = true;
  InversionResult r, plain;
  r = invert(three_layers(), t, st);
  TestIo u;
  Inv normal;
  plain = invert(three_layers(), u, normal);
  EXPECT_EQ(r.profile.ne, plain.profile.ne);  // the model has no density: it changes nothing

  const auto log = t.file_lines("ti2abel_iter_v3.log");
  EXPECT_EQ(log[5], " exp_iter_cmS= T");
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(log[static_cast<std::size_t>(5 + i)],
              " iter,n,delay_mid_STEC= 1 " + std::to_string(i) + " 0.0");
  EXPECT_EQ(log[15], "");
  EXPECT_EQ(log[20], " iter,n,delay_mid_STEC= 2 1 0.0");
}

// The records of v4s.tmp for n observations: every shell and crossing with the value v1,
// ra1 = shell + 0.5, dec1 = -observation.
std::string v4s_records(int n, const std::string& v1) {
  std::string v4s;
  Line key;
  for (int o = 1; o <= n; ++o)
    for (int j = 1; j <= o; ++j)
      for (int k = 1; k <= (j == o ? 1 : 2); ++k)
        v4s += std::string(key.clear().I(6, 6, j).A("_").I(6, 6, o).A("_").I(1, k).str()) + "  " +
               v1 + ", " + std::to_string(j + 0.5) + " -" + std::to_string(o) + "\n";
  return v4s;
}

// v1 = 2 everywhere doubles every path length: the layer values halve (the bias, an unscaled
// column, stays), and the density of the product lines, xsol v1, is the spherical one.
TEST(ti2abel_iter_v3, SeparabilityScalesThePathLengthsByV1) {
  const Set s = three_layers();
  TestIo t;
  Inv st;
  st.settings.abel_mode = "separability";
  write_text(t.dir.path() / "v4s.tmp", v4s_records(s.n(), "2.0"));
  invert(s, t, st);
  TestIo u;
  Inv normal;
  const InversionResult sph = invert(s, u, normal);
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 7u);
  EXPECT_NEAR(field(out[3], 0, 16), true_bias, 1e-9);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string& line = out[k + 4];
    SCOPED_TRACE(line);
    ASSERT_EQ(line.size(), 209u);
    EXPECT_NEAR(field(line, 70, 17), sph.profile.ne[k] / ne_factor / 2, 1e-7 * truth[k]);
    EXPECT_NEAR(field(line, 87, 17), sph.profile.ne[k], 1e-7 * sph.profile.ne[k]);
    EXPECT_EQ(line.substr(104, 10), "   2.00000");
  }
}

// Separability mode: v4s.tmp with v1 = 1 everywhere scales nothing, so the layer values are
// those of the spherically symmetric inversion.
TEST(ti2abel_iter_v3, SeparabilityModeReadsV4sOnce) {
  TestIo t;
  Inv st;
  st.settings.abel_mode = "separability";
  const Set s = three_layers();
  std::string v4s = "garbage\n" + v4s_records(s.n(), "1.0");
  v4s +=
      "000001_000001_3 1 2 3\n"
      "003001_000001_1 1 2 3\n"
      "\n"
      "000001_000001_1 1 2\n"
      "000001_000001_1 1 x 3\n";
  write_text(t.dir.path() / "v4s.tmp", v4s);

  InversionResult r;
  r = invert(s, t, st);
  EXPECT_EQ(r.profile.nprof(), 0);  // this mode writes its layers on standard output only

  auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_GE(log.size(), 11u);
  EXPECT_EQ(log[5], " WARNING: v4s.tmp line 1 skipped: not a key and three numbers");
  EXPECT_EQ(log[6],
            " WARNING: v4s.tmp line 83 skipped: key '000001_000001_3': crossing is not 1 or 2");
  EXPECT_EQ(log[7],
            " WARNING: v4s.tmp line 84 skipped: key '003001_000001_1': shell or observation "
            "outside 1..3000");
  EXPECT_EQ(log[8], " WARNING: v4s.tmp line 86 skipped: not a key and three numbers");
  EXPECT_EQ(log[9],
            " WARNING: v4s.tmp line 87 skipped: key '000001_000001_1': the three values are not "
            "finite numbers");
  EXPECT_EQ(log[10], "");
  EXPECT_EQ(log[11], " n_v= 81");
  EXPECT_EQ(log[12], "");
  EXPECT_EQ(log[13], " exp_iter_cmS= F");
  EXPECT_EQ(t.file("ti4vtecs.tmp"), "");  // no ray points in this mode

  TestIo u;
  Inv normal;
  InversionResult sph;
  sph = invert(s, u, normal);
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 7u);  // pass 1 layers, bias line, pass 2 layers
  EXPECT_EQ(out[3], u.out_lines()[3]);
  int peak = 1;
  for (int k = 2; k <= 3; ++k)
    if (sph.profile.ne[static_cast<std::size_t>(k - 1)] >
        sph.profile.ne[static_cast<std::size_t>(peak - 1)])
      peak = k;
  Line expect;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string& line = out[k + 4];
    SCOPED_TRACE(line);
    ASSERT_EQ(line.size(), 209u);
    const int j = static_cast<int>(3 * k + 1);
    EXPECT_EQ(line.substr(0, 2), std::string(expect.clear().I(2, j).str()));
    EXPECT_EQ(line.substr(46, 24),
              std::string(expect.clear().F(12, 6, j + 0.5).F(12, 6, -j).str()));
    EXPECT_NEAR(field(line, 87, 17), sph.profile.ne[k], 1e-7 * sph.profile.ne[k]);
    EXPECT_EQ(line.substr(104, 10), "   1.00000");
    EXPECT_EQ(line.substr(126, 8), std::string(expect.clear().I(1, 2).I(7, peak).str()));
  }

  // The second call finds v4s.tmp at its end: no records, the stored tables stay.
  r = invert(s, t, st);
  log = t.file_lines("ti2abel_iter_v3.log");
  std::size_t nv = 0;
  for (const auto& l : log)
    if (l.rfind(" n_v= ", 0) == 0) ++nv;
  EXPECT_EQ(nv, 2u);
  EXPECT_NE(std::find(log.begin(), log.end(), " n_v= 0"), log.end());
  EXPECT_EQ(t.out_lines().size(), 14u);
}

TEST(ti2abel_iter_v3, MissingV4sEndsTheCallWithoutResults) {
  TestIo t;
  Inv st;
  st.settings.abel_mode = "separability";
  InversionResult r;
  r = invert(three_layers(), t, st);
  EXPECT_EQ(r.profile.nprof(), 0);
  EXPECT_TRUE(r.tangent_points.empty());
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "v4s.tmp"));
  const auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5], " ERROR opening file v4s.tmp");
  EXPECT_EQ(t.out.str(), "");
  EXPECT_FALSE(st.cache.v4s_connected);
}

}  // namespace
}  // namespace roedp
