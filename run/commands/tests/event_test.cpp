/*
 * Runs roedp-event in process through event_main and checks what a user is left with: exit status,
 * both streams, the summary row, the NetCDF product and the profile file. Most tests follow one
 * path: event() runs the command line into a fresh temporary directory, summary_row() parses the
 * CSV, and the global_* helpers read the product's attributes so that the two can be compared.
 * Failing runs are held to the same outputs, with empty fields and a product marked incomplete.
 * The samples come from the examples directory of the source tree.
 */
#include "run/commands/event.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/csv.hpp"
#include "common/testing/test_support.hpp"
#include "run/commands/run_main.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::split_lines;
using testing::TempDir;
using testing::TestIo;
using testing::write_text;

// Without ROEDP_SOURCE_DIR the path is relative to the current directory, so the tests then have
// to be started from the source root.
fs::path example(const char* name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "examples" / name;
}

struct EventRun {
  int status = -1;
  std::string out, err;
};

// Puts the program name in front, as event_main expects it at args[0], and captures both streams;
// the callers pass just the options and the ti file.
EventRun event(std::vector<std::string> args) {
  args.insert(args.begin(), "roedp-event");
  std::ostringstream out, err;
  EventRun r;
  r.status = event_main(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Columns of the summary row.
enum Col : std::size_t {
  // Zero-based positions in the row. The first columns are used by plain number in the tests: 0 is
  // the ti file, 1 the status, 2 NmF2 and 3 hmF2.
  c_fit_outliers = 8,
  c_convergence = 9,
  c_residual = 10,
  c_message = 11,
  c_quality = 12,
  c_quality_reasons = 13,
  c_dropped_epochs = 14,
  c_method = 15,
  c_scale_height = 16,
  c_bias = 17,
  c_noise = 18,
  c_evaluations = 19,
  c_latitude = 20,
  c_longitude = 21,
  c_local_time = 22,
  c_nme = 23,
  c_hme = 24,
  c_vtec = 25,
  c_vtec_topside_model = 26,
  c_es_altitude = 27,
  c_es_excess_density = 28,
  c_nmf2_sigma = 29,
  c_hmf2_sigma = 30,
  // The width of the whole row, not one past the last name above: columns 31 to 40 have no name
  // here, but the failure test still checks that they are empty.
  n_columns = 41
};

/// The summary's header check and its one row.
std::vector<std::string> summary_row(const fs::path& p) {
  const std::vector<std::string> lines = split_lines(read_text(p));
  EXPECT_EQ(lines.size(), 2u);
  // An ASSERT cannot be used in a function that returns a value, so the EXPECT above records the
  // failure and this return keeps lines[0] and lines[1] from being read when they may not exist.
  if (lines.size() != 2) return {};
  EXPECT_EQ(lines[0], summary_header());
  // Parsed as a full record with its line end, so quoted commas and quotes are undone; at(0)
  // throws instead of reading past the end when no record comes back.
  std::vector<std::string> row = parse_csv(lines[1] + "\n").at(0);
  EXPECT_EQ(row.size(), n_columns);
  // A row of the wrong width has been reported by now; resizing keeps the column indexes of the
  // callers in range.
  row.resize(n_columns);
  return row;
}

// For attributes that may rightly be absent: a missing one gives false, whereas global_real and
// global_text fail the test on it.
bool has_global(const fs::path& p, const char* att) {
  int id = -1;
  EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  const bool has = nc_inq_attid(id, NC_GLOBAL, att, nullptr) == NC_NOERR;
  nc_close(id);
  return has;
}

// The NetCDF library converts numeric attributes of other types to double here. When the attribute
// is missing the EXPECT reports its name and -1 is returned, so the caller's comparison usually
// fails too.
double global_real(const fs::path& p, const char* att) {
  int id = -1;
  double v = -1;
  EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  EXPECT_EQ(nc_get_att_double(id, NC_GLOBAL, att, &v), NC_NOERR) << att;
  nc_close(id);
  return v;
}

// The length is asked for first, because a NetCDF text attribute is stored with a length and need
// not end in a null character; an empty attribute gives an empty string without a read.
std::string global_text(const fs::path& p, const char* att) {
  int id = -1;
  std::size_t n = 0;
  EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  EXPECT_EQ(nc_inq_attlen(id, NC_GLOBAL, att, &n), NC_NOERR) << att;
  std::string s(n, '\0');
  if (n > 0) {
    EXPECT_EQ(nc_get_att_text(id, NC_GLOBAL, att, s.data()), NC_NOERR) << att;
  }
  nc_close(id);
  return s;
}

// The same sample goes through event_main and through run_main, and the profile file and standard
// output must match exactly. The summary row is then compared column by column with the product.
TEST(event_main, CompleteRunWritesProductSummaryAndTheProfileOfRoedp) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "event";  // created by the run
  const std::string ti = example("ti_small.txt").string();
  const EventRun r = event({"--output-dir", dir.string(), ti});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir / "ti4vtecs.tmp"));

  // The same retrieval as roedp: identical profile file and standard output.
  TestIo plain;
  const std::vector<std::string> args = {"roedp", ti};
  ASSERT_EQ(run_main(args, plain.io), 0);
  EXPECT_EQ(read_text(dir / "neprof_iter9.test"), plain.file("neprof_iter9.test"));
  EXPECT_EQ(r.out, plain.out.str());

  const std::vector<std::string> row = summary_row(dir / "summary.csv");
  EXPECT_EQ(row[0], ti);
  EXPECT_EQ(row[1], "0");
  // Compared exactly, not within a tolerance: the decimal text of the row has to parse to the very
  // double the product holds, so rounding one of them alone could break this.
  EXPECT_EQ(std::stod(row[2]), global_real(dir / "profile.nc", "NmF2"));
  EXPECT_EQ(std::stod(row[3]), global_real(dir / "profile.nc", "hmF2"));
  EXPECT_EQ(row[c_fit_outliers], "0");
  EXPECT_FALSE(row[c_convergence].empty());
  EXPECT_FALSE(row[c_residual].empty());
  EXPECT_EQ(row[c_message], "");
  // One ray per 25 km: the retrieved levels zigzag a little.
  EXPECT_EQ(row[c_quality], "suspect");
  EXPECT_EQ(row[c_quality_reasons], "zigzag");
  EXPECT_EQ(row[c_dropped_epochs], "");  // none for a ti file
  EXPECT_EQ(global_text(dir / "profile.nc", "quality"), "suspect");
  EXPECT_EQ(global_text(dir / "profile.nc", "quality_reasons"), "zigzag");
  EXPECT_EQ(row[c_method], "classic");
  // The scale height where the topside model starts and the noise apply to both methods;
  // the bias and the evaluations of the joint method do not.
  EXPECT_EQ(std::stod(row[c_scale_height]),
            global_real(dir / "profile.nc", "topside_scale_height_km"));
  EXPECT_EQ(std::stod(row[c_noise]), global_real(dir / "profile.nc", "delay_noise_m"));
  EXPECT_EQ(row[c_bias], "");
  EXPECT_EQ(row[c_evaluations], "");
  // The place, local time, E peak and TEC as the product has them; no sporadic E.
  for (const auto& [column, name] : {std::pair{c_local_time, "local_time"},
                                     {c_nme, "NmE"},
                                     {c_hme, "hmE"},
                                     {c_vtec, "vtec"},
                                     {c_vtec_topside_model, "vtec_topside_model"}}) {
    SCOPED_TRACE(name);
    // An ASSERT, because std::stod throws on an empty string and would hide which column was
    // empty.
    ASSERT_NE(row[column], "");
    EXPECT_EQ(std::stod(row[column]), global_real(dir / "profile.nc", name));
  }
  EXPECT_GT(std::stod(row[c_latitude]), 30.0);  // geodetic, near the LEO's 30 degrees
  EXPECT_GT(std::stod(row[c_vtec]), std::stod(row[c_vtec_topside_model]));
  EXPECT_EQ(row[c_es_altitude], "");
  EXPECT_EQ(row[c_es_excess_density], "");
  EXPECT_EQ(row[c_nmf2_sigma], "");
  EXPECT_EQ(row[c_hmf2_sigma], "");
  EXPECT_EQ(global_real(dir / "profile.nc", "retrieval_complete"), 1);
  EXPECT_EQ(global_text(dir / "profile.nc", "method"), "classic");
}

// The joint method must fill the same row and product as the classic one, leave empty what belongs
// to the classic method, and come close to the known peak of its sample.
TEST(event_main, JointMethod) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "event";
  const std::string ti = example("ti_typical.txt").string();
  const EventRun r = event({"--method", "joint", "--output-dir", dir.string(), ti});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One result line; its own log, the profile in its usual layout, no side file, none of the
  // classic logs.
  const std::vector<std::string> out = split_lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with(" joint retrieval: NmF2 (m-3) ")) << out[0];
  EXPECT_TRUE(fs::exists(dir / "joint_retrieval.log"));
  for (const char* f : {"ti4vtecs.tmp", "ti2abel_iter_v3.log", "x_y_sigmay_2_linear_fit.log"})
    EXPECT_FALSE(fs::exists(dir / f)) << f;
  const std::vector<std::string> levels = split_lines(read_text(dir / "neprof_iter9.test"));
  ASSERT_FALSE(levels.empty());
  // 12 + 1 + 16 + 1 + 12 = 42, the line end not counted.
  EXPECT_EQ(levels[0].size(), 42u);  // F12.6,1X,E16.8,1X,E12.4

  const std::vector<std::string> row = summary_row(dir / "summary.csv");
  const fs::path nc = dir / "profile.nc";
  EXPECT_EQ(row[1], "0");
  EXPECT_EQ(row[c_method], "joint");
  EXPECT_EQ(std::stod(row[2]), global_real(nc, "NmF2"));
  EXPECT_EQ(std::stod(row[3]), global_real(nc, "hmF2"));
  // Flags of the classic topside iterations and fit do not apply: empty, and not in the product.
  EXPECT_EQ(row[c_fit_outliers], "");
  EXPECT_EQ(row[c_convergence], "");
  // Absence is the point here, so has_global is used: a placeholder value in the product would
  // fail this.
  EXPECT_FALSE(has_global(nc, "fit_outliers_last_iteration"));
  EXPECT_FALSE(has_global(nc, "convergence_max_relative_change"));
  EXPECT_EQ(std::stod(row[c_scale_height]), global_real(nc, "topside_scale_height_km"));
  EXPECT_EQ(std::stod(row[c_bias]), global_real(nc, "bias_m"));
  EXPECT_EQ(std::stod(row[c_noise]), global_real(nc, "delay_noise_m"));
  // Pins the count exactly, so a change to the steps of the joint solver shows up here even when
  // the profile stays within the tolerances below.
  EXPECT_EQ(row[c_evaluations], "25");
  EXPECT_EQ(std::stod(row[c_nmf2_sigma]), global_real(nc, "NmF2_sigma"));
  EXPECT_EQ(std::stod(row[c_hmf2_sigma]), global_real(nc, "hmF2_sigma"));
  EXPECT_EQ(global_text(nc, "method"), "joint");
  EXPECT_EQ(global_real(nc, "method_base_below_km"), 460.0);
  // The noise-free sample: the peak of its truth (1.0000416e12 at 299.998 km).
  EXPECT_NEAR(std::stod(row[2]) / 1.0000416068e12, 1.0, 0.01);
  // Accepts 298.997582 to 300.997582 km; the density above may be off by 1 percent of the truth.
  EXPECT_NEAR(std::stod(row[3]), 299.997582, 1.0);
}

// Mixes the two spellings of an option, "--product=value" and "--summary value". A named path
// takes the place of the default file in the output directory instead of adding a second copy,
// which is what the checks for missing profile.nc and summary.csv show.
TEST(event_main, SideFileAndExplicitPaths) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  const fs::path product = tmp.path() / "elsewhere.nc";
  const fs::path summary = tmp.path() / "rows.csv";
  const EventRun r = event({"--side-file",
                            "--threads=1",
                            "--product=" + product.string(),
                            "--summary",
                            summary.string(),
                            "--output-dir",
                            dir.string(),
                            example("ti_small.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "ti4vtecs.tmp"));
  EXPECT_TRUE(fs::exists(product));
  EXPECT_FALSE(fs::exists(dir / "profile.nc"));
  EXPECT_EQ(summary_row(summary)[1], "0");
  EXPECT_FALSE(fs::exists(dir / "summary.csv"));
}

// Each case fails at a different point before a profile exists. The run must return 1, put its
// reason both in the row and on standard error, and still write a product, marked incomplete.
TEST(event_main, FailuresStillWriteSummaryAndFailedProduct) {
  struct Case {
    const char* name;
    const char* ti;                      // file name in the temporary directory
    std::optional<std::string> content;  // absent: no such file
    std::string message_start;           // of the summary's message, also on standard error
  };
  // A '%' in an expected message stands for the path of the ti file. In the cut case the second
  // record holds just 26, 100 and 12.0, which gives the ":2:" and the "3 of 13 values".
  const Case cases[] = {
      {"cannot be opened; the comma and quotes of the name survive the CSV",
       "no, such \"file\".ti",
       std::nullopt,
       "cannot open ti file "},
      {"a stage stops: the message is its stop line",
       "above.ti",
       "26 100 12.0 L001 7 10 7170 10 30 26560 1 -44 4\n",
       "STOP "},
      {"an empty file says so", "empty.ti", "", "ERROR: %: file is empty"},
      {"a last record cut short says so",
       "cut.ti",
       "26 100 12.0 L001 7 -10 7170 10 30 26560 1 -44 4\n26 100 12.0",
       "ERROR: %:2: file is truncated: its last record ends after 3 of 13 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string ti = (tmp.path() / c.ti).string();
    // An absent content and an empty one are different cases: with nullopt no file is created and
    // the open fails, with "" the file is there and has nothing in it.
    if (c.content) write_text(ti, *c.content);
    const EventRun r = event({"--output-dir", tmp.path().string(), ti});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[0], ti);
    EXPECT_EQ(row[1], "1");
    // Starts after the path and the status, and runs through column 40, so a value that slips into
    // a column without a name is caught as well.
    for (std::size_t i = 2; i < n_columns; ++i) {
      if (i != c_method && i != c_message) {
        EXPECT_EQ(row[i], "") << i;  // no values, no verdict on a failed run
      }
    }
    EXPECT_EQ(row[c_method], "classic");
    std::string start = c.message_start;
    // The path is known only once the temporary directory exists, so it is put in here; a message
    // without '%' stays as it is.
    if (const std::size_t at = start.find('%'); at != std::string::npos) start.replace(at, 1, ti);
    // Just the start is compared, since what follows, such as the system's reason for a failed
    // open, is not fixed by the table.
    EXPECT_TRUE(row[c_message].starts_with(start)) << row[c_message];
    EXPECT_NE(r.err.find(row[c_message]), std::string::npos) << r.err;
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "retrieval_complete"), 0);
    // The product marks the missing peak density with -999, where the summary leaves its field
    // empty.
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "NmF2"), -999.0);
    EXPECT_FALSE(fs::exists(tmp.path() / "neprof_iter9.test"));
  }
}

/// A stream buffer that refuses every character: a standard output that cannot be written.
class RefusingBuffer : public std::streambuf {
 protected:
  // The buffer never sets up a put area, so each character written reaches overflow, and its eof
  // puts the stream into an error state.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// The retrieval completes, then what follows it fails: the run fails with the reason in the
// summary, nothing passes for a complete product.
TEST(event_main, FailuresAfterACompleteRetrieval) {
  const std::string ti = example("ti_small.txt").string();
  {
    SCOPED_TRACE("the product cannot be written");
    TempDir tmp;
    // The directory "missing" is never created: the run makes its output directory but not the
    // parent of a product path, so the write fails after the retrieval has succeeded.
    const fs::path product = tmp.path() / "missing" / "profile.nc";
    const EventRun r =
        event({"--output-dir", tmp.path().string(), "--product", product.string(), ti});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[1], "1");
    // The retrieval did produce these values, but a failed run may not show them: columns 2 to 10
    // must be empty.
    for (std::size_t i = 2; i <= c_residual; ++i) EXPECT_EQ(row[i], "") << i;
    EXPECT_TRUE(row[c_message].starts_with("ERROR: cannot write file " + product.string()))
        << row[c_message];
    EXPECT_NE(r.err.find(row[c_message]), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(product));
    // No profile that a batch could take for a complete run's.
    EXPECT_FALSE(fs::exists(tmp.path() / "neprof_iter9.test"));
  }
  {
    SCOPED_TRACE("standard output cannot be flushed");
    TempDir tmp;
    // A stale product of an earlier run must not survive.
    ASSERT_EQ(event({"--output-dir", tmp.path().string(), ti}).status, 0);
    // Declared before the stream, which only points to the buffer and must not outlive it.
    RefusingBuffer refusing;
    std::ostream out(&refusing);
    std::ostringstream err;
    // Built by hand with the program name, because event() brings its own output stream and could
    // not take the refusing one.
    const std::vector<std::string> args = {"roedp-event", "--output-dir", tmp.path().string(), ti};
    EXPECT_EQ(event_main(args, out, err), 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[c_message], "ERROR: cannot write standard output");
    EXPECT_NE(err.str().find("ERROR: cannot write standard output"), std::string::npos);
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "retrieval_complete"), 0);
  }
}

// A wrong command line gives status 2, its reason and the usage on standard error, and nothing on
// standard output. The ti files named here are never created, so a run that got as far as opening
// one would end with 1 and fail the check.
TEST(event_main, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_has;  // "" when err must be empty
  };
  // Help given first wins over an unknown option after it, hence status 0 for "--help --bogus".
  // Both "two" and "-1" must be refused as thread counts.
  const Case cases[] = {
      {{"--bogus", "x.ti"}, 2, "unknown option '--bogus'"},
      {{}, 2, "missing ti file"},
      {{"a.ti", "b.ti"}, 2, "more than one ti file"},
      {{"x.ti", "--product"}, 2, "option '--product' needs a value"},
      {{"--output-dir=", "x.ti"}, 2, "needs a non-empty value"},
      {{"--side-file=yes", "x.ti"}, 2, "takes no value"},
      {{"--threads", "two", "x.ti"}, 2, "'--threads' needs a whole number"},
      {{"--threads=-1", "x.ti"}, 2, "'--threads' needs a whole number"},
      {{"--method", "fast", "x.ti"}, 2, "'--method' needs classic or joint"},
      {{"--method=joint", "--side-file", "x.ti"}, 2, "the joint method writes no side file"},
      {{"--help", "--bogus"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The empty command line has no first argument to name the case by, so it gets a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const EventRun r = event(c.args);
    EXPECT_EQ(r.status, c.status);
    // With status 0 the err_has field is not searched for: the else branch wants standard error
    // empty and some text on standard output.
    if (c.status == 2) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Usage: roedp-event [options] TI"), std::string::npos);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(r.out.empty());
    }
  }
  // Asked for, the usage goes to standard output and begins at its first character, with no error
  // line in front.
  EXPECT_TRUE(event({"-h"}).out.starts_with("Usage: roedp-event [options] TI\n"));
}

}  // namespace
}  // namespace roedp
