#include "batch/job.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "batch/books.hpp"
#include "common/testing/test_support.hpp"

namespace roedp::batch {
namespace {

namespace fs = std::filesystem;

// An event program that ends as its input file says: an exit status, or a signal to itself.
class Job : public ::testing::Test {
 protected:
  roedp::testing::TempDir dir;
  fs::path root = dir.path();
  JobSettings settings;

  void SetUp() override {
    fs::create_directories(root / "events");
    const fs::path prog = root / "event";
    std::ofstream(prog) << "#!/bin/sh\n"
                           "for a; do f=$a; done\n"  // the input file comes last
                           "echo \"$*\"; echo \"ran $f\" >&2\n"
                           "case $f in sig*) kill -${f#sig} $$; sleep 5 ;; mkrec) mkdir "
                           "batch_job.txt; exit 0 ;; esac\n"
                           "exit ${f#st}\n";
    fs::permissions(prog, fs::perms::owner_all);
    settings = {root, prog.string(), {"--method", "joint"}, "v9"};
  }
};

TEST_F(Job, RecordsEachEndAndStopsWhereTheEventWasStopped) {
  // A leftover of an earlier attempt is emptied first.
  fs::create_directories(root / "events/a");
  std::ofstream(root / "events/a/profile.nc") << "old";
  const std::vector<std::string> events = {"a\tst0", "b\tst3", "c\tsig11", "d\tsigTERM", "e\tst0"};
  EXPECT_EQ(run_job(settings, events), 143);  // ended as its event was: by SIGTERM
  EXPECT_FALSE(fs::exists(root / "events/a/profile.nc"));
  std::ifstream out(root / "events/a/stdout.txt");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "--method joint --output-dir . st0");
  const auto a = read_record(root, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(a->version, "v9");
  EXPECT_FALSE(a->host.empty());
  EXPECT_EQ(read_record(root, "b")->status, 3);
  EXPECT_EQ(read_record(root, "c")->status, 139);  // a crash is a failure
  // Killed by SIGTERM from outside the job: the event has not run; the job stops there.
  EXPECT_FALSE(read_record(root, "d"));
  EXPECT_FALSE(read_record(root, "e"));
  EXPECT_FALSE(fs::exists(root / "events/e/stdout.txt"));  // never started
}

TEST_F(Job, FailedEventsEndTheJobWell) {
  // Their failure is in their records: GNU parallel's --retries must not run them again.
  EXPECT_EQ(run_job(settings, std::vector<std::string>{"a\tst3", "b\tsig11"}), 0);
  EXPECT_EQ(read_record(root, "a")->status, 3);
  EXPECT_EQ(read_record(root, "b")->status, 139);
}

TEST_F(Job, RecordThatCannotBeWrittenStopsTheJob) {
  // "mkrec": the event takes the record's name with a directory.
  EXPECT_EQ(run_job(settings, std::vector<std::string>{"a\tmkrec", "b\tst0"}), 75);
  EXPECT_FALSE(read_record(root, "a"));
  EXPECT_FALSE(fs::exists(root / "events/b/stdout.txt"));
  EXPECT_EQ(run_job(settings, std::vector<std::string>{"no tab"}), 2);
  EXPECT_EQ(run_job(settings, std::vector<std::string>{"../x\tst0"}), 2);
}

}  // namespace
}  // namespace roedp::batch
