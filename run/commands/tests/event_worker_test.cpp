/*
 * Runs the event command in process through event_main, with its streams captured, and checks the
 * exit status, messages and files of a worker that takes its events from a list. The tests write
 * that list in a temporary directory, one line per event with its output directory, a tab and its
 * input file, and then look into the output directories. The expected status is 0 when the events
 * succeed, 1 when one has failed, 2 for a usage error and 75 for a record that cannot be written.
 */
#include "run/commands/event_worker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"
#include "run/commands/event.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Without ROEDP_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to start in the source root.
fs::path example(const char* name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "examples" / name;
}

struct WorkerRun {
  int status = -1;
  std::string out, err;
};

// Puts the program name in front, as event_main takes its arguments in the manner of argv; callers
// pass the options alone.
WorkerRun roedp_event(std::vector<std::string> args) {
  args.insert(args.begin(), "roedp-event");
  std::ostringstream out, err;
  WorkerRun r;
  r.status = event_main(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The names are not recursive and come sorted, so a comparison does not depend on the order in
// which the directory is read.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// stoi stops at the first character that is no digit, so a record "0\t9.999\tkept" gives 0; a
// record that does not begin with a number throws.
int recorded_status(const fs::path& dir) { return std::stoi(read_text(dir / "batch_job.txt")); }

// One worker over a good, a failing and the good event again: each event's files are those of
// a run of its own, nothing of one event reaches the next (its messages, its failure).
TEST(EventWorker, EachEventAsIfRunAlone) {
  TempDir t;
  const fs::path bad = t.path() / "bad.ti";
  write_text(bad, "1 2 3\n");
  const std::string good = example("ti_small.txt").string();
  const fs::path alone = t.path() / "alone";
  const WorkerRun single = roedp_event({"--output-dir", alone.string(), good});
  ASSERT_EQ(single.status, 0);
  ASSERT_FALSE(single.out.empty());

  const fs::path a = t.path() / "a", b = t.path() / "b", c = t.path() / "c";
  // The empty line between the second and third events is deliberate input: the worker has to pass
  // over it and still run c.
  write_text(t.path() / "list",
             a.string() + "\t" + good + "\n" + b.string() + "\t" + bad.string() + "\n\n" +
                 c.string() + "\t" + good + "\n");
  const WorkerRun r = roedp_event({"--events-from", (t.path() / "list").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  // The failure of b shows in the worker's status but not on its error stream; the message is in
  // b's own stderr.txt.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(recorded_status(a), 0);
  EXPECT_EQ(recorded_status(b), 1);
  EXPECT_EQ(recorded_status(c), 0);
  for (const fs::path& d : {a, c}) {
    EXPECT_EQ(read_text(d / "stderr.txt"), "");
    for (const char* f :
         {"neprof_iter9.test", "ti2abel_iter_v3.log", "x_y_sigmay_2_linear_fit.log"})
      EXPECT_EQ(read_text(d / f), read_text(alone / f)) << d << " " << f;
    // The run's standard output went to its file, as a single run's would.
    EXPECT_EQ(read_text(d / "stdout.txt"), single.out);
  }
  EXPECT_NE(read_text(b / "stderr.txt").find("file is truncated"), std::string::npos);
  // A failed event has a summary too, with a field of 1 in it.
  EXPECT_NE(read_text(b / "summary.csv").find(",1,"), std::string::npos);

  // Run again: events with a record are not run again.
  write_text(a / "batch_job.txt", "0\t9.999\tkept\n");
  // With its record gone c counts as not run, and the product that reappears proves that it ran.
  // The altered record of a would be overwritten if a ran again.
  fs::remove(c / "batch_job.txt");
  fs::remove(c / "profile.nc");
  // The status is still 1 because the failure of b counts in this run as well.
  EXPECT_EQ(roedp_event({"--events-from", (t.path() / "list").string()}).status, 1);
  EXPECT_EQ(read_text(a / "batch_job.txt"), "0\t9.999\tkept\n");
  EXPECT_TRUE(fs::exists(c / "profile.nc"));
}

TEST(EventWorker, KeepProductsLeavesTheProductSummaryAndRecord) {
  TempDir t;
  const fs::path a = t.path() / "a";
  write_text(t.path() / "list", a.string() + "\t" + example("ti_small.txt").string() + "\n");
  ASSERT_EQ(roedp_event({"--events-from",
                         (t.path() / "list").string(),
                         "--keep",
                         "products",
                         "--method",
                         "joint"})
                .status,
            0);
  // The whole set is compared, so a log or other product left behind fails the test just as a
  // missing file does.
  EXPECT_EQ(files_in(a),
            (std::set<std::string>{
                ".day_part", "batch_job.txt", "profile.nc", "stderr.txt", "summary.csv"}));
  EXPECT_NE(read_text(a / "summary.csv").find(",joint,"), std::string::npos);
}

// The part the worker takes from a product as it writes it is the part read back from the
// file: of each method, a ti file and a mission file.
TEST(EventWorker, DayPartAsReadBackFromTheProduct) {
  TempDir t;
  const std::vector<std::string> inputs = {
      example("ti_small.txt").string(),
      example("podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc").string()};
  for (const char* method : {"classic", "joint"}) {
    std::string list;
    std::vector<fs::path> dirs;
    for (const std::string& in : inputs) {
      // The number is the size before the push, which gives classic0 and classic1, then joint0 and
      // joint1; no directory is shared between methods, so no earlier record can keep an event
      // from running.
      dirs.push_back(t.path() / (std::string(method) + std::to_string(dirs.size())));
      list += dirs.back().string() + "\t" + in + "\n";
    }
    write_text(t.path() / "list", list);
    ASSERT_EQ(
        roedp_event({"--events-from", (t.path() / "list").string(), "--method", method}).status, 0);
    for (const fs::path& d : dirs) {
      const DayPart back = read_day_part(d / "profile.nc");
      ASSERT_EQ(back.unusable, "") << d;
      // Keeps the comparison of bytes from passing on two parts that are both almost empty.
      EXPECT_GT(back.values.size(), 50U);
      EXPECT_EQ(read_text(d / ".day_part"), day_part_bytes(back)) << d;
    }
  }
}

// A record that cannot be written stops the worker (75) before the events after it.
TEST(EventWorker, UnwritableRecordStops) {
  TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b";
  // This creates a as well, so the event's output directory exists and the record is what fails.
  fs::create_directories(a / "batch_job.txt" / "x");  // a directory where the record goes
  write_text(t.path() / "list",
             a.string() + "\t" + example("ti_small.txt").string() + "\n" + b.string() + "\t" +
                 example("ti_small.txt").string() + "\n");
  const WorkerRun r = roedp_event({"--events-from", (t.path() / "list").string()});
  EXPECT_EQ(r.status, 75);
  EXPECT_NE(r.err.find("batch_job.txt"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(b));
}

TEST(EventWorker, UsageErrors) {
  TempDir t;
  write_text(t.path() / "list", "dir-without-input\n");
  const std::string list = (t.path() / "list").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The list itself is malformed, yet the cases with a wrong option expect the message about the
  // option: the arguments are checked before the list is read.
  const std::vector<Case> cases = {
      {{"--events-from", list}, 2, "list: line 1: expected an output directory, a tab"},
      {{"--events-from", list, "x.ti"}, 2, "no input file goes with --events-from"},
      {{"--events-from", list, "--output-dir", "d"}, 2, "'--output-dir' does not go with"},
      {{"--events-from", list, "--keep", "some"}, 2, "'--keep' needs all or products"},
      {{"--keep", "products", "x.ti"}, 2, "'--keep' goes with --events-from only"},
      {{"--events-from", (t.path() / "none").string()}, 2, "none: cannot open"},
  };
  for (const Case& c : cases) {
    const WorkerRun r = roedp_event(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace roedp
