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
  std::vector<std::int32_t> lab1, lab2, lab5;
  std::vector<double> lab3;
  std::vector<Lab4> lab4;
  std::vector<double> ele, rleo, lonleo, latleo, rgps, longps, latgps, delay;
  int n = 0;

  void add(double q, double rl, double d, double rg = 26560.0) {
    ++n;
    const double al = std::acos(q / rl) / deg;  // LEO to tangent point, deg of arc
    lab1.push_back(n);
    lab2.push_back(2);
    lab3.push_back(3.5);
    lab4.push_back({'G', '0', '0', '1'});
    lab5.push_back(7);
    ele.push_back(-al);
    rleo.push_back(rl);
    lonleo.push_back(30.0 - al);
    latleo.push_back(0.0);
    rgps.push_back(rg);
    longps.push_back(30.0 + std::acos(q / rg) / deg);
    latgps.push_back(0.0);
    delay.push_back(d);
  }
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

struct Result {
  std::vector<double> alt = std::vector<double>(maxobs, -1.0);
  std::vector<double> ne = std::vector<double>(maxobs, -1.0);
  std::vector<double> ne_sigma = std::vector<double>(maxobs, -1.0);
  int nprof = 77;
};

void invert(const Set& s, TestIo& t, InversionState& st, Result& r) {
  ti2abel_iter_v3(s.lab1,
                  s.lab2,
                  s.lab3,
                  s.lab4,
                  s.lab5,
                  s.ele,
                  s.rleo,
                  s.lonleo,
                  s.latleo,
                  s.rgps,
                  s.longps,
                  s.latgps,
                  s.delay,
                  s.n,
                  r.alt,
                  r.ne,
                  r.ne_sigma,
                  r.nprof,
                  t.io,
                  st);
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
  InversionState st;
  Result r;
  invert(three_layers(), t, st, r);

  ASSERT_EQ(r.nprof, 3);
  // The tangent radii come back from the satellite positions within about 1e-12 relative,
  // which bounds the agreement with the model delays built from the chosen radii.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(r.alt[k], nodes[k] - 6370.0, 1e-9);
    EXPECT_NEAR(r.ne[k], ne_factor * truth[k], 1e-9 * ne_factor * truth[k]);
    EXPECT_LT(r.ne_sigma[k], 1e-6 * r.ne[k]);
  }
  EXPECT_EQ(r.alt[3], -1.0);  // nothing behind the profile
  const InversionReport& rep = st.report;
  EXPECT_NEAR(rep.bias, true_bias, 1e-11);
  EXPECT_LT(rep.bias_sigma, 1e-9);
  EXPECT_LT(rep.sigma0_pass1, 1e-10);
  EXPECT_NEAR(
      rep.sigma0_pass2, std::sqrt(rep.mean_sq_res_pass2 + rep.bias_sigma * rep.bias_sigma), 1e-20);
  EXPECT_EQ(rep.jfirst, (std::vector<int>{1, 4, 7}));
  EXPECT_EQ(rep.nrow_pass2, 9);
  EXPECT_EQ(rep.ncol_pass2, 3);
  ASSERT_EQ(rep.tangent_lon.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(rep.tangent_lon[i], 30.0, 1e-9);
    EXPECT_EQ(rep.tangent_lat[i], 0.0);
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
         s.ele[1] = 0.0;
         return s;
       },
       "STOP ERROR: ele(nobs) > 0",
       {" ERROR: ele(nobs) = 0.0 > tol = tolele = 0.001 for nobs = 2"}},
      {"elevation just above -tolele",
       [&] {
         Set s = rays(q);
         s.ele[0] = -0.000999;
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
         s.rleo[1] = 7590;  // the last LEO radius is the top of both passes
         s.lonleo[1] = 30.0 - std::acos(7575 / 7590.0) / deg;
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
    InversionState st;
    Result r;
    const Set s = c.make();
    expect_stop([&] { invert(s, t, st, r); }, c.stop);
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
  InversionState st;
  Result r;
  Set s = three_layers();
  for (double& e : s.ele) e = -0.001;
  invert(s, t, st, r);
  EXPECT_EQ(r.nprof, 3);
}

TEST(ti2abel_iter_v3, SideFileHoldsEveryRayPoint) {
  TestIo t;
  InversionState st;
  Result r;
  Set s = three_layers();
  s.delay[0] = 1.23456;
  invert(s, t, st, r);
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
  invert(s, t, st, r);
  side = t.file_lines("ti4vtecs.tmp");
  EXPECT_EQ(side.size(), 162u);
  EXPECT_EQ(side[81], side[0]);

  // A library caller can do without the side file.
  TestIo u;
  InversionState quiet;
  quiet.settings.write_side_file = false;
  invert(s, u, quiet, r);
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
    Result r;
    InversionReport report;
  };
  const auto run = [](const Set& s, int threads) {
    TestIo t;
    InversionState st;
    st.settings.threads = threads;
    st.settings.side_block_bytes = 4096;
    Outputs o;
    try {
      invert(s, t, st, o.r);
      invert(s, t, st, o.r);  // a second call adds to the same side file
    } catch (const StopRun& stop) {
      o.stop = stop.stderr_line;
    }
    o.side = t.file("ti4vtecs.tmp");
    o.log = t.file("ti2abel_iter_v3.log");
    o.out = t.out.str();
    o.report = st.report;
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> q;
    for (int i = 0; i < n; ++i) q.push_back(7600.0 - 0.4 * i);
    if (c.bad != 0 && !c.elevation) q[c.bad - 1] = q[c.bad - 2];
    Set s = rays(q);
    for (int i = 0; i < n; ++i) s.delay[static_cast<std::size_t>(i)] = 1.25 + 1e-3 * i;
    if (c.elevation) s.ele[c.bad - 1] = 0.5;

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
      EXPECT_EQ(par.r.ne, serial.r.ne);
      EXPECT_EQ(par.report.tangent_lon, serial.report.tangent_lon);
      EXPECT_EQ(par.report.tangent_lat, serial.report.tangent_lat);
    }
  }

  // Without the side file the rays are still traced for the tangent points.
  std::vector<double> q;
  for (int i = 0; i < n; ++i) q.push_back(7600.0 - 0.4 * i);
  const Set s = rays(q);
  const Outputs with_side = run(s, 1);
  for (int threads : {1, 4}) {
    TestIo t;
    InversionState st;
    st.settings.threads = threads;
    st.settings.side_block_bytes = 4096;
    st.settings.write_side_file = false;
    Result r;
    invert(s, t, st, r);
    EXPECT_EQ(st.report.tangent_lon, with_side.report.tangent_lon);
    EXPECT_EQ(st.report.tangent_lat, with_side.report.tangent_lat);
    EXPECT_EQ(t.out.str(), with_side.out.substr(0, with_side.out.size() / 2));
  }

  // A side file that cannot be written stops the call from the writing thread, the workers
  // joined, before any pass.
  TestIo t;
  std::filesystem::create_symlink("/dev/full", t.dir.path() / "ti4vtecs.tmp");
  InversionState st;
  st.settings.threads = 4;
  st.settings.side_block_bytes = 4096;
  Result r;
  try {
    invert(s, t, st, r);
    ADD_FAILURE() << "a full disk must stop the run";
  } catch (const StopRun& stop) {
    EXPECT_NE(stop.stderr_line.find("ti4vtecs.tmp"), std::string::npos) << stop.stderr_line;
  }
  EXPECT_EQ(t.out.str(), "");
}

TEST(ti2abel_iter_v3, LogConnectionAcrossCallsAndTheFitLog) {
  TestIo t;
  InversionState st;
  Result r;
  const Set s = three_layers();
  invert(s, t, st, r);
  const auto once = t.file_lines("ti2abel_iter_v3.log");

  invert(s, t, st, r);  // the same connection: the log goes on
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(t.file_lines("ti2abel_iter_v3.log"), twice);

  t.io.log.connect("x_y_sigmay_2_linear_fit.log");
  t.io.log.line(" fit");
  invert(s, t, st, r);  // a new connection: the log starts again
  EXPECT_EQ(t.file_lines("ti2abel_iter_v3.log"), once);
  EXPECT_EQ(t.file_lines("x_y_sigmay_2_linear_fit.log"), std::vector<std::string>{" fit"});
}

TEST(ti2abel_iter_v3, UnknownModeStopsQuietly) {
  TestIo t;
  InversionState st;
  st.settings.abel_mode = "cylindrical";
  Result r;
  expect_stop([&] { invert(three_layers(), t, st, r); }, "");
  EXPECT_EQ(t.out_lines(),
            (std::vector<std::string>{"", " ERROR: abel_mode!=sphericalsym,separability"}));
  const auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5], " ERROR: abel_mode!=sphericalsym,separability");
}

TEST(ti2abel_iter_v3, ExpIterCmLogsItsModelDelays) {
  TestIo t;
  InversionState st;
  st.settings.exp_iter_cm = true;
  Result r, plain;
  invert(three_layers(), t, st, r);
  TestIo u;
  InversionState normal;
  invert(three_layers(), u, normal, plain);
  EXPECT_EQ(r.ne, plain.ne);  // the model has no density: it changes nothing

  const auto log = t.file_lines("ti2abel_iter_v3.log");
  EXPECT_EQ(log[5], " exp_iter_cmS= T");
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(log[static_cast<std::size_t>(5 + i)],
              " iter,n,delay_mid_STEC= 1 " + std::to_string(i) + " 0.0");
  EXPECT_EQ(log[15], "");
  EXPECT_EQ(log[20], " iter,n,delay_mid_STEC= 2 1 0.0");
}

// Separability mode: v4s.tmp with v1 = 1 everywhere scales nothing, so the layer values are
// those of the spherically symmetric inversion.
TEST(ti2abel_iter_v3, SeparabilityModeReadsV4sOnce) {
  TestIo t;
  InversionState st;
  st.settings.abel_mode = "separability";
  const Set s = three_layers();
  std::string v4s = "garbage\n";
  Line key;
  for (int o = 1; o <= s.n; ++o)
    for (int j = 1; j <= o; ++j)
      for (int k = 1; k <= (j == o ? 1 : 2); ++k)
        v4s += std::string(key.clear().I(6, 6, j).A("_").I(6, 6, o).A("_").I(1, k).str()) +
               "  1.0, " + std::to_string(j + 0.5) + " -" + std::to_string(o) + "\n";
  v4s +=
      "000001_000001_3 1 2 3\n"
      "003001_000001_1 1 2 3\n"
      "\n"
      "000001_000001_1 1 2\n"
      "000001_000001_1 1 x 3\n";
  write_text(t.dir.path() / "v4s.tmp", v4s);

  Result r;
  invert(s, t, st, r);
  EXPECT_EQ(r.nprof, 3);
  EXPECT_EQ(r.alt[0], -1.0);  // the profile arrays are not written in this mode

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
  InversionState normal;
  Result sph;
  invert(s, u, normal, sph);
  const auto out = t.out_lines();
  ASSERT_EQ(out.size(), 7u);  // pass 1 layers, bias line, pass 2 layers
  EXPECT_EQ(out[3], u.out_lines()[3]);
  int peak = 1;
  for (int k = 2; k <= 3; ++k)
    if (sph.ne[static_cast<std::size_t>(k - 1)] > sph.ne[static_cast<std::size_t>(peak - 1)])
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
    EXPECT_NEAR(field(line, 87, 17), sph.ne[k], 1e-7 * sph.ne[k]);
    EXPECT_EQ(line.substr(104, 10), "   1.00000");
    EXPECT_EQ(line.substr(126, 8), std::string(expect.clear().I(1, 2).I(7, peak).str()));
  }

  // The second call finds v4s.tmp at its end: no records, the stored tables stay.
  invert(s, t, st, r);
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
  InversionState st;
  st.settings.abel_mode = "separability";
  Result r;
  invert(three_layers(), t, st, r);
  EXPECT_EQ(r.nprof, 77);
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "v4s.tmp"));
  const auto log = t.file_lines("ti2abel_iter_v3.log");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[5], " ERROR opening file v4s.tmp");
  EXPECT_EQ(t.out.str(), "");
  EXPECT_FALSE(st.v4s_connected);
}

}  // namespace
}  // namespace roedp
