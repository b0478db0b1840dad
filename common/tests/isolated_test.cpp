#include "common/isolated.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "common/stop_run.hpp"

namespace roedp {
namespace {

struct Case {
  const char* name;
  std::function<std::string()> work;
  bool ok, stopped;
  std::string text;  // the data, the failure or the start of the failure
};

// The cases, for the zygote's work: the request names one.
const std::vector<Case>* zygote_cases = nullptr;
std::string run_case(std::string_view name) {
  for (const Case& c : *zygote_cases)
    if (name == c.name) return c.work();
  return "no such case";
}

// However the work ends, the caller goes on and learns how: run alone, through a zygote, and
// through a zygote that has gone.
TEST(run_isolated, EveryEndOfTheChildComesBack) {
  IsolationLimits small;
  small.memory_bytes = std::size_t{64} << 20;
  small.cpu_seconds = 1;
  small.wall_seconds = 2;
  const std::vector<Case> cases = {
      {"result", [] { return std::string("a\0b", 3); }, true, false, std::string("a\0b", 3)},
      {"stop",
       []() -> std::string { fail("ERROR: f: no variable time"); },
       false,
       true,
       "ERROR: f: no variable time"},
      {"crash",
       []() -> std::string { std::abort(); },
       false,
       false,
       "the reading process ended with signal 6"},
      {"a sanitizer's report of a library fault, in brief",
       []() -> std::string {
         const char report[] =
             "==7==ERROR: AddressSanitizer: attempting double-free on 0x6020 in thread T0:\n"
             "    #0 0x7f in __interceptor_free asan_malloc_linux.cpp:53\n"
             "    #1 0x7f in H5MM_xfree (/lib/libhdf5_serial.so.103+0x1843cd)\n";
         if (::write(STDERR_FILENO, report, sizeof report - 1) < 0) std::abort();
         ::_exit(1);
       },
       false,
       false,
       "the reading process ended with exit status 1 (AddressSanitizer: attempting "
       "double-free in H5MM_xfree)"},
      {"memory",
       [] {
         std::vector<char> v(std::size_t{1} << 30, 'x');
         return std::string(1, v[12345]);
       },
       false,
       false,
       ""},
      {"endless",
       []() -> std::string {
         std::atomic<unsigned long> i = 0;
         for (;;) i.fetch_add(1, std::memory_order_relaxed);
       },
       false,
       false,
       "the reading process was stopped after 1 s of CPU time"},
      {"waiting without end",
       []() -> std::string {
         ::pause();
         return "";
       },
       false,
       false,
       "the reading process did not finish in 2 s and was stopped"},
  };
  zygote_cases = &cases;
  IsolationZygote zygote(&run_case);
  ASSERT_TRUE(zygote.started());
  for (const char* way : {"alone", "zygote", "gone zygote"}) {
    if (std::string_view(way) == "gone zygote") {
      const IsolatedResult r = zygote.run("result", small);
      ASSERT_TRUE(r.ok);  // the zygote has outlived every failure of its children
      ::kill(zygote.pid(), SIGKILL);
    }
    for (const Case& c : cases) {
      // Without its zygote the work runs alone, as above: the slow cases are not repeated.
      if (std::string_view(way) == "gone zygote" && c.text.find(" s ") != std::string::npos)
        continue;
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      const IsolatedResult r = std::string_view(way) == "alone" ? run_isolated(c.work, small)
                                                                : zygote.run(c.name, small);
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.stopped, c.stopped);
      if (c.ok) {
        EXPECT_EQ(r.data, c.text);
      } else {
        EXPECT_TRUE(r.failure.starts_with(c.text)) << r.failure;
        EXPECT_FALSE(r.failure.empty());
      }
    }
  }
  EXPECT_FALSE(zygote.started());
}

}  // namespace
}  // namespace roedp
