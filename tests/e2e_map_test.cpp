// roedp-event --vtec-map as a process: what the product and the summary say of the map-aided
// retrieval, and a map that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// Set by the build as the full path of the binary. The batch test looks for roedp-batch in the
// same directory, so the two must be built side by side.
const fs::path kEvent = ROEDP_EVENT_BIN;
const fs::path kMaps = fs::path(ROEDP_SOURCE_DIR) / "tests" / "maps";

// The child starts in the parent of `dir`, because the tests only name `dir` and leave its
// creation to the program. The caller's options follow --output-dir, so the ti file comes last.
RunResult event(const std::vector<std::string>& options, const fs::path& dir) {
  std::vector<std::string> argv = {"roedp-event", "--output-dir", dir.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_process(kEvent.string(), argv, dir.parent_path());
}

// A quote toggles the quoted state and is itself dropped, so `a,"b,c"` gives the two fields `a`
// and `b,c`. Starting with one empty field makes a trailing comma yield an empty last field, which
// keeps columns aligned with the header.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> f(1);
  bool quoted = false;
  for (const char c : line) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      f.emplace_back();
    else
      f.back().push_back(c);
  }
  return f;
}

std::map<std::string, std::string> summary(const fs::path& p) {
  const std::vector<std::string> lines = split_lines(read_text(p));
  std::map<std::string, std::string> row;
  // Anything but a header and one data row gives an empty map; the callers' `at` then throws and
  // the test fails, rather than reading a wrong row.
  if (lines.size() != 2) return row;
  const std::vector<std::string> names = csv_fields(lines[0]), f = csv_fields(lines[1]);
  for (std::size_t c = 0; c < std::min(f.size(), names.size()); ++c) row[names[c]] = f[c];
  return row;
}

// With -h, ncdump prints dimensions, variables and attributes but no data values, so the checks on
// this text concern the product's structure and wording only.
std::string header(const fs::path& nc) {
  return run_process("/usr/bin/ncdump", {"ncdump", "-h", nc.string()}, nc.parent_path()).out;
}

TEST(MapAidedEvent, ProductAndSummarySayWhatWasDone) {
  TempDir tmp;
  const std::string map = (kMaps / "perfect1h.20i").string();
  struct Case {
    const char* method;
    const char* event;
    const char* separability;
    const char* reason;
  };
  // The cases cover a joint run that applies the map, a joint run that rejects it on the residual,
  // and a classic run that applies it. An empty reason stands for "applied" in the checks below.
  for (const Case& c :
       {Case{"joint", "night_mid_s.ti", "applied", ""},
        Case{"joint", "eia_tr_day.ti", "not_applied", "separability_rejected_residual"},
        Case{"classic", "dawn_mid.ti", "applied", ""}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.event);
    const fs::path dir = tmp.path() / (std::string(c.method) + "_" + c.event);
    const RunResult r =
        event({"--method", c.method, "--vtec-map", map, (kMaps / c.event).string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> row = summary(dir / "summary.csv");
    EXPECT_EQ(row.at("separability"), c.separability);
    EXPECT_EQ(row.at("separability_reason"), c.reason);
    EXPECT_EQ(row.at("vtec_map_files"), map);
    EXPECT_FALSE(row.at("vtec_reference_tecu").empty());
    // Both sides are booleans: the latitude must be empty exactly when a reason is given, so a
    // rejected map may not leave a profile location behind.
    EXPECT_EQ(row.at("profile_location_latitude").empty(), std::string(c.reason) != "");
    // The ratio must be filled in for both joint cases, the rejected one included, and empty for
    // classic.
    EXPECT_EQ(row.at("separability_residual_ratio").empty(), std::string(c.method) == "classic");
    const std::string h = header(dir / "profile.nc");
    EXPECT_NE(h.find("electron_density_at_tangent_point(altitude)"), std::string::npos);
    // The opening quote is part of the search text, so `"applied"` cannot match inside
    // `"not_applied"`.
    EXPECT_NE(h.find(":separability = \"" + std::string(c.separability) + "\""), std::string::npos);
    EXPECT_NE(h.find(":vtec_map_grid = \"87.5 -87.5 -2.5 -180 180 5\""), std::string::npos);
    EXPECT_NE(h.find("the sigma does not include the maps"), std::string::npos);
    // Checks both directions: the sentence must be present when the map was applied and absent
    // when it was rejected.
    EXPECT_EQ(h.find("map-aided: the vertical profile above") != std::string::npos,
              std::string(c.reason).empty());
  }
  // Without a map: the columns are empty and the product says nothing of maps.
  const fs::path dir = tmp.path() / "spherical";
  ASSERT_EQ(event({(kMaps / "dawn_mid.ti").string()}, dir).status, 0);
  // `at` throws on an unknown name, so this requires the column to exist even without a map, with
  // an empty value.
  EXPECT_EQ(summary(dir / "summary.csv").at("separability"), "");
  EXPECT_EQ(header(dir / "profile.nc").find(":separability = "), std::string::npos);
}

// A malformed map stops the run before the retrieval: the file, line and fault on standard
// error and in the summary, exit status 1, no profile.
TEST(MapAidedEvent, MalformedMapStopsTheRun) {
  TempDir tmp;
  std::string text = read_text(kMaps / "example_synthetic.21i");
  // Five characters replace five, so the later fixed-width columns stay in place and only the
  // first value is broken. If the sample no longer held this text, `find` would return npos and
  // `replace` would throw.
  text.replace(text.find("   40   40"), 5, "  4x0");
  const fs::path bad = tmp.path() / "bad.21i";
  write_text(bad, text);
  for (const char* method : {"classic", "joint"}) {
    const fs::path dir = tmp.path() / method;
    // The readable map comes first, so the run must also read the second --vtec-map and may not
    // carry on with the good one alone.
    const RunResult r = event({"--method",
                               method,
                               "--vtec-map",
                               (kMaps / "perfect1h.20i").string(),
                               "--vtec-map",
                               bad.string(),
                               (kMaps / "dawn_mid.ti").string()},
                              dir);
    EXPECT_EQ(r.status, 1);
    const std::string why =
        bad.string() + ": line 22: columns 1-5: TEC value '  4x0' is not an integer";
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    // The failed run must still write its summary, with the same text as on standard error.
    EXPECT_NE(summary(dir / "summary.csv").at("message").find(why), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "neprof_iter9.test"));
  }
}

// roedp-batch passes the maps on to every event.
TEST(MapAidedEvent, BatchPassesTheMapsOn) {
  TempDir tmp;
  const fs::path out = tmp.path() / "batch";
  const std::string batch = (kEvent.parent_path() / "roedp-batch").string();
  const std::string map = (kMaps / "perfect1h.20i").string();
  const RunResult r = run_process(batch,
                                  {batch,
                                   "--method",
                                   "joint",
                                   "--vtec-map",
                                   map,
                                   "--output",
                                   out.string(),
                                   (kMaps / "night_mid_s.ti").string()},
                                  tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> row;
  const std::vector<std::string> lines = split_lines(read_text(out / "summary.csv"));
  // One event was passed, so the batch summary must be a header and one row.
  ASSERT_EQ(lines.size(), 2U);
  const std::vector<std::string> names = csv_fields(lines[0]), f = csv_fields(lines[1]);
  for (std::size_t c = 0; c < std::min(f.size(), names.size()); ++c) row[names[c]] = f[c];
  EXPECT_EQ(row.at("separability"), "applied");
  EXPECT_EQ(row.at("vtec_map_files"), map);
  // The relative name resolves in the temporary directory, where no such file exists. The expected
  // status is 2, not the 1 that roedp-event returns for a malformed map. This run reuses `out`, so
  // it must come after the first summary has been read.
  const RunResult missing = run_process(
      batch,
      {batch, "--vtec-map", "none.20i", "--output", out.string(), (kMaps / "dawn_mid.ti").string()},
      tmp.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--vtec-map: cannot read map file 'none.20i'"), std::string::npos);
}

}  // namespace
}  // namespace roedp
