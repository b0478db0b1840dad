/*
 * Round trip of observations through text: a table of records is turned into lines by
 * ti_record_line, written to a temporary file and read back with read_ti_records, then the two
 * lists are compared by index. The records mix ordinary values with the edge cases of number
 * formatting and label quoting.
 */
#include "obs/ti_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"
#include "obs/readTiData.hpp"

namespace roedp {
namespace {

// The array reference takes four characters plus the terminating NUL, so a string literal of
// another length does not compile. The NUL is not copied.
Lab4 lab4(const char (&s)[5]) {
  Lab4 l;
  std::memcpy(l.data(), s, 4);
  return l;
}

// Every value reads back as the same double (same bits), every label as it was.
TEST(ti_record_line, ReadsBackToTheSameValues) {
  // The smallest positive double: a reader that flushed subnormals to zero would lose it.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<Observation> records = {
      {26, 100, 43200, lab4("C2E1"), 7, -1, 7170, 10, 29.999999999999996, 26560, 1.9, -44.9, 4.02},
      {-5, 0, 0.1, lab4("AB  "), 32, -0.0, 7170.000000000001, 1e22, 1e-300, tiny, 5e-5, -1e100, 0},
      {1, 2, 3, lab4("a b "), 4, -90, 6370, -180, 90, 1, 2, 3, -158.11},
      {1, 2, 3, lab4("it's"), 4, -90, 6370, -180, 90, 1, 2, 3, 1},
      {1, 2, 3, lab4("    "), 4, -90, 6370, -180, 90, 1, 2, 3, 1},
      {1, 2, 3, lab4("3*AB"), 4, -90, 6370, -180, 90, 1, 2, 3, 1},
      {1, 2, 3, lab4("a,b/"), 4, -90, 6370, -180, 90, 1, 2, 3, 1},
  };
  std::string text;
  for (const Observation& r : records) text += ti_record_line(r);
  // Only the first line is compared as text. It pins the single blanks, the absence of a blank
  // before the newline, and 29.999999999999996 not being rounded to 30.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "26 100 43200 C2E1 7 -1 7170 10 29.999999999999996 26560 1.9 -44.9 4.02\n");
  testing::TempDir dir;
  testing::write_text(dir.path() / "t.ti", text);
  const auto got = read_ti_records((dir.path() / "t.ti").string());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), records.size());
  // Bit patterns are compared because == on doubles takes 0.0 and -0.0 as equal, and the second
  // record has an ele of -0.0.
  const auto bits = [](const Observation& r) {
    return std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(r.lab3),
                                      std::bit_cast<std::uint64_t>(r.ele),
                                      std::bit_cast<std::uint64_t>(r.rleo),
                                      std::bit_cast<std::uint64_t>(r.lonleo),
                                      std::bit_cast<std::uint64_t>(r.latleo),
                                      std::bit_cast<std::uint64_t>(r.rgps),
                                      std::bit_cast<std::uint64_t>(r.longps),
                                      std::bit_cast<std::uint64_t>(r.latgps),
                                      std::bit_cast<std::uint64_t>(r.delay)};
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Observation &a = records[i], &b = (*got)[i];
    EXPECT_EQ(std::vector<int>({a.lab1, a.lab2, a.lab5}),
              std::vector<int>({b.lab1, b.lab2, b.lab5}));
    EXPECT_EQ(std::string(a.lab4.begin(), a.lab4.end()), std::string(b.lab4.begin(), b.lab4.end()));
    EXPECT_EQ(bits(a), bits(b));
  }
}

}  // namespace
}  // namespace roedp
