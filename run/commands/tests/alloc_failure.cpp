// An allocation that fails anywhere in a run ends it cleanly: "ERROR: out of memory", exit
// status 1, and roedp-event still writes its summary row. operator new is replaced in this
// program so that exactly the n-th allocation after arming fails.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"
#include "run/commands/event.hpp"
#include "run/commands/run_control.hpp"
#include "run/commands/run_main.hpp"

namespace {

std::atomic<long> countdown{-1};  // allocations left before the failing one; < 0: none fails
std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  if (countdown.load(std::memory_order_relaxed) >= 0) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (countdown.fetch_sub(1, std::memory_order_relaxed) == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
// The replacement pair is malloc and free; GCC takes free inside operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::split_lines;
using testing::TempDir;

std::string sample() {
  const char* src = std::getenv("ROEDP_SOURCE_DIR");
  return (fs::path(src != nullptr ? src : ".") / "examples/ti_small.txt").string();
}

struct Outcome {
  int status = -1;
  std::string err;
};

// From here the n-th allocation fails (n < 0: none); the allocations are counted.
void arm(long n) {
  allocations = 0;
  countdown = n < 0 ? std::numeric_limits<long>::max() : n;
}
void disarm() { countdown = -1; }

// The n at which to fail: the first few, then spread over the whole run.
std::vector<long> failure_points(long total) {
  std::vector<long> points = {0, 1, 2, 5};
  for (long n = 10; n < total; n = n * 6 / 5 + 5) points.push_back(n);
  points.push_back(total - 1);
  return points;
}

TEST(AllocationFailure, EventRunEndsCleanlyWithItsSummaryRow) {
  const auto event = [](long n, const fs::path& dir) {
    const std::vector<std::string> args = {
        "roedp-event", "--threads", "1", "--output-dir", dir.string(), sample()};
    std::ostringstream out, err;
    Outcome o;
    arm(n);
    o.status = event_main(args, out, err);
    disarm();
    o.err = err.str();
    return o;
  };
  long total = 0;
  {
    TempDir dir;
    ASSERT_EQ(event(-1, dir.path()).status, 0);
    total = allocations;
  }
  ASSERT_GT(total, 100);
  std::printf(
      "%ld allocations, failing %zu of them in turn\n", total, failure_points(total).size());
  for (const long n : failure_points(total)) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    TempDir dir;
    const Outcome o = event(n, dir.path());
    const auto summary = split_lines(read_text(dir.path() / "summary.csv"));
    if (o.status == 0) {
      // A failure that the library absorbs (a sort's scratch buffer has a fallback).
      ASSERT_EQ(summary.size(), 2U);
      EXPECT_NE(summary[1].find("\",0,"), std::string::npos) << summary[1];
      continue;
    }
    EXPECT_EQ(o.status, 1);
    if (summary.size() == 2) {
      EXPECT_NE(summary[1].find("\",1,"), std::string::npos) << summary[1];
    } else {
      // The allocation that failed was the summary's own.
      EXPECT_NE(o.err.find("out of memory"), std::string::npos) << o.err;
    }
  }
}

TEST(AllocationFailure, RoedpEndsWithAMessage) {
  TempDir dir;
  const auto roedp = [&dir](long n) {
    std::ostringstream out, err;
    Io io(out, err, dir.path());
    const std::vector<std::string> args = {"roedp", sample()};
    Outcome o;
    arm(n);
    o.status = run_main(args, io);
    disarm();
    o.err = err.str();
    return o;
  };
  ASSERT_EQ(roedp(-1).status, 0);
  const long total = allocations;
  for (const long n : failure_points(total)) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    const Outcome o = roedp(n);
    if (o.status == 0) continue;
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.err.empty());
  }
}

}  // namespace
}  // namespace roedp
