/*
 * Checks a batch's books against small files written into a temporary directory: event names,
 * repeated inputs, run order, records, the job log, and the tables made from them. The first tests
 * call one function each on literal input. The Summary fixture lays down one batch of mixed
 * outcomes; its tests alter a file or a setting, call write_books, then read back the tables and
 * the records it left. The last test covers how a failure's status and message become a class and
 * a shortened text.
 */
#include "batch/books.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/csv.hpp"
#include "common/testing/test_support.hpp"

namespace roedp::batch {
namespace {

namespace fs = std::filesystem;
using roedp::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a table that was not written shows up
// as a wrong count of rows.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Makes the parent directories, so a path such as events/ok/summary.csv works under an empty root.
// An existing file is replaced, and the temporary stream closes at the end of the statement, so
// the text can be read back at once.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Books, EventNames) {
  const std::vector<std::string> files = {"/d/a.ti",
                                          "/e/a.ti",
                                          "/d/b c.ti",
                                          "/d/.hidden",
                                          "/d/dir/",
                                          "/x/a.ti",
                                          "/d/é.ti",
                                          "/d/a.ti.2",
                                          "/d/$(rm).ti",
                                          "/d/t+k-1"};
  std::vector<std::string> names;
  for (const auto& e : name_events(files)) names.push_back(e.name);
  // Names come in list order. A trailing slash is dropped, a leading dot gets an underscore before
  // it, and each unsuitable character becomes one underscore: $( gives two, é one although it is
  // two bytes in UTF-8. Repeats are numbered from 2, so the third a.ti is a.ti.3. The file really
  // called a.ti.2 finds that name taken by /e/a.ti and becomes a.ti.2.2.
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.ti",
                                      "a.ti.2",
                                      "b_c.ti",
                                      "_.hidden",
                                      "dir",
                                      "a.ti.3",
                                      "_.ti",
                                      "a.ti.2.2",
                                      "__rm_.ti",
                                      "t+k-1"}));
}

// A file given twice, also under another path or through a link, runs once, and is said.
TEST(Books, FilesGivenAgainRunOnce) {
  TempDir t;
  const fs::path a = t.path() / "a.ti", b = t.path() / "b.ti", link = t.path() / "l.ti";
  put(a, "x\n");
  put(b, "x\n");
  fs::create_symlink(a, link);
  const std::string missing = (t.path() / "gone.ti").string();
  std::vector<std::string> repeated;
  const std::vector<std::string> kept = unique_files({a.string(),
                                                      b.string(),
                                                      a.string(),
                                                      (t.path() / "." / "a.ti").string(),
                                                      link.string(),
                                                      missing,
                                                      (t.path() / "x" / ".." / "gone.ti").string()},
                                                     repeated);
  // The first spelling given is the one kept. b.ti stays although its content equals that of a.ti:
  // the file counts, not its bytes. gone.ti does not exist, yet its second spelling through x/..
  // is still recognised as the same path.
  EXPECT_EQ(kept, (std::vector<std::string>{a.string(), b.string(), missing}));
  ASSERT_EQ(repeated.size(), 4u);
  // Two wordings: the same text given again, and another path to a file already listed, which
  // names both. The entries follow the order of the input, so index 2 is the link, after the plain
  // repeat and the one through the dot.
  EXPECT_EQ(repeated[0], a.string() + " is given more than once: it runs once");
  EXPECT_EQ(repeated[2], link.string() + " is " + a.string() + " given again: it runs once");
}

// A run takes the largest inputs first; equal sizes and missing files keep list order.
TEST(Books, LargestInputsRunFirst) {
  TempDir t;
  std::vector<Event> events;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, int>>{
           {"small", 10}, {"big", 300}, {"gone", -1}, {"mid", 100}, {"mid2", 100}}) {
    const fs::path f = t.path() / name;
    // A size of -1 stands for an input that does not exist, which must sort after the smallest
    // real file.
    if (bytes >= 0) put(f, std::string(static_cast<std::size_t>(bytes), 'x'));
    events.push_back({name, f.string()});
  }
  order_longest_first(events);
  std::vector<std::string> names;
  for (const Event& e : events) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "mid", "mid2", "small", "gone"}));
}

TEST(Books, Records) {
  struct Case {
    std::string line;
    // Empty when the line must be refused as a record.
    std::optional<int> status;
    std::string wall, host, note;
  };
  // Fields are status, wall time, version, host and note, split at tabs. Fields absent at the end
  // read as empty, but the status must be a number in full: 0x is refused, not read as 0.
  const std::vector<Case> cases = {
      {"0\t1.250\tv1\th1\t\n", 0, "1.250", "h1", ""},
      {"1\t\tv1\n", 1, "", "", ""},  // the record of an older batch: no wall time, no host
      {"143\t2.000\tv1\t\ttimed out (--timeout 2)\n", 143, "2.000", "", "timed out (--timeout 2)"},
      {"", std::nullopt, "", "", ""},
      {"x\t1\n", std::nullopt, "", "", ""},
      {"0x\t1\n", std::nullopt, "", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = parse_record(c.line);
    ASSERT_EQ(r.has_value(), c.status.has_value());
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->wall_s, c.wall);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->note, c.note);
    // Formatting a parsed record and parsing it again must give the same note.
    EXPECT_EQ(parse_record(format_record(*r))->note, c.note);
  }
  // A note cannot break the record's line.
  EXPECT_EQ(format_record({1, "1.0", "v", "h", "two\tparts\nof it"}),
            "1\t1.0\tv\th\ttwo parts of it\n");
}

TEST(Books, JobLog) {
  const std::string log =
      "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
      "2\th3\t1.0\t   5.123\t0\t0\t255\t0\tcmd\n"
      "1\t:\t1.0\t   0.500\t0\t0\t0\t0\tcmd\n"
      "2\th1\t9.0\t   1.000\t0\t0\t0\t0\tcmd\n"  // the retry of job 2 on another host
      "3\t:\t1.0\t   2.000\t0\t0\t-1\t15\tcmd\n"
      "4\t:\t1.0\tbad\n"
      "5\t:\t1.0\t   2.000\t0\t0\t0\t0\tcm";  // cut short
  const auto j = parse_joblog(log);
  // Three of the seven lines after the header add no entry: the first try of job 2, replaced by
  // its retry, the line with too few fields, and the last one, which has no newline. The result is
  // ordered by job number, though job 2 is logged before job 1.
  ASSERT_EQ(j.size(), 3U);
  EXPECT_EQ(j[0].seq, 1);
  // The later line of a job wins: h1 with exit 0, not h3 with 255.
  EXPECT_EQ(j[1].host, "h1");
  EXPECT_EQ(j[1].exitval, 0);
  EXPECT_EQ(j[2].exitval, -1);
  EXPECT_EQ(j[2].signal, 15);
  // The log pads its run times with blanks; the parsed text has none.
  EXPECT_EQ(j[2].runtime, "2.000");
}

// A batch directory of six events run in groups of two: what each job's end tells the books.
class Summary : public ::testing::Test {
 protected:
  // Must stay declared before root, which is initialised from it.
  TempDir dir;
  fs::path root = dir.path();
  const std::string header = "ti_file,exit_status,nmf2,message,quality\n";
  // With two events to a job, job 1 holds ok and crash, job 2 slow and after, job 3 lost and
  // lost2. The job log in SetUp relies on this order.
  std::vector<Event> events = {{"ok", "/in/ok"},
                               {"crash", "/in/crash"},
                               {"slow", "/in/slow"},
                               {"after", "/in/after"},
                               {"lost", "/in/lost"},
                               {"lost2", "/in/lost2"}};

  void SetUp() override {
    put(root / "events.tsv", format_event_list(events));
    put(root / "run.tsv", format_event_list(events));
    put(root / "events/ok/summary.csv", header + "/in/ok,0,1e11,,suspect\n");
    put(root / "events/ok/batch_job.txt", "0\t1.500\tv1\th1\t\n");
    // Killed by SIGSEGV: no summary row of its own, the last line of its stderr.
    put(root / "events/crash/stderr.txt", "first\nsegmentation fault here\n\n");
    // 139 is 128 + 11, the status form that run_job records for an event ended by a signal. Only
    // ok and crash have records; the ends of the other four must be worked out from the job log.
    put(root / "events/crash/batch_job.txt", "139\t0.100\tv1\th1\t\n");
    put(root / "joblog",
        "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
        "1\th1\t1.0\t2.0\t0\t0\t1\t0\tc\n"
        "2\t:\t1.0\t60.010\t0\t0\t-1\t15\tc\n"  // --timeout killed "slow"; "after" never started
        "3\th3\t1.0\t5.0\t0\t0\t255\t0\tc\n");  // h3 lost
  }

  // Splits each line of a table at its tabs. An empty field in the middle is kept, but one after
  // the last tab is lost, so a row can be shorter than its column count.
  std::vector<std::vector<std::string>> lines(const char* name) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(root / name));
    for (std::string l; std::getline(in, l);) {
      std::vector<std::string> f;
      std::istringstream fs_(l);
      for (std::string x; std::getline(fs_, x, '\t');) f.push_back(x);
      out.push_back(f);
    }
    return out;
  }
};

TEST_F(Summary, EachEndNamedAndTimeoutRecorded) {
  // The settings are the root, events per job, the timeout as text (empty for none), whether the
  // batch was stopped, the version for records written here, and the header to use when no event
  // has a summary.
  const Counts n = write_books({root, 2, "60", false, "v2", "ti_file,exit_status,message"});
  EXPECT_EQ(n.all, 6U);
  EXPECT_EQ(n.ok, 1U);
  EXPECT_EQ(n.failed, 2U);
  // after, lost and lost2; with one ok and two failed they make up the six.
  EXPECT_EQ(n.not_run, 3U);
  EXPECT_EQ(n.suspect, 1U);
  EXPECT_TRUE(n.have_quality);

  const auto failed = lines("failed.txt");
  ASSERT_EQ(failed.size(), 2U);
  // The message names the signal, although the event's stderr.txt holds text of its own.
  EXPECT_EQ(
      failed[0],
      (std::vector<std::string>{"crash", "139", "/in/crash", "killed by signal 11", "signal"}));
  // The first event of the killed job without a record is taken as the one that was running, so
  // slow gets the failure and after stays not run. Its status is 128 + 15 = 143.
  EXPECT_EQ(
      failed[1],
      (std::vector<std::string>{
          "slow", "143", "/in/slow", "timed out (--timeout 60), killed by signal 15", "timeout"}));
  // The timed-out event has its record now: only --resume-failed runs it again.
  EXPECT_EQ(read_record(root, "slow")->status, 143);
  // The version comes from the settings, as this record is written by write_books; ok keeps the v1
  // of its own record.
  EXPECT_EQ(read_record(root, "slow")->version, "v2");
  // Resume takes the events without a record: after, lost and lost2. Failed adds crash and slow,
  // which makes 5, and none takes all 6.
  EXPECT_EQ(select_to_run(root, events, Resume::resume).size(), 3U);
  EXPECT_EQ(select_to_run(root, events, Resume::failed).size(), 5U);
  EXPECT_EQ(select_to_run(root, events, Resume::none).size(), 6U);

  const auto not_run = lines("not_run.txt");
  ASSERT_EQ(not_run.size(), 3U);
  EXPECT_EQ(not_run[0][0], "after");
  EXPECT_EQ(not_run[0][1], "");
  EXPECT_EQ(not_run[0][3], "not run: its job timed out (--timeout 60)");
  for (int i : {1, 2}) {
    EXPECT_EQ(not_run[static_cast<std::size_t>(i)][3],
              "not run: host h3 lost (ssh exit 255: connection lost or refused)");
  }

  const auto rows = parse_csv(slurp(root / "summary.csv"));
  ASSERT_EQ(rows.size(), 7U);
  // The columns are those of the event's own summary, with the event name put in front and
  // version, wall time and host behind. nmf2 can only come from there, since the header in the
  // settings lacks it.
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"event",
                                      "ti_file",
                                      "exit_status",
                                      "nmf2",
                                      "message",
                                      "quality",
                                      "roedp_version",
                                      "wall_time_s",
                                      "host"}));
  EXPECT_EQ(
      rows[1],
      (std::vector<std::string>{"ok", "/in/ok", "0", "1e11", "", "suspect", "v1", "1.500", "h1"}));
  EXPECT_EQ(rows[2][4], "killed by signal 11");
  EXPECT_EQ(rows[5][8], "h3");  // the lost host, named in its column too
}

TEST_F(Summary, JobOfARemoteHostEndedWithoutRecords) {
  // srun as the transport: a step on a node that failed ends with its own status.
  put(root / "joblog",
      "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
      "3\th2\t1.0\t5.0\t0\t0\t1\t0\tc\n");
  write_books({root, 2, "", false, "v2", "ti_file,exit_status,message"});
  const auto not_run = lines("not_run.txt");
  // slow, after, lost and lost2: this log has no line for job 2, so slow is no timeout here and
  // has no record.
  ASSERT_EQ(not_run.size(), 4U);
  EXPECT_EQ(not_run[2][0], "lost");
  // Exit 1 is not the 255 of a failed ssh, so the loss of the host is not certain and the text
  // gives both possible causes.
  EXPECT_EQ(not_run[2][3],
            "not run: its job on h2 ended (exit 1) without a record of its run: "
            "host h2 lost, or the record not written");
  EXPECT_EQ(not_run[0][3], "not run");  // no line of its job: it never ended
}

TEST_F(Summary, StoppedBatchKilledJobsNotRun) {
  write_books({root, 2, "60", true, "v2", "ti_file,exit_status,message"});
  // The job log still shows job 2 killed by signal 15 and a timeout is set, but in a stopped batch
  // that is not counted as a timeout. Without a record, slow is taken up again by a plain resume.
  EXPECT_FALSE(read_record(root, "slow"));
  const auto not_run = lines("not_run.txt");
  ASSERT_EQ(not_run.size(), 4U);
  for (const auto& l : not_run) EXPECT_EQ(l[3], "not run");
}

TEST_F(Summary, NoEventSummaryFallsBackToTheProgramsHeader) {
  fs::remove(root / "events/ok/summary.csv");
  write_books({root, 2, "", false, "v2", "ti_file,exit_status,message"});
  const auto rows = parse_csv(slurp(root / "summary.csv"));
  // With no event summary left, the header of the settings is used: nmf2 is gone, and quality is
  // added although that header does not have it.
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"event",
                                      "ti_file",
                                      "exit_status",
                                      "message",
                                      "quality",
                                      "roedp_version",
                                      "wall_time_s",
                                      "host"}));
  // The record of ok says 0, but its row has no summary to come from, so the message says so.
  // Without nmf2 the message column is index 3, not 4.
  EXPECT_EQ(rows[1][3], "no summary.csv written");
  // Without --timeout a killed job is no timeout: its events did not run.
  EXPECT_FALSE(read_record(root, "slow"));
}

TEST_F(Summary, MalformedEventListNamed) {
  put(root / "events.tsv", "ok\t/in/ok\nno tab here\n");
  try {
    write_books({root, 2, "", false, "v2", "ti_file,exit_status,message"});
    // Reached only when write_books did not throw.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Lines are counted from 1, so the bad second line is named as 2. Searching for the text
    // leaves room for a path in front of it.
    EXPECT_NE(std::string(e.what()).find("events.tsv:2: not an event line"), std::string::npos);
  }
}

}  // namespace
}  // namespace roedp::batch

namespace roedp::batch {
namespace {

TEST(Books, FailureClassAndMessage) {
  struct Case {
    int status;
    const char* message;
    const char* cls;
  };
  // Status 1 is shared by several classes, so there the message decides. A timeout also carries a
  // signal's status and wording, and must still be classed as timeout: 143 with both texts is not
  // signal.
  const Case cases[] = {
      {1,
       "ERROR: /d/a.ti:1: file is truncated: its last record ends after 3 of 13 values",
       "input"},
      {1, "ERROR: /d/a_nc: cannot read it as NetCDF", "input"},
      {1, "Error! Open /d/missing.ti failed!", "input"},
      {1, "STOP ERROR: n .lt. 2 observations", "retrieval"},
      {1, "STOP ERROR: non-finite value in the result of the inversion", "retrieval"},
      {1, "cannot write file /b/events/a/profile.nc: No space left on device", "write"},
      {1, "ERROR: out of memory", "memory"},
      {139, "killed by signal 11", "signal"},
      {143, "timed out (--timeout 2), killed by signal 15", "timeout"},
      {255, "ssh to node3 failed (exit 255): connection lost or refused", "host"},
      {2, "roedp-event: unknown option '--x'", "usage"},
      {1, "exit status 1", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_class(c.status, c.message), c.cls) << c.message;
  // The batch root and the input's directory are cut from the paths: /d/x/a.ti becomes a.ti, and
  // /b/out/events/a.ti/stderr.txt becomes events/a.ti/stderr.txt.
  EXPECT_EQ(
      failure_message(
          "ERROR: /d/x/a.ti:1: bad; see /b/out/events/a.ti/stderr.txt", "/b/out", "/d/x/a.ti"),
      "ERROR: a.ti:1: bad; see events/a.ti/stderr.txt");
}

}  // namespace
}  // namespace roedp::batch
