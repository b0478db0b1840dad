#include "common/isolated.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "common/stop_run.hpp"

namespace roedp {
namespace {

// However the work ends, the caller goes on and learns how.
TEST(run_isolated, EveryEndOfTheChildComesBack) {
  IsolationLimits small;
  small.memory_bytes = std::size_t{64} << 20;
  small.cpu_seconds = 1;
  small.wall_seconds = 2;
  const struct {
    const char* name;
    std::function<std::string()> work;
    bool ok, stopped;
    std::string text;  // the data, the failure or the start of the failure
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IsolatedResult r = run_isolated(c.work, small);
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

}  // namespace
}  // namespace roedp
