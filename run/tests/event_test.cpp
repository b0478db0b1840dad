/*
 * Runs event_main in-process with argument lists and checks its exit status, its output streams
 * and the files it leaves. Most calls go through event(), which adds the program name and captures
 * both streams; summary_row() then reads the CSV row and the global_ functions read netCDF
 * attributes back. A complete run is compared with run_main on the same input, and failures are
 * provoked before, during and after the retrieval. Tests that write files do so in temporary
 * directories of their own.
 */
#include "run/event.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"
#include "run/run_main.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::split_lines;
using testing::TempDir;
using testing::TestIo;
using testing::write_text;

// Without ROEDP_SOURCE_DIR the path is relative to the working directory, so the tests then find
// their data only when started where examples lies.
fs::path example(const char* name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "examples" / name;
}

struct EventRun {
  int status = -1;
  std::string out, err;
};

// The list is taken by value because the program name is put in front of it; callers pass only
// what follows the command.
EventRun event(std::vector<std::string> args) {
  args.insert(args.begin(), "roedp-event");
  std::ostringstream out, err;
  EventRun r;
  r.status = event_main(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

/// Fields of one CSV line; quoted fields may hold commas and doubled quotes.
std::vector<std::string> csv_fields(const std::string& line) {
  // Starting with one empty field makes each comma open the next one, so a,,b gives three fields
  // and a trailing comma gives an empty last one.
  std::vector<std::string> f(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // This test must come before the plain quote test: within quotes a doubled quote stands for
    // one character, and the second is skipped. "a ""b"", c" thus gives the single field a "b", c,
    // where toggling on each quote would lose the inner quotes.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      f.back().push_back('"');
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      f.emplace_back();
    } else {
      f.back().push_back(c);
    }
  }
  return f;
}

/// The summary's header check and its one row.
std::vector<std::string> summary_row(const fs::path& p) {
  const std::vector<std::string> lines = split_lines(read_text(p));
  EXPECT_EQ(lines.size(), 2u);
  if (lines.size() != 2) return {};
  EXPECT_EQ(lines[0], summary_header);
  std::vector<std::string> row = csv_fields(lines[1]);
  EXPECT_EQ(row.size(), 15u);
  // The check above records a wrong width but does not stop the test; padding to 15 keeps the
  // callers' indexes 0 to 14 valid.
  row.resize(15);
  return row;
}

// nc_get_att_double converts from the stored numeric type, so one helper reads flags such as
// retrieval_complete as well as densities and altitudes.
double global_real(const fs::path& p, const char* att) {
  int id = -1;
  double v = -1;
  EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  EXPECT_EQ(nc_get_att_double(id, NC_GLOBAL, att, &v), NC_NOERR) << att;
  nc_close(id);
  return v;
}

std::string global_text(const fs::path& p, const char* att) {
  int id = -1;
  std::size_t n = 0;
  EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR);
  EXPECT_EQ(nc_inq_attlen(id, NC_GLOBAL, att, &n), NC_NOERR) << att;
  // A netCDF text attribute carries its length and need not end in a null character, so the string
  // is sized from the length asked for above.
  std::string s(n, '\0');
  if (n > 0) {
    EXPECT_EQ(nc_get_att_text(id, NC_GLOBAL, att, s.data()), NC_NOERR) << att;
  }
  nc_close(id);
  return s;
}

TEST(event_main, CompleteRunWritesProductSummaryAndTheProfileOfRoedp) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "event";  // created by the run
  const std::string ti = example("ti_small.txt").string();
  const EventRun r = event({"--output-dir", dir.string(), ti});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The side file appears only on request; the next test asks for it with --side-file and expects
  // it.
  EXPECT_FALSE(fs::exists(dir / "ti4vtecs.tmp"));

  // The same retrieval as roedp: identical profile file and standard output.
  TestIo plain;
  // run_main takes exactly two arguments, the invocation name and the ti file, and returns 2 for
  // any other count.
  const std::vector<std::string> args = {"roedp", ti};
  ASSERT_EQ(run_main(args, plain.io), 0);
  EXPECT_EQ(read_text(dir / "neprof_iter9.test"), plain.file("neprof_iter9.test"));
  EXPECT_EQ(r.out, plain.out.str());

  const std::vector<std::string> row = summary_row(dir / "summary.csv");
  EXPECT_EQ(row[0], ti);
  EXPECT_EQ(row[1], "0");
  // Exact equality of doubles: the CSV text must hold enough digits to parse back to the very
  // value stored in the product.
  EXPECT_EQ(std::stod(row[2]), global_real(dir / "profile.nc", "NmF2"));
  EXPECT_EQ(std::stod(row[3]), global_real(dir / "profile.nc", "hmF2"));
  EXPECT_EQ(row[8], "0");  // fit_outliers_last
  EXPECT_FALSE(row[9].empty());
  EXPECT_FALSE(row[10].empty());
  // A complete run uses the message column only for a warning, so an empty one shows that no
  // iteration fell back in the topside model.
  EXPECT_EQ(row[11], "");
  // One ray per 25 km: the retrieved levels zigzag a little.
  EXPECT_EQ(row[12], "suspect");
  // The single reason also pins other indicators: judge() would make zigzag a bad verdict if the
  // index passed the higher limit, or if the topside scale height were out of range.
  EXPECT_EQ(row[13], "zigzag");
  EXPECT_EQ(row[14], "");  // dropped_epochs: none for a ti file
  EXPECT_EQ(global_text(dir / "profile.nc", "quality"), "suspect");
  EXPECT_EQ(global_text(dir / "profile.nc", "quality_reasons"), "zigzag");
  EXPECT_EQ(global_real(dir / "profile.nc", "retrieval_complete"), 1);
}

TEST(event_main, SideFileAndExplicitPaths) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "out";
  const fs::path product = tmp.path() / "elsewhere.nc";
  const fs::path summary = tmp.path() / "rows.csv";
  // The arguments mix both spellings of an option's value, after an equals sign and as the next
  // argument, so both are covered in one run.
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
  // An explicit path replaces the default one in the output directory; the file must not be
  // written twice.
  EXPECT_FALSE(fs::exists(dir / "profile.nc"));
  EXPECT_EQ(summary_row(summary)[1], "0");
  EXPECT_FALSE(fs::exists(dir / "summary.csv"));
}

TEST(event_main, FailuresStillWriteSummaryAndFailedProduct) {
  struct Case {
    const char* name;
    const char* ti;                      // file name in the temporary directory
    std::optional<std::string> content;  // absent: no such file
    std::string message_start;           // of the summary's message, also on standard error
  };
  // The first case fails before there is any data to process; the second opens an existing but
  // empty file and fails in a later stage.
  const Case cases[] = {
      {"cannot be opened; the comma and quotes of the name survive the CSV",
       "no, such \"file\".ti",
       std::nullopt,
       "cannot open ti file "},
      {"a stage stops: the message is its stop line", "empty.ti", "", "STOP "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string ti = (tmp.path() / c.ti).string();
    // An absent content leaves the file missing, while an empty string creates an empty file; the
    // two cases depend on this difference.
    if (c.content) write_text(ti, *c.content);
    const EventRun r = event({"--output-dir", tmp.path().string(), ti});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[0], ti);
    EXPECT_EQ(row[1], "1");
    // Columns 2 to 10 hold retrieved values, so a failed run leaves them empty instead of writing
    // zeros that could be read as results.
    for (std::size_t i = 2; i <= 10; ++i) EXPECT_EQ(row[i], "") << i;
    EXPECT_TRUE(row[11].starts_with(c.message_start)) << row[11];
    EXPECT_EQ(row[12], "");  // no verdict on a failed run
    EXPECT_EQ(row[13], "");
    EXPECT_EQ(row[14], "");
    // The summary and standard error must give the same reason, word for word.
    EXPECT_NE(r.err.find(row[11]), std::string::npos) << r.err;
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "retrieval_complete"), 0);
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "NmF2"), -999.0);
    EXPECT_FALSE(fs::exists(tmp.path() / "neprof_iter9.test"));
  }
}

/// A stream buffer that refuses every character: a standard output that cannot be written.
class RefusingBuffer : public std::streambuf {
 protected:
  // The buffer sets up no put area, so each character written arrives here; the end-of-file value
  // makes the stream set its bad state, which the writer can then detect.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// The retrieval completes, then what follows it fails: the run fails with the reason in the
// summary, nothing passes for a complete product.
TEST(event_main, FailuresAfterACompleteRetrieval) {
  const std::string ti = example("ti_small.txt").string();
  {
    SCOPED_TRACE("the product cannot be written");
    TempDir tmp;
    // The directory missing is not created by the run, unlike the output directory, so the product
    // cannot be opened there.
    const fs::path product = tmp.path() / "missing" / "profile.nc";
    const EventRun r =
        event({"--output-dir", tmp.path().string(), "--product", product.string(), ti});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[1], "1");
    // The retrieval had values to report, but a run that fails later must not show them in its
    // row.
    for (std::size_t i = 2; i <= 10; ++i) EXPECT_EQ(row[i], "") << i;
    EXPECT_TRUE(row[11].starts_with("ERROR: cannot write file " + product.string())) << row[11];
    EXPECT_NE(r.err.find(row[11]), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(product));
    EXPECT_TRUE(fs::exists(tmp.path() / "neprof_iter9.test"));  // the retrieval itself is done
  }
  {
    SCOPED_TRACE("standard output cannot be flushed");
    TempDir tmp;
    // A stale product of an earlier run must not survive.
    ASSERT_EQ(event({"--output-dir", tmp.path().string(), ti}).status, 0);
    RefusingBuffer refusing;
    std::ostream out(&refusing);
    std::ostringstream err;
    // event() captures output in string streams, which accept everything, so this case calls
    // event_main itself with the refusing stream.
    const std::vector<std::string> args = {"roedp-event", "--output-dir", tmp.path().string(), ti};
    EXPECT_EQ(event_main(args, out, err), 1);
    const std::vector<std::string> row = summary_row(tmp.path() / "summary.csv");
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[11], "ERROR: cannot write standard output");
    EXPECT_NE(err.str().find("ERROR: cannot write standard output"), std::string::npos);
    // The earlier run left a complete product at this path; reading 0 now shows that it was
    // replaced by a failed one.
    EXPECT_EQ(global_real(tmp.path() / "profile.nc", "retrieval_complete"), 0);
  }
}

TEST(event_main, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_has;  // "" when err must be empty
  };
  // Status 2 marks a command line that cannot be used. In the help case the unknown option after
  // --help is not reported, so help wins once it has been read.
  const Case cases[] = {
      {{"--bogus", "x.ti"}, 2, "unknown option '--bogus'"},
      {{}, 2, "missing ti file"},
      {{"a.ti", "b.ti"}, 2, "more than one ti file"},
      {{"x.ti", "--product"}, 2, "option '--product' needs a value"},
      {{"--output-dir=", "x.ti"}, 2, "needs a non-empty value"},
      {{"--side-file=yes", "x.ti"}, 2, "takes no value"},
      {{"--threads", "two", "x.ti"}, 2, "'--threads' needs a whole number"},
      {{"--threads=-1", "x.ti"}, 2, "'--threads' needs a whole number"},
      {{"--help", "--bogus"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const EventRun r = event(c.args);
    EXPECT_EQ(r.status, c.status);
    // A usage error writes only to standard error, with the usage text after the reason; help and
    // version write only to standard output.
    if (c.status == 2) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Usage: roedp-event [options] TI"), std::string::npos);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(r.out.empty());
    }
  }
  EXPECT_TRUE(event({"-h"}).out.starts_with("Usage: roedp-event [options] TI\n"));
}

}  // namespace
}  // namespace roedp
