/*
 * Runs the output units, the atomic and named file writers, the directory lock and the file reader
 * on real files in a fresh temporary directory for each test. Units hold lines in a buffer, so a
 * test must flush or close them before it looks at the disk; TestIo::file does the flushing.
 * Failures are provoked with /dev/full, missing permissions and files of another user, and the
 * tests that need or exclude root ask for the effective user first. Counting directory entries
 * shows whether a temporary file was left behind.
 */
#include "common/io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::read_text;
using testing::TestIo;
using testing::write_text;

TEST(Unit, FollowsTheConnectionRules) {
  TestIo t;
  write_text(t.dir.path() / "a.log", "old a\n");
  write_text(t.dir.path() / "b.log", "old b\n");
  Unit& u = t.io.log;
  u.connect("a.log");
  // file() flushes first, so the old content is still there because nothing has been written, not
  // because output is waiting in a buffer.
  EXPECT_EQ(t.file("a.log"), "old a\n") << "connecting alone keeps the content";
  u.line("1");
  u.connect("a.log");  // the same file: carry on at its end
  u.line("2");
  EXPECT_EQ(t.file("a.log"), "1\n2\n");
  u.connect("b.log");  // the other file: a closes, b restarts at its first write
  u.line("3");
  u.connect("a.log");
  u.line("4");
  // Coming back from b.log makes a new connection, so its first write replaces the "1" and "2" of
  // the earlier one.
  EXPECT_EQ(t.file("a.log"), "4\n");
  EXPECT_EQ(t.file("b.log"), "3\n");
  u.connect("c.log");
  EXPECT_TRUE(std::filesystem::exists(t.dir.path() / "c.log")) << "a connected file exists";
  EXPECT_EQ(t.file("c.log"), "");
}

TEST(Unit, LargeOutputArrivesWhole) {
  TestIo t;
  t.io.side.connect("big.tmp");
  // With its newline each line takes 100 bytes, 3,000,000 bytes in total, so the last block is
  // only partly full and has to be written by close().
  const std::string text(99, 'x');
  for (int i = 0; i < 30000; ++i) t.io.side.line(text);  // several 1 MiB blocks
  // read_text gets a path and knows nothing of the unit, so the unit has to be closed before the
  // size is taken.
  t.io.side.close();
  EXPECT_EQ(read_text(t.dir.path() / "big.tmp").size(), 30000U * 100U);
}

// Blocks of lines, small and larger than the buffer, mixed with single lines: the bytes of the
// same lines written one by one; the first write of a connection still replaces old content,
// and an empty block writes nothing, so it does not either.
TEST(Unit, BlocksOfLinesAsIfWrittenOneByOne) {
  TestIo t;
  write_text(t.dir.path() / "s.tmp", "old content\n");
  Unit& u = t.io.side;
  u.connect("s.tmp");
  u.block("");
  EXPECT_EQ(t.file("s.tmp"), "old content\n");
  std::string expect;
  // Each block goes to the unit and to the expected text, so the final comparison covers order as
  // well as content.
  const auto add = [&](const std::string& lines) {
    u.block(lines);
    expect += lines;
  };
  add("a\nb\n");
  u.line("c");
  expect += "c\n";
  add(std::string(100, 'x') + "\n");
  std::string big;
  // A line is one to five digits, 60 letters and a newline; together they make 1,968,890 bytes,
  // more than the 1,048,576 of 1 MiB.
  for (int i = 0; i < 30000; ++i) big += std::to_string(i) + std::string(60, 'y') + "\n";
  add(big);  // over 1 MiB: written directly, after what was buffered
  add(std::string(70000, 'z') + "\n");
  add("end\n");
  EXPECT_EQ(t.file("s.tmp"), expect);

  // Writing to /dev/full fails with "No space left on device". The big block goes out directly, so
  // the stop already comes from block() and needs no flush.
  std::filesystem::create_symlink("/dev/full", t.dir.path() / "full.tmp");
  u.connect("full.tmp");
  EXPECT_THROW(u.block(big), StopRun);
}

TEST(Unit, WriteAndCreateFailuresStopWithTheFileName) {
  TestIo t;
  std::filesystem::create_symlink("/dev/full", t.dir.path() / "full.log");
  t.io.log.connect("full.log");
  // One short line fits in the buffer, so the error is expected from the flush inside the try
  // block.
  t.io.log.line("x");
  try {
    t.io.log.flush();
    ADD_FAILURE() << "a full disk must stop the run";
  } catch (const StopRun& s) {
    EXPECT_NE(s.stderr_line.find("full.log"), std::string::npos) << s.stderr_line;
    EXPECT_NE(s.stderr_line.find("No space left"), std::string::npos) << s.stderr_line;
    EXPECT_EQ(s.exit_status, 1);
  }
  if (::geteuid() != 0) {  // root ignores permission bits
    ::chmod(t.dir.path().c_str(), 0500);
    // Creating a file needs write permission on the directory, which mode 0500 takes away. The
    // mode is set back afterwards because removing the directory's entries needs it too.
    EXPECT_THROW(t.io.side.connect("new.tmp"), StopRun);
    ::chmod(t.dir.path().c_str(), 0700);
  }
  std::filesystem::create_directory(t.dir.path() / "adir");
  EXPECT_THROW(t.io.side.connect("adir"), StopRun);
}

TEST(Io, ReplacesAFileOnlyWhenComplete) {
  TestIo t;
  // The old content is longer than the new one, so writing over it in place without truncation
  // would leave a tail behind.
  write_text(t.dir.path() / "p.txt", "an older and longer content\n");
  t.io.write_file_atomically("p.txt", "new\n");
  EXPECT_EQ(read_text(t.dir.path() / "p.txt"), "new\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir.path()),
                          std::filesystem::directory_iterator{}),
            1)
      << "no temporary file is left behind";
}

// The target keeps its old content until commit; a new file that is not committed is gone.
TEST(FileBeside, ReplacesOnlyOnCommit) {
  testing::TempDir dir;
  const std::filesystem::path target = dir.path() / "day.nc";
  write_text(target, "old\n");
  const auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()),
                         std::filesystem::directory_iterator{});
  };
  {
    FileBeside f(target);
    f.write("abandoned\n");
    // The new file lies in the target's own directory, because a rename can replace a file
    // atomically only within one file system.
    EXPECT_EQ(f.path().parent_path(), dir.path());
    EXPECT_EQ(count(), 2);
  }
  EXPECT_EQ(read_text(target), "old\n");
  EXPECT_EQ(count(), 1);
  FileBeside f(target);
  f.write("new");
  f.write("\n");
  EXPECT_EQ(read_text(target), "old\n");
  f.commit();
  EXPECT_EQ(read_text(target), "new\n");
  // The second FileBeside is still alive here, so it is the commit and not the destructor that
  // leaves a single entry.
  EXPECT_EQ(count(), 1);
  // The constructor reports a directory that does not exist as std::system_error, not as StopRun.
  EXPECT_THROW(FileBeside(dir.path() / "missing" / "x"), std::system_error);
}

// A path the user names: a plain file is replaced atomically (a new inode); what is not a plain
// file is written into, never renamed over: the device stays a device, the link a link.
TEST(Io, NamedFilesReplacedOrWrittenInto) {
  namespace fs = std::filesystem;
  TestIo t;
  const fs::path plain = t.dir.path() / "plain.csv";
  write_text(plain, "an older and longer content\n");
  // stat follows links and gives the inode of the file behind the path. Writing in place would
  // keep that number; a rename brings in another file with its own.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode(plain);
  write_named_file(plain, "new\n");
  EXPECT_EQ(read_text(plain), "new\n");
  EXPECT_NE(inode(plain), before) << "replaced by a rename";
  write_named_file(t.dir.path() / "missing.csv", "x\n");
  EXPECT_EQ(read_text(t.dir.path() / "missing.csv"), "x\n");

  const fs::path link = t.dir.path() / "link.csv";
  fs::create_symlink(plain, link);
  write_named_file(link, "through\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(plain), "through\n");

  const fs::path dev_null = t.dir.path() / "null.nc";
  fs::create_symlink("/dev/null", dev_null);
  write_named_file(dev_null, "discarded\n");
  write_named_file("/dev/null", "discarded\n");
  EXPECT_TRUE(fs::is_symlink(dev_null));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  try {
    write_named_file("/dev/full", "x\n");
    ADD_FAILURE() << "a full device must stop the run";
  } catch (const StopRun& s) {
    EXPECT_EQ(s.stderr_line, "ERROR: cannot write file /dev/full: No space left on device");
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full")) << "the device node stays";
  // The four entries are plain.csv, missing.csv, link.csv and null.nc.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir.path()), fs::directory_iterator{}), 4)
      << "no temporary file is left behind";

  // A FIFO the user names gets the content as a pipe would (the open waits for its reader).
  const fs::path fifo = t.dir.path() / "fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // The reader needs its own thread, since opening either end of a FIFO blocks until the other end
  // is opened. got may be read only after the join.
  std::thread reader([&] { got = read_text(fifo); });
  write_named_file(fifo, "piped\n");
  reader.join();
  EXPECT_EQ(got, "piped\n");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Giving a file to another user takes root. lchown changes the link itself and leaves the owner
  // of plain.csv as it was.
  if (::geteuid() == 0) {
    const fs::path theirs = t.dir.path() / "theirs.csv";
    fs::create_symlink(plain, theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    expect_stop([&] { write_named_file(theirs, "x\n"); },
                "ERROR: cannot write file " + theirs.string() +
                    ": a symbolic link of another user (not followed)");
    EXPECT_EQ(read_text(plain), "through\n");
    ASSERT_EQ(::lchown(fifo.c_str(), 65534, 65534), 0);
    // No reader is waiting this time, so the refusal has to come before an open that would block.
    expect_stop([&] { write_named_file(fifo, "x\n"); },
                "ERROR: cannot write file " + fifo.string() +
                    ": a FIFO or socket of another user (refused)");
  }
}

TEST(Io, SameOutputFile) {
  namespace fs = std::filesystem;
  TestIo t;
  const fs::path d = t.dir.path();
  write_text(d / "a.ti", "x");
  fs::create_symlink(d / "a.ti", d / "link.ti");
  fs::create_hard_link(d / "a.ti", d / "hard.ti");
  fs::create_directory(d / "sub");
  EXPECT_TRUE(same_output_file(d / "a.ti", d / "a.ti"));
  EXPECT_TRUE(same_output_file(d / "a.ti", d / "sub/../a.ti"));
  EXPECT_TRUE(same_output_file(d / "a.ti", d / "link.ti"));
  // A hard link is a second name that no path resolution leads back to a.ti, so the files
  // themselves have to be compared. The pair in sub/.. below does not exist yet and can be
  // compared by path alone.
  EXPECT_TRUE(same_output_file(d / "a.ti", d / "hard.ti"));
  EXPECT_TRUE(same_output_file(d / "new.nc", d / "sub/../new.nc")) << "neither exists yet";
  EXPECT_FALSE(same_output_file(d / "a.ti", d / "new.nc"));
  EXPECT_FALSE(same_output_file(d / "new.nc", d / "new.csv"));
  EXPECT_FALSE(same_output_file("/dev/null", "/dev/null")) << "a device is no file to lose";
}

TEST(Io, RemovesOnlyAnEarlierPlainFile) {
  namespace fs = std::filesystem;
  TestIo t;
  const fs::path d = t.dir.path();
  write_text(d / "old.test", "x");
  remove_earlier_file(d / "old.test");
  EXPECT_FALSE(fs::exists(d / "old.test"));
  remove_earlier_file(d / "old.test");  // nothing there: fine
  fs::create_symlink("/dev/null", d / "null.nc");
  // Neither the link nor the device behind it may go: what counts is whether the path itself is a
  // plain file.
  remove_earlier_file(d / "null.nc");
  EXPECT_TRUE(fs::is_symlink(d / "null.nc"));
  remove_earlier_file("/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(Io, OneDirectoryLockAtATime) {
  TestIo t;
  {
    const DirectoryLock first(t.dir.path());
    // Both locks are taken in one process, so a lock that excludes only other processes would not
    // pass.
    expect_stop([&] { const DirectoryLock second(t.dir.path()); },
                "ERROR: another run is writing into the directory " + t.dir.path().string() +
                    " (one run at a time per directory)");
  }
  const DirectoryLock again(t.dir.path());  // released with the first
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir.path()),
                          std::filesystem::directory_iterator{}),
            0)
      << "the lock makes no file";
}

TEST(Io, ReadFileRefusesMissingFilesAndDirectories) {
  TestIo t;
  write_text(t.dir.path() / "in.txt", "abc");
  // A failed read comes back as a result that tests false; it does not stop the run.
  EXPECT_EQ(Io::read_file((t.dir.path() / "in.txt").string()), "abc");
  EXPECT_FALSE(Io::read_file((t.dir.path() / "none.txt").string()));
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "none.txt")) << "reading never creates";
  // On Linux a directory can be opened for reading and fails only at the read, so a successful
  // open is not enough.
  EXPECT_FALSE(Io::read_file(t.dir.path().string()));
}

}  // namespace
}  // namespace roedp
