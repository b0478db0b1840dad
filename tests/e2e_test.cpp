// The tool as a process: exit status, files, standard output and error.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"
#include "tests/process.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_process;
using testing::RunResult;
using testing::split_lines;
using testing::TempDir;
using testing::write_text;

const std::string kBin = ROEDP_BIN;
const fs::path kSource = ROEDP_SOURCE_DIR;

RunResult roedp(const std::vector<std::string>& args,
                const fs::path& cwd,
                const std::string& argv0 = "roedp") {
  std::vector<std::string> argv = {argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(kBin, argv, cwd);
}

/// The standard output reduced to one letter per line: inversion pass-1 layer (1), bias (b),
/// pass-2 layer (2), fit table line (f), extrapolation warning (w), anything else (?), then
/// runs of the same letter collapsed.
std::string shape_of(const std::string& out) {
  std::string shape;
  for (const std::string& l : split_lines(out)) {
    char c = '?';
    if (l.size() == 44 && (l.substr(29, 3) == "  1" || l.substr(29, 3) == "  2"))
      c = l[31];
    else if (l.size() == 31)
      c = 'b';
    else if (l.ends_with(" FITTED") || l.ends_with(" SIGMA") || l.ends_with(" COEF") ||
             l.ends_with(" CORR"))
      c = 'f';
    else if (l.starts_with(" WARNING: negative scale height gradient;"))
      c = 'w';
    if (shape.empty() || shape.back() != c) shape.push_back(c);
  }
  return shape;
}

struct Level {
  double alt, ne, sigma;
};

std::vector<Level> read_profile(const fs::path& p) {
  std::vector<Level> levels;
  for (const std::string& l : split_lines(read_text(p))) {
    EXPECT_EQ(l.size(), 42U) << l;
    levels.push_back(
        {std::stod(l.substr(0, 12)), std::stod(l.substr(13, 16)), std::stod(l.substr(30, 12))});
  }
  return levels;
}

std::size_t count_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::size_t n = 0;
  std::string l;
  while (std::getline(in, l)) ++n;
  return n;
}

TEST(Run, CompleteRetrievalOnTheSmallSample) {
  TempDir dir;
  write_text(dir.path() / "neprof_iter9.test", std::string(5000, 'x') + "\n");
  const RunResult r = roedp({(kSource / "examples/ti_small.txt").string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Two preliminary inversions, then ten times an inversion and a fit table.
  std::string expected = "1b21b2";
  for (int i = 0; i < 10; ++i) expected += "1b2f";
  std::string shape = shape_of(r.out);
  shape.erase(std::remove(shape.begin(), shape.end(), 'w'), shape.end());
  EXPECT_EQ(shape, expected);

  const auto levels = read_profile(dir.path() / "neprof_iter9.test");
  ASSERT_GT(levels.size(), 300U) << "an earlier file is replaced entirely";
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i - 1].alt, levels[i].alt);
  EXPECT_LT(levels.back().alt, 800.0);
  EXPECT_GE(levels.back().alt, 799.0);

  // The logs hold their last call only.
  const auto inv_log = split_lines(read_text(dir.path() / "ti2abel_iter_v3.log"));
  ASSERT_FALSE(inv_log.empty());
  EXPECT_EQ(std::count(inv_log.begin(), inv_log.end(), inv_log[0]), 1) << inv_log[0];
  const auto fit_log = split_lines(read_text(dir.path() / "x_y_sigmay_2_linear_fit.log"));
  ASSERT_FALSE(fit_log.empty());
  EXPECT_EQ(fit_log[0].rfind(" res_max_sigmas = ", 0), 0U) << fit_log[0];
  EXPECT_EQ(std::count_if(fit_log.begin(),
                          fit_log.end(),
                          [](const std::string& l) { return l.starts_with(" res_max_sigmas"); }),
            1);

  // The side file: n^2 lines per call, for the full set and eleven times the truncated set.
  const std::size_t side = count_lines(dir.path() / "ti4vtecs.tmp");
  const std::size_t n_full = 43;  // usable records of the sample
  ASSERT_GT(side, n_full * n_full);
  const std::size_t rest = side - n_full * n_full;
  ASSERT_EQ(rest % 11, 0U);
  const auto n_trunc = static_cast<std::size_t>(std::lround(std::sqrt(double(rest / 11))));
  EXPECT_EQ(n_trunc * n_trunc, rest / 11);
}

TEST(Run, ArgumentCountAndUnopenableFiles) {
  TempDir dir;
  const std::string usage12 =
      " Function: process ti* File and generate full EDP file\n"
      " Input   : tiFln       : ti* file name (e.g. ti.11_261_l220_13_37323_6.test)\n";
  RunResult r = roedp({}, dir.path(), "./abc");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, usage12 + " Usage   :./abc ti.11_261_l220_13_37323_6.test\n");
  r = roedp({"a", "b"}, dir.path(), std::string(45, 'n'));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            usage12 + " Usage   :" + std::string(40, 'n') + " ti.11_261_l220_13_37323_6.test\n");

  for (const std::string path : {"missing.ti", ".", "missing.ti   "}) {
    SCOPED_TRACE(path);
    r = roedp({path}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, " Error! Open " + path + " failed!\n");
    EXPECT_NE(r.err.find("ERROR: cannot open ti file " + path + ": "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "missing.ti")) << "reading never creates a file";
    EXPECT_FALSE(fs::exists(dir.path() / "ti2abel_iter_v3.log")) << "no later stage runs";
  }
}

TEST(Run, UnreadableValueNamesFileLineAndField) {
  TempDir dir;
  write_text(dir.path() / "bad.ti",
             "26 100 12.0 L001 7 -10.0 7170.0 10.0 30.0 26560.0 40.0 20.0 5.0\n"
             "26 1.5 12.0 L001 7 -10.0 7170.0 10.0 30.0 26560.0 40.0 20.0 5.0\n");
  const RunResult r = roedp({"bad.ti"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.ti"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lab2"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "ti2abel_iter_v3.log"));
}

TEST(Run, TwoRunsGiveByteIdenticalOutputs) {
  TempDir a, b;
  const std::string ti = (kSource / "examples/ti_small.txt").string();
  const RunResult ra = roedp({ti}, a.path());
  const RunResult rb = roedp({ti}, b.path());
  ASSERT_EQ(ra.status, 0);
  EXPECT_EQ(ra.out, rb.out);
  for (const char* f : {"neprof_iter9.test",
                        "ti2abel_iter_v3.log",
                        "x_y_sigmay_2_linear_fit.log",
                        "ti4vtecs.tmp"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(read_text(a.path() / f), read_text(b.path() / f));
  }
}

// Each output made unwritable in turn: a message naming it, status 1, and the other files
// keep everything written before the failure.
TEST(Run, UnwritableOutputsFailCleanly) {
  const std::string ti = (kSource / "examples/ti_small.txt").string();
  for (const char* f : {"ti2abel_iter_v3.log", "x_y_sigmay_2_linear_fit.log", "ti4vtecs.tmp"}) {
    SCOPED_TRACE(f);
    TempDir dir;
    write_text(dir.path() / "neprof_iter9.test", "earlier profile\n");
    fs::create_symlink("/dev/full", dir.path() / f);
    const RunResult r = roedp({ti}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "neprof_iter9.test"))
        << "neither the earlier profile nor a half-written one is left";
    for (const char* other : {"ti2abel_iter_v3.log", "ti4vtecs.tmp"}) {
      if (std::string(other) == f) continue;
      EXPECT_FALSE(read_text(dir.path() / other).empty()) << other << " lost its lines";
    }
  }
}

// A noise-free spherically symmetric event: the retrieved peak matches the model's.
// Tolerances: the fine grid puts nodes every two epochs here (about 5 km near the peak), so
// the peak height is known to about two node spacings; the topside correction of the method
// counts one side of each ray only, so part of the topside content stays in the highest
// layers and raises the densities below them by a few per cent (5.9 % at the peak here).
TEST(Run, RetrievedPeakMatchesTheTruth) {
  TempDir dir;
  const RunResult r = roedp({(kSource / "examples/ti_typical.txt").string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto levels = read_profile(dir.path() / "neprof_iter9.test");
  Level peak{0, -1, 0};
  for (const Level& l : levels)
    if (l.ne > peak.ne) peak = l;
  double true_nm = 0, true_hm = 0;
  for (const std::string& l : split_lines(read_text(kSource / "examples/ti_typical.truth"))) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(NmF2\D*([0-9.eE+-]+).*hmF2\D*([0-9.eE+-]+))"))) {
      true_nm = std::stod(m[1]);
      true_hm = std::stod(m[2]);
    }
  }
  ASSERT_GT(true_nm, 0);
  RecordProperty("NmF2_retrieved", std::to_string(peak.ne));
  RecordProperty("hmF2_retrieved", std::to_string(peak.alt));
  std::printf(
      "NmF2 %.6e (true %.6e), hmF2 %.3f km (true %.3f km)\n", peak.ne, true_nm, peak.alt, true_hm);
  EXPECT_NEAR(peak.ne / true_nm, 1.0, 0.10);
  EXPECT_NEAR(peak.alt, true_hm, 10.0);
}

}  // namespace
}  // namespace roedp

namespace roedp {
namespace {

// Writes a generated ti file (tools/make_ti.py) and returns its path.
fs::path make_ti(const fs::path& dir, const std::vector<std::string>& options) {
  const fs::path out = dir / "generated.ti";
  std::vector<std::string> argv = {
      "/usr/bin/python3", (kSource / "tools/make_ti.py").string(), out.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const RunResult r = run_process("/usr/bin/python3", argv, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::vector<std::string> sample_lines() {
  return split_lines(read_text(kSource / "examples/ti_small.txt"));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Replaces field k (0-based) of a record line.
std::string with_field(const std::string& line, int k, const std::string& value) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string t; in >> t;) f.push_back(t);
  f[static_cast<std::size_t>(k)] = value;
  std::string s;
  for (const std::string& t : f) s += t + " ";
  return s;
}

// Bad input, end to end: each case with its status and what standard error or output holds.
TEST(Run, BadInputTable) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    int status;
    const char* err_has;  // in standard error
    const char* out_has;  // in standard output
  };
  const auto text = [](std::string content) {
    return [content](const fs::path& d) {
      write_text(d / "in.ti", content);
      return d / "in.ti";
    };
  };
  auto lines = sample_lines();
  // Two rays rebuilt from the same positions have equal tangent radii: the order check stops.
  auto equal_rays = lines;
  equal_rays[30] = with_field(equal_rays[29], 5, "-30.5");
  // An elevation beyond -90 degrees makes the reader's impact parameter negative: the topside
  // correction finds a level below it on that ray and fails.
  auto negative_p = lines;
  negative_p.back() = with_field(negative_p.back(), 5, "-175.0");
  std::string many;
  for (int i = 0; i < 3001; ++i) many += with_field(lines[20], 2, std::to_string(i)) + "\n";
  const Case cases[] = {
      {"empty file: the inversion stops", text(""), 1, "STOP ERROR: n .lt. 2 observations", ""},
      {"only dropped records", text(joined({lines[0], lines[1]})), 1, "STOP ERROR", ""},
      {"text in a numeric field",
       text(with_field(lines[20], 6, "abc") + "\n"),
       1,
       ":1: field rleo",
       ""},
      {"a real in an integer field",
       text(with_field(lines[20], 4, "7.0") + "\n"),
       1,
       ":1: field lab5",
       ""},
      {"NaN",
       text(joined({lines[20], with_field(lines[21], 12, "NaN")})),
       1,
       ":2: field delay",
       ""},
      {"binary",
       text(std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\x89\xff",
                        12)),
       1,
       "field lab1",
       ""},
      {"3001 usable records", text(many), 1, "more than 3000 usable records", ""},
      {"tangent radii that do not fall",
       text(joined(equal_rays)),
       1,
       "STOP ERROR: dp .lt. tolp",
       ""},
      {"empty truncated set",
       [](const fs::path& d) {
         return make_ti(d, {"--epochs", "20", "--floor", "520"});
       },
       1,
       "STOP ERROR",
       ""},
      // Without a level below 440 km there is no scale height either: the fit stops first.
      {"no level below 440 km",
       [](const fs::path& d) {
         return make_ti(d, {"--epochs", "30", "--floor", "445"});
       },
       1,
       "STOP ERROR: fit normal matrix is singular",
       ""},
      {"correction failure", text(joined(negative_p)), 1, "", " ERROR j,p,r(j),dis = "},
      // A negative scale-height gradient falls back on a model that gives NaN densities here;
      // before, the NaN profile was written and the run ended with status 0.
      {"non-finite topside model",
       [](const fs::path& d) {
         return make_ti(d,
                        {"--epochs",
                         "265",
                         "--seed",
                         "5",
                         "--hmf2",
                         "285",
                         "--leo-lat",
                         "25",
                         "--azimuth",
                         "35"});
       },
       1,
       "STOP ERROR: non-finite value in the result of the topside extrapolation (topside "
       "iteration 1)",
       " WARNING: negative scale height gradient;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path ti = c.make(dir.path());
    const RunResult r = roedp({ti.string()}, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_FALSE(fs::exists(dir.path() / "neprof_iter9.test"));
  }
}

}  // namespace
}  // namespace roedp

namespace roedp {
namespace {

// Inputs a fuzzer once found troublesome stay as regression cases: a clean result or a
// clean failure, never a crash.
TEST(Run, FuzzRegressionInputs) {
  for (const auto& entry : fs::directory_iterator(kSource / "fuzz/regressions")) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    SCOPED_TRACE(entry.path().string());
    TempDir dir;
    const RunResult r = roedp({entry.path().string()}, dir.path());
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    EXPECT_EQ(r.status == 0, fs::exists(dir.path() / "neprof_iter9.test"));
  }
}

}  // namespace
}  // namespace roedp
