// The tools as processes in hostile or careless surroundings: what they read, where they
// write, and how they fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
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

const std::string kRoedp = ROEDP_BIN;
const std::string kEvent = ROEDP_EVENT_BIN;
const fs::path kSource = ROEDP_SOURCE_DIR;
const std::string kSmall = (kSource / "examples/ti_small.txt").string();

// A run that hangs or runs away is ended by SIGALRM (status 142) instead of the test timeout.
void alarm_in_a_minute() { ::alarm(60); }

RunResult run(const std::string& bin, std::vector<std::string> args, const fs::path& cwd) {
  args.insert(args.begin(), fs::path(bin).filename().string());
  return run_process(bin, args, cwd, alarm_in_a_minute);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string summary_line(const fs::path& dir) {
  const auto lines = split_lines(read_text(dir / "summary.csv"));
  return lines.size() == 2 ? lines[1] : "";
}

TEST(Reading, OpenFailureSaysWhyOnStandardError) {
  TempDir dir;
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {{"missing.ti", "No such file or directory"}, {".", "Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line =
        std::string("ERROR: cannot open ti file ") + c.path + ": " + c.reason + "\n";
    RunResult r = run(kRoedp, {c.path}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(" Error! Open ") + c.path + " failed!\n");
    EXPECT_EQ(r.err, line);

    r = run(kEvent, {"--output-dir", "ev", c.path}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(" Error! Open ") + c.path + " failed!\n");
    EXPECT_EQ(r.err, line);
    EXPECT_TRUE(has(summary_line(dir.path() / "ev"), c.reason)) << summary_line(dir.path() / "ev");
  }
}

// A device or a binary file is refused at its first byte, at once, in little memory; before,
// the whole input was read into memory first (without end for /dev/zero).
TEST(Reading, BinaryInputStopsAtOnceInBoundedMemory) {
  TempDir dir;
  for (const std::string& bin : {kRoedp, kEvent}) {
    SCOPED_TRACE(bin);
    const RunResult r = run(bin, {"/dev/zero"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "ERROR: /dev/zero:1: field lab1: cannot read \"\\x00\": a control"))
        << r.err;
    EXPECT_LT(r.max_rss_kb, 100 * 1024);
  }
  EXPECT_TRUE(has(summary_line(dir.path()), "\"/dev/zero\",1,")) << summary_line(dir.path());
}

// A file rewritten while it is read gives records of neither version: refused.
TEST(Reading, InputChangedWhileReading) {
  TempDir dir;
  const fs::path ti = dir.path() / "in.ti";
  {
    // Records the elevation filter drops, megabytes of them: the reading takes a while.
    const std::string dropped = "26 100 12.0 L001 7 1.0 7170.0 10.0 30.0 26560.0 40.0 20.0 5.0\n";
    std::string content;
    content.reserve(dropped.size() * 400000);
    for (int i = 0; i < 400000; ++i) content += dropped;
    write_text(ti, content);
  }
  std::atomic<bool> done = false;
  std::thread touch([&] {
    // A new modification time again and again, as a writer in place would leave.
    for (long i = 1; !done; ++i) {
      const struct timespec t[2] = {{i, 0}, {i, 0}};
      ::utimensat(AT_FDCWD, ti.c_str(), t, 0);
    }
  });
  const RunResult r = run(kRoedp, {ti.string()}, dir.path());
  done = true;
  touch.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: " + ti.string() + ": input changed while reading\n");
}

// Another user's link at an output name is never followed: in a shared directory it would aim
// the run at a file of that user's choosing. The profile is renamed into place, so a link at
// its name is replaced, and its temporary file has a name of its own.
TEST(Writing, LinksOfAnotherUserAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
  for (const std::string name : {"ti2abel_iter_v3.log",
                                 "x_y_sigmay_2_linear_fit.log",
                                 "ti4vtecs.tmp",
                                 "neprof_iter9.test"}) {
    SCOPED_TRACE(name);
    TempDir dir, elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    write_text(victim, "victim\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(victim, dir.path() / name);
    ASSERT_EQ(::lchown((dir.path() / name).c_str(), 65534, 65534), 0);
    const RunResult r = run(kRoedp, {kSmall}, dir.path());
    EXPECT_EQ(read_text(victim), "victim\n");
    if (name.starts_with("ti") || name.starts_with("x_")) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(has(r.err, name + ": a symbolic link of another user (not followed)")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "neprof_iter9.test")));
    }
  }
}

TEST(Writing, OwnLinksAreFollowedFifosRefused) {
  {
    // The user's own link discards the side file.
    TempDir dir;
    fs::create_symlink("/dev/null", dir.path() / "ti4vtecs.tmp");
    const RunResult r = run(kRoedp, {kSmall}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "ti4vtecs.tmp"));
    EXPECT_TRUE(fs::exists(dir.path() / "neprof_iter9.test"));
  }
  // A FIFO at an output name would hang the run until someone reads it.
  for (const std::string name :
       {"ti2abel_iter_v3.log", "x_y_sigmay_2_linear_fit.log", "ti4vtecs.tmp"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0666), 0);
    const RunResult r = run(kRoedp, {kSmall}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, name + ": a FIFO or socket, not a file (refused)")) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "neprof_iter9.test"));
  }
}

// A tmpfs of its own for a test, unmounted afterwards; mounting needs root (CAP_SYS_ADMIN).
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  /// Empties it, then fills it with a file of about `bytes` (less when that does not fit).
  void fill(std::size_t bytes) const {
    for (const auto& e : fs::directory_iterator(at_)) fs::remove_all(e.path());
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'f');
    for (std::size_t done = 0; done < bytes; done += block.size())
      if (::write(fd, block.data(), block.size()) <= 0) break;
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// A full disk at any point of a run: exit status 1 and a message naming the file and the
// reason, never a crash (a failed nc_enddef once freed the handle that nc_abort then used),
// and no temporary file left. The outputs fit in about 70 kB: the fill levels run from
// plenty of room to none.
TEST(FullDisk, EveryFillLevelEndsCleanly) {
  TempDir dir;
  const fs::path at = dir.path() / "small";
  const SmallFileSystem small(at, "256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << small.why();
  // roedp's side file is far larger than the rest: sent to /dev/null by the user's own link.
  const auto roedp_in = [&] {
    fs::create_directory(at / "ev");
    fs::create_symlink("/dev/null", at / "ev/ti4vtecs.tmp");
    return run(kRoedp, {kSmall}, at / "ev");
  };
  const auto event_in = [&] { return run(kEvent, {"--output-dir", "ev", kSmall}, at); };
  int complete = 0, full = 0;
  for (std::size_t fill = 96 * 1024; fill <= 256 * 1024; fill += 4096) {
    for (const bool event : {true, false}) {
      SCOPED_TRACE((event ? "roedp-event, fill " : "roedp, fill ") + std::to_string(fill));
      small.fill(fill);
      const RunResult r = event ? event_in() : roedp_in();
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      for (const auto& e : fs::directory_iterator(at / "ev"))
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
      if (r.status == 0) {
        ++complete;
        EXPECT_TRUE(fs::exists(at / "ev/neprof_iter9.test"));
        if (event) {
          EXPECT_TRUE(has(summary_line(at / "ev"), "\",0,")) << summary_line(at / "ev");
        }
        continue;
      }
      ++full;
      EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
      EXPECT_TRUE(has(r.err, "ERROR: cannot write file ")) << r.err;
    }
  }
  std::printf("%d complete runs, %d ended by the full disk\n", complete, full);
  EXPECT_GT(complete, 0);
  EXPECT_GT(full, 10);
}

// The product and the summary at a device or a link to one are written into: the device node
// stays (a rename once replaced /dev/full by a plain file), /dev/stdout goes on after the
// run's own standard output.
TEST(EventOutputs, DevicesAndLinksAreWrittenIntoNotReplaced) {
  TempDir dir;
  RunResult r =
      run(kEvent, {"--product", "/dev/null", "--summary", "/dev/stdout", kSmall}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  const auto lines = split_lines(r.out);
  ASSERT_GT(lines.size(), 100U);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("ti_file,exit_status,")) << r.out;
  EXPECT_FALSE(lines[0].starts_with("ti_file")) << "the run's own lines stay before the summary";

  r = run(kEvent, {"--product", "/dev/full", kSmall}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "ERROR: cannot write file /dev/full: No space left on device")) << r.err;
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// An output path that is the ti file, or the other output, or a file of the run, is refused
// before anything runs (exit status 2): the input was replaced by the product, or the
// summary took the product's place.
TEST(EventOutputs, RefusedWhenTheyWouldOverwriteTheInputOrEachOther) {
  TempDir dir;
  const std::string ti = read_text(kSmall);
  write_text(dir.path() / "in.ti", ti);
  fs::create_symlink("in.ti", dir.path() / "link.ti");
  const std::vector<std::vector<std::string>> cases = {
      {"--product", "in.ti", "in.ti"},
      {"--summary", "in.ti", "in.ti"},
      {"--product", "./sub/../in.ti", "in.ti"},
      {"--summary", "link.ti", "in.ti"},
      {"--product", "x.out", "--summary", "x.out", "in.ti"},
      {"--output-dir", "ev", "--summary", "ev/../ev/profile.nc", "in.ti"},
      {"--output-dir", "ev", "--product", "ev/neprof_iter9.test", "in.ti"},
      {"--output-dir", ".", "neprof_iter9.test"},
  };
  write_text(dir.path() / "neprof_iter9.test", ti);
  fs::create_directory(dir.path() / "sub");
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const RunResult r = run(kEvent, args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "refused, ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(dir.path() / "in.ti"), ti);
    EXPECT_EQ(read_text(dir.path() / "neprof_iter9.test"), ti);
    EXPECT_FALSE(fs::exists(dir.path() / "ev")) << "nothing is run";
    EXPECT_FALSE(fs::exists(dir.path() / "x.out"));
  }
}

// The regular files of a directory and their content.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = read_text(e.path());
  return files;
}

// An input that is, or resolves to, a file the run writes is refused before anything is
// written (exit status 2): roedp gave exit 0 and lost its input, and so did the joint method
// with its log.
TEST(Inputs, RefusedWhenTheyAreAnOutputOfTheRun) {
  const std::string ti = read_text(kSmall);
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string input;  // the file that holds the ti data
  };
  const Case cases[] = {
      {kRoedp, {"neprof_iter9.test"}, "neprof_iter9.test"},
      {kRoedp, {"ti2abel_iter_v3.log"}, "ti2abel_iter_v3.log"},
      {kRoedp, {"x_y_sigmay_2_linear_fit.log"}, "x_y_sigmay_2_linear_fit.log"},
      {kRoedp, {"ti4vtecs.tmp"}, "ti4vtecs.tmp"},
      {kRoedp, {"link.ti"}, "neprof_iter9.test"},  // a link to an output
      {kEvent, {"--method", "joint", "joint_retrieval.log"}, "joint_retrieval.log"},
      {kEvent,
       {"--output-dir", "ev", "--method", "joint", "ev/joint_retrieval.log"},
       "ev/joint_retrieval.log"},
      {kEvent, {"--side-file", "ti4vtecs.tmp"}, "ti4vtecs.tmp"},
      {kEvent, {"x_y_sigmay_2_linear_fit.log"}, "x_y_sigmay_2_linear_fit.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    fs::create_directory(dir.path() / "ev");
    write_text(dir.path() / c.input, ti);
    fs::create_symlink(c.input, dir.path() / "link.ti");
    const RunResult r = run(c.bin, c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "refused, it would be overwritten")) << r.err;
    EXPECT_EQ(read_text(dir.path() / c.input), ti);
    std::map<std::string, std::string> left = files_in(dir.path());
    EXPECT_EQ(left.size(), c.input.starts_with("ev/") ? 1u : 2u) << "nothing written";
    EXPECT_TRUE(files_in(dir.path() / "ev").size() == (c.input.starts_with("ev/") ? 1u : 0u));
  }
  // A file that only the other method writes is an input like any other.
  TempDir dir;
  write_text(dir.path() / "joint_retrieval.log", ti);
  EXPECT_EQ(run(kEvent, {"joint_retrieval.log"}, dir.path()).status, 0);
}

// A second run in a directory where one is running is refused at once, naming it, and
// touches none of the first run's files. The first run is held on its input, a FIFO, after
// it has taken the lock.
TEST(Directory, OneRunAtATime) {
  for (const std::string& bin : {kRoedp, kEvent}) {
    SCOPED_TRACE(bin);
    TempDir dir;
    const fs::path fifo = dir.path() / "in.ti";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_text(dir.path() / "ti2abel_iter_v3.log", "a log the first run will rewrite\n");
    testing::Process first(
        bin, {fs::path(bin).filename().string(), "in.ti"}, dir.path(), alarm_in_a_minute);
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the first run reads
    ASSERT_GE(writer, 0);
    const auto before = files_in(dir.path());
    const RunResult second = run(bin, {"in.ti"}, dir.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "ERROR: another run is writing into the directory " + dir.path().string() +
                  " (one run at a time per directory)\n");
    EXPECT_EQ(files_in(dir.path()), before);
    const std::string ti = read_text(kSmall);
    ASSERT_EQ(::write(writer, ti.data(), ti.size()), static_cast<ssize_t>(ti.size()));
    ::close(writer);
    const RunResult r = first.wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// At its start a run removes the outputs of an earlier run, so that a failed or killed run
// leaves none that it did not write.
TEST(Directory, EarlierOutputsRemovedAtTheStart) {
  {
    TempDir dir;
    write_text(dir.path() / "neprof_iter9.test", "earlier profile\n");
    write_text(dir.path() / "empty.ti", "");
    const RunResult r = run(kRoedp, {"empty.ti"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "neprof_iter9.test"));
  }
  {
    // roedp-event, killed while it waits for its input.
    TempDir dir;
    const fs::path ev = dir.path() / "ev";
    fs::create_directory(ev);
    for (const char* f : {"neprof_iter9.test", "profile.nc", "summary.csv", "elsewhere.csv"})
      write_text(ev / f, "earlier\n");
    const fs::path fifo = dir.path() / "in.ti";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::Process event(
        kEvent, {"roedp-event", "--output-dir", "ev", "in.ti"}, dir.path(), alarm_in_a_minute);
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::kill(event.pid(), SIGKILL);
    EXPECT_EQ(event.wait().status, 128 + SIGKILL);
    ::close(writer);
    EXPECT_EQ(files_in(ev), (std::map<std::string, std::string>{{"elsewhere.csv", "earlier\n"}}));
  }
}

// A result that is not finite stops the run (before, delays of 1e20 gave a profile of NaN
// lines, exit status 0, and roedp-event wrote nan into its summary).
TEST(NonFinite, HugeDelaysStopTheRun) {
  TempDir dir;
  std::string ti;
  for (const std::string& line : split_lines(read_text(kSource / "examples/ti_typical.txt")))
    ti += line.substr(0, line.find_last_of(' ')) + " 1e20\n";
  write_text(dir.path() / "huge.ti", ti);
  RunResult r = run(kRoedp, {"huge.ti"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "STOP ERROR: non-finite value in the result of the ")) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "neprof_iter9.test"));

  r = run(kEvent, {"--output-dir", "ev", "huge.ti"}, dir.path());
  EXPECT_EQ(r.status, 1);
  const std::string row = summary_line(dir.path() / "ev");
  EXPECT_TRUE(has(row, "\"huge.ti\",1,,,,,,,,,,\"STOP ERROR: non-finite value")) << row;
  EXPECT_FALSE(has(row, "nan"));
}

}  // namespace
}  // namespace roedp
