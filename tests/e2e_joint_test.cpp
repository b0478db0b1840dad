// The joint method end to end: roedp-event --method joint (and roedp-batch --method joint)
// as processes on generated events whose truth is known.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/csv.hpp"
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

const fs::path kEvent = ROEDP_EVENT_BIN;
const fs::path kSource = ROEDP_SOURCE_DIR;

RunResult joint_event(const fs::path& ti, const fs::path& dir) {
  return run_process(
      kEvent.string(),
      {"roedp-event", "--method", "joint", "--output-dir", dir.string(), ti.string()},
      dir.parent_path());
}

/// The rows of a summary file by column name.
std::vector<std::map<std::string, std::string>> summary(const fs::path& p) {
  const std::vector<std::vector<std::string>> lines = parse_csv(read_text(p));
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  const std::vector<std::string>& names = lines[0];
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string>& f = lines[r];
    EXPECT_EQ(f.size(), names.size()) << r;
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < std::min(f.size(), names.size()); ++c) row[names[c]] = f[c];
    rows.push_back(row);
  }
  return rows;
}

/// A truth file of tools/make_ti.py: 1 km levels and the header's peak.
struct Truth {
  std::vector<double> alt, ne;
  double nmf2 = 0, hmf2 = 0;
  double at(double z) const {
    const auto i = static_cast<std::size_t>(std::clamp(z - alt[0], 0.0, alt.back() - alt[0] - 1));
    const double t = (z - alt[i]) / (alt[i + 1] - alt[i]);
    return ne[i] + t * (ne[i + 1] - ne[i]);
  }
};

Truth read_truth(const fs::path& p) {
  Truth t;
  for (const std::string& l : split_lines(read_text(p))) {
    if (l.starts_with("# NmF2")) {
      std::istringstream in(l.substr(7));
      std::string unit, key;
      in >> t.nmf2 >> unit >> key >> t.hmf2;
    } else if (!l.starts_with("#")) {
      std::istringstream in(l);
      double z = 0, n = 0;
      in >> z >> n;
      t.alt.push_back(z);
      t.ne.push_back(n);
    }
  }
  return t;
}

struct Level {
  double alt, ne, sigma;
};

std::vector<Level> read_profile(const fs::path& p) {
  std::vector<Level> levels;
  for (const std::string& l : split_lines(read_text(p)))
    levels.push_back(
        {std::stod(l.substr(0, 12)), std::stod(l.substr(13, 16)), std::stod(l.substr(30, 12))});
  return levels;
}

/// The fine grid's base altitude (km), the highest retrieved level, from the log's grid line.
double base_altitude(const std::string& log) {
  const std::size_t at = log.find("base km ", log.find("fine grid:"));
  return at == std::string::npos ? 0.0 : std::stod(log.substr(at + 8));
}

// NmF2 within 1 %, hmF2 within 1 km of the truth, and credible sigmas: the RMS of
// (error / sigma) over the retrieved levels from 150 to 450 km between 0.25 and 1.2 (it is
// 0.3-0.45 on these events: conservative, as the noise scale carries the smoothing rows'
// misfit), the errors of NmF2 and hmF2 within 2 of their sigmas (0.1-0.9 on these events).
TEST(joint_method, MeetsTheAccuracyOnGeneratedEvents) {
  for (const char* name :
       {"day", "night", "sampling_5s", "one_ray_per_layer", "noise_5mm", "low_leo"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "event";
    const fs::path ti = kSource / "tests/joint" / (std::string(name) + ".ti");
    const RunResult r = joint_event(ti, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Truth truth = read_truth(kSource / "tests/joint" / (std::string(name) + ".truth"));
    const auto rows = summary(dir / "summary.csv");
    ASSERT_EQ(rows.size(), 1U);
    const double nmf2 = std::stod(rows[0].at("nmf2"));
    const double hmf2 = std::stod(rows[0].at("hmf2"));
    EXPECT_NEAR(nmf2 / truth.nmf2, 1.0, 0.01);
    EXPECT_NEAR(hmf2, truth.hmf2, 1.0);
    const double nmf2_sigma = std::stod(rows[0].at("nmf2_sigma"));
    const double hmf2_sigma = std::stod(rows[0].at("hmf2_sigma"));
    EXPECT_LT(std::abs(nmf2 - truth.nmf2), 2 * nmf2_sigma);
    EXPECT_GT(nmf2_sigma, 1e-3 * truth.nmf2);
    EXPECT_LT(std::abs(hmf2 - truth.hmf2), 2 * hmf2_sigma);
    EXPECT_LT(hmf2_sigma, 3.0);
    EXPECT_EQ(rows[0].at("quality"), "good") << rows[0].at("quality_reasons");

    const double base = base_altitude(read_text(dir / "joint_retrieval.log"));
    double sum = 0;
    int n = 0;
    for (const Level& l : read_profile(dir / "neprof_iter9.test")) {
      if (l.alt < 150 || l.alt > 450 || l.alt > base) continue;
      const double e = (l.ne - truth.at(l.alt)) / l.sigma;
      sum += e * e;
      ++n;
    }
    ASSERT_GT(n, 10);
    const double rms = std::sqrt(sum / n);
    EXPECT_GT(rms, 0.25);
    EXPECT_LT(rms, 1.2);
  }
}

// A LEO below the F2 peak sees no peak: NmF2 12 % and hmF2 25 km low on this event, and the
// largest density is the highest retrieved level. Not good.
TEST(joint_method, ALeoBelowThePeakIsNotGood) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "event";
  const RunResult r = joint_event(kSource / "tests/joint/leo_300.ti", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = summary(dir / "summary.csv");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].at("quality"), "bad");
  EXPECT_NE(rows[0].at("quality_reasons").find("peak_at_top"), std::string::npos)
      << rows[0].at("quality_reasons");
}

// The method's rules fix its numbers: the search, the noise estimate, the smoothing weight
// and the profile, as an independent implementation of the same rules computes them (normal
// equations solved by a general solver; it agrees to 5e-8). A change of any rule within its
// own tolerance (another quadrature, minimiser or smoothing weight) moves the F region by
// 3e-5 or more.
TEST(joint_method, FollowsItsRules) {
  struct Case {
    const char* name;
    double h_km, bias_m, noise_m, lambda;
    std::vector<std::pair<double, double>> levels;  // km, m^-3
  };
  const Case cases[] = {
      {"night",
       155.7081455689959,
       3.029490423092717,
       0.0016556225181911797,
       23606.84093759993,
       {{219.414231, 1.568653346886e+10},
        {272.182754, 1.801831594498e+11},
        {322.843503, 2.990209372918e+11},
        {371.333380, 2.706704329085e+11},
        {417.588860, 2.114587815536e+11}}},
      {"day",
       144.82437917864567,
       3.0561328356621944,
       0.0019161132708081835,
       8204.672550154603,
       {{219.414231, 3.025708162025e+11},
        {272.182754, 9.114147694889e+11},
        {322.843503, 9.588887433710e+11},
        {371.333380, 7.428698563908e+11},
        {417.588860, 5.412431296493e+11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "event";
    const RunResult r = joint_event(kSource / "tests/joint" / (std::string(c.name) + ".ti"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = summary(dir / "summary.csv");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_NEAR(std::stod(rows[0].at("topside_scale_height_km")) / c.h_km, 1.0, 1e-9);
    EXPECT_NEAR(std::stod(rows[0].at("bias_m")) / c.bias_m, 1.0, 1e-9);
    EXPECT_NEAR(std::stod(rows[0].at("delay_noise_m")) / c.noise_m, 1.0, 1e-12);
    EXPECT_EQ(rows[0].at("h_evaluations"), "25");
    const std::string log = read_text(dir / "joint_retrieval.log");
    const std::size_t at = log.find("smoothing weight ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream in(log.substr(at + 17));
    double lambda = 0;
    std::string word;
    int smoothing_rows = 0;
    in >> lambda >> word >> smoothing_rows;
    EXPECT_NEAR(lambda / c.lambda, 1.0, 1e-9);
    EXPECT_EQ(smoothing_rows, 74);  // the unknowns from 150 km up, less the base
    const std::vector<Level> profile = read_profile(dir / "neprof_iter9.test");
    for (const auto& [z, ne] : c.levels) {
      SCOPED_TRACE(z);
      const auto l = std::find_if(profile.begin(), profile.end(), [&](const Level& v) {
        return std::abs(v.alt - z) < 1e-5;
      });
      ASSERT_NE(l, profile.end());
      EXPECT_NEAR(l->ne / ne, 1.0, 1e-6);
    }
  }
}

/// FNV-1a (64 bit) of the altitude and density fields of a profile file (F12.6,1X,E16.8), each
/// line ended by a newline.
std::uint64_t density_hash(const fs::path& profile) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&](char c) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  };
  for (const std::string& l : split_lines(read_text(profile))) {
    for (const char c : l.substr(0, 29)) add(c);
    add('\n');
  }
  return h;
}

// The densities of a day, a night and a low-LEO event, bit for bit as they were before the
// standard deviations took their topside and tail parts: those parts must not move them.
TEST(joint_method, DensitiesAsBeforeTheNewStandardDeviations) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"day", 0xef1f525d6ebc142dULL},
      {"night", 0xaf0d047bb244f5b0ULL},
      {"low_leo", 0xe0a0f0cf45200af6ULL},
  };
  for (const auto& [name, hash] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "event";
    const RunResult r = joint_event(kSource / "tests/joint" / (std::string(name) + ".ti"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(density_hash(dir / "neprof_iter9.test"), hash);
  }
}

/// The number that follows `key` on the first line of `log` that holds `line`.
double log_value(const std::string& log, const std::string& line, const std::string& key) {
  for (const std::string& l : split_lines(log)) {
    if (l.find(line) == std::string::npos) continue;
    const std::size_t at = l.find(key);
    if (at == std::string::npos) break;
    return std::stod(l.substr(at + key.size()));
  }
  ADD_FAILURE() << "no \"" << key << "\" on a line with \"" << line << "\"";
  return 0;
}

/// Expects `value` to read as `printed` does: within half a unit of its last digit, plus 2e-4
/// of it for the rounding of the reference's own calculation.
void expect_as_printed(double value, const std::string& printed, const char* what) {
  const std::size_t e = printed.find('e');
  const std::string mantissa = printed.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const int decimals =
      point == std::string::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  const int exponent = e == std::string::npos ? 0 : std::stoi(printed.substr(e + 1));
  const double expected = std::stod(printed);
  const double tolerance = 0.5 * std::pow(10.0, exponent - decimals) + 2e-4 * std::fabs(expected);
  EXPECT_NEAR(value, expected, tolerance) << what;
}

// The standard deviations of three events against an independent calculation of the same
// rules: the noise scale, the bias, the spread of ln H, the RMS over the retrieved levels of
// each part of sigma, the peak's sigmas and the sigma of the model level nearest 500 km.
TEST(joint_method, StandardDeviationsMatchAReferenceCalculation) {
  struct Case {
    const char* ti;
    // H km, sigma_y mm, lambda, s mm, sigma_b m, SD of ln H, the RMS of the noise, bias,
    // topside and tail parts (1e9 m^-3), peak level km, sigma_NmF2 (1e9 m^-3 and % of the
    // level's density),
    // sigma_hmF2 km, the level near 500 km and its sigma (1e9 m^-3).
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"examples/ti_typical.txt",
       {"144.699",
        "0.0110",
        "47.014",
        "15.2324",
        "0.04199",
        "0.00435",
        "4.885",
        "0.600",
        "0.471",
        "1.803",
        "299.488",
        "4.2767",
        "0.4270",
        "2.3690",
        "500.2",
        "8.9912"}},
      {"examples/ti_small.txt",
       {"142.368",
        "44.4854",
        "1.9103e+05",
        "240.7974",
        "0.00272",
        "0.15596",
        "20.339",
        "0.046",
        "19.188",
        "2.315",
        "289.475",
        "27.9809",
        "2.8155",
        "4.9019",
        "499.7",
        "36.4924"}},
      {"tests/joint/night_700.ti",
       {"143.225",
        "1.9000",
        "27007",
        "10.9556",
        "0.03883",
        "0.00766",
        "1.148",
        "0.583",
        "0.324",
        "0.757",
        "329.117",
        "1.1959",
        "0.3977",
        "1.4453",
        "499.8",
        "3.5862"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ti);
    TempDir tmp;
    const fs::path dir = tmp.path() / "event";
    const RunResult r = joint_event(kSource / c.ti, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_text(dir / "joint_retrieval.log");
    const std::string parts = "of the sigma parts";
    const std::string peak = "peak level";
    const double sigma_nmf2 = log_value(log, peak, "NmF2 sigma (m-3) ");
    const std::vector<Level> profile = read_profile(dir / "neprof_iter9.test");
    const auto peak_level = std::find_if(profile.begin(), profile.end(), [&](const Level& l) {
      return std::abs(l.alt - log_value(log, peak, "peak level (km) ")) < 1e-6;
    });
    ASSERT_NE(peak_level, profile.end());
    EXPECT_NEAR(peak_level->sigma / sigma_nmf2, 1.0, 5e-4);  // the profile's 4 digits
    const Level near500 =
        *std::min_element(profile.begin(), profile.end(), [](const Level& a, const Level& b) {
          return std::abs(a.alt - 500) < std::abs(b.alt - 500);
        });
    const double got[] = {log_value(log, "scale height at the base", "(km) "),
                          1e3 * log_value(log, "noise estimate", "(m) "),
                          log_value(log, "smoothing weight", "weight "),
                          1e3 * log_value(log, "noise scale", "(m) "),
                          log_value(log, "bias (m) ", " sigma "),
                          log_value(log, "standard deviation of ln H", "ln H "),
                          1e-9 * log_value(log, parts, ": noise "),
                          1e-9 * log_value(log, parts, " bias "),
                          1e-9 * log_value(log, parts, " topside "),
                          1e-9 * log_value(log, parts, " tail "),
                          log_value(log, peak, "peak level (km) "),
                          1e-9 * sigma_nmf2,
                          100 * sigma_nmf2 / peak_level->ne,
                          log_value(log, peak, "hmF2 sigma (km) "),
                          near500.alt,
                          1e-9 * near500.sigma};
    ASSERT_EQ(std::size(got), c.values.size());
    for (std::size_t k = 0; k < c.values.size(); ++k)
      expect_as_printed(got[k], c.values[k], std::to_string(k).c_str());
  }
}

TEST(joint_method, Stops) {
  // Rays down to about 455 km only: the fine grid has 2 unknowns below the base altitude.
  // A ray whose GPS end is put at its LEO end (record 400, below 500 km): no line, no
  // tangent radius.
  std::string high, same_place;
  int record = 0;
  for (const std::string& l : split_lines(read_text(kSource / "tests/joint/day.ti"))) {
    std::istringstream in(l);
    std::vector<std::string> f(13);
    for (std::string& v : f) in >> v;
    const double ele = std::stod(f[5]);
    if (ele < -5 && ele > -17.9) high += l + "\n";
    if (++record == 400) {
      for (int i = 0; i < 3; ++i)
        f[static_cast<std::size_t>(9 + i)] = f[static_cast<std::size_t>(6 + i)];
      for (const std::string& v : f) same_place += v + " ";
      same_place += "\n";
    } else {
      same_place += l + "\n";
    }
  }
  struct Case {
    const char* name;
    std::string content;
    const char* stop;
  };
  const Case cases[] = {
      {"no usable record",
       "26 100 12.0 L001 7 10 7170 10 30 26560 1 -44 4\n",
       "STOP ERROR: n .lt. 2 observations"},
      {"two rays with the same tangent radius",
       read_text(kSource / "tests/golden/inversion_stop.ti"),
       "STOP ERROR: dp .lt. tolp"},
      {"too few unknowns", high, "STOP ERROR: joint: fewer than 3 unknowns in the fine grid"},
      {"a ray without a tangent radius",
       same_place,
       "STOP ERROR: joint: tangent radius not finite for nobs = 321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path ti = tmp.path() / "in.ti";
    write_text(ti, c.content);
    const fs::path dir = tmp.path() / "event";
    const RunResult r = joint_event(ti, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.stop) + "\n");
    EXPECT_FALSE(fs::exists(dir / "neprof_iter9.test"));
    const auto rows = summary(dir / "summary.csv");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].at("method"), "joint");
    EXPECT_EQ(rows[0].at("exit_status"), "1");
    EXPECT_EQ(rows[0].at("message"), c.stop);
    EXPECT_EQ(rows[0].at("nmf2"), "");
    EXPECT_TRUE(fs::exists(dir / "joint_retrieval.log"));
  }
}

TEST(joint_method, BatchPassesTheMethodOn) {
  TempDir tmp;
  const fs::path out = tmp.path() / "batch";
  const std::string batch = (kEvent.parent_path() / "roedp-batch").string();
  const RunResult r = run_process(batch,
                                  {batch,
                                   "--method",
                                   "joint",
                                   "--jobs",
                                   "2",
                                   "--output",
                                   out.string(),
                                   (kSource / "tests/joint/day.ti").string(),
                                   (kSource / "tests/joint/night.ti").string()},
                                  tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = summary(out / "summary.csv");
  ASSERT_EQ(rows.size(), 2U);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("method"), "joint");
    EXPECT_EQ(row.at("h_evaluations"), "25");
  }
  EXPECT_TRUE(fs::exists(out / "events/day.ti/joint_retrieval.log"));
  const RunResult bad =
      run_process(batch, {batch, "--method", "fast", "--output", out.string(), "x.ti"}, tmp.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--method: expected classic or joint"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace roedp
