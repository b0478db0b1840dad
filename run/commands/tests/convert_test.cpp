#include "run/commands/convert.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

fs::path example(const char* name) {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "examples" / name;
}

struct Converted {
  int status;
  std::string err;
};

Converted convert(const std::string& in, const std::string& out) {
  const std::vector<std::string> args = {"roedp-convert", in, out};
  std::ostringstream o, e;
  const int status = convert_main(args, o, e);
  return {status, e.str()};
}

const std::string mission = example("podTec_L001.2026.100.12.00.0000.G07.01_0001.0001_nc");

// The output is written as roedp-event writes its product: a plain file replaced, a device, a
// FIFO or an own link written into, never renamed over.
TEST(convert_main, OutputsThatAreNotPlainFilesAreWrittenInto) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain.ti";
  ASSERT_EQ(convert(mission, plain.string()).status, 0);
  const std::string content = read_text(plain);
  ASSERT_FALSE(content.empty());

  const fs::path target = dir.path() / "target.ti", link = dir.path() / "link.ti";
  write_text(target, "old\n");
  fs::create_symlink(target, link);
  ASSERT_EQ(convert(mission, link.string()).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), content);

  // The reader is there first (opened without waiting for a writer), in this thread (the
  // reader of the input forks, which wants one thread): an output renamed over the FIFO
  // instead of written into it leaves it with nothing, not waiting forever. The content fits
  // in the pipe's buffer.
  ASSERT_LT(content.size(), 65536u);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(convert(mission, fifo.string()).status, 0);
  std::string got;
  char buf[4096];
  for (ssize_t k; (k = ::read(rd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(k));
  ::close(rd);
  EXPECT_EQ(got, content);
  EXPECT_TRUE(fs::is_fifo(fifo));

  if (::geteuid() == 0) {
    // As root a rename over a device node would replace it with a plain file: a node of the
    // test's own, never the machine's /dev/null, which a faulty build would destroy.
    const fs::path dev = dir.path() / "null";
    ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(convert(mission, dev.string()).status, 0);
    EXPECT_TRUE(fs::is_character_file(dev));
  } else {
    EXPECT_EQ(convert(mission, "/dev/null").status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
}

// An input cut short says so instead of converting what the cut left.
TEST(convert_main, TruncatedAndEmptyInputsSaySo) {
  TempDir dir;
  const std::string record = "26 100 12.0 L001 7 -10 7170 10 30 26560 1 -44 4\n";
  const std::string whole = read_text(mission);
  const struct {
    const char* name;
    std::string content;
    std::string message;  // after "ERROR: <path>"
  } cases[] = {
      {"empty", "", ": file is empty"},
      {"ti: the last record cut",
       record + record + "26 100 12.0 L001 7 -10 71",
       ":3: file is truncated: its last record ends after 7 of 13 values"},
      {"NetCDF: cut in the data",
       whole.substr(0, whole.size() - 100),
       ": file is truncated: " + std::to_string(whole.size() - 100) + " of " +
           std::to_string(whole.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir.path() / "in", out = dir.path() / "out.ti";
    write_text(in, c.content);
    const Converted r = convert(in.string(), out.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + in.string() + c.message + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace roedp
