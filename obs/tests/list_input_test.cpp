/*
 * Checks the free-form value reader, ListInput, in two ways: single values are read by one typed
 * call and compared directly, while whole inputs go through a helper that reads integer, text and
 * real in turn and writes the outcome as one string. That string holds the records accepted, then
 * either the end of the input or the error with its line, so one comparison covers values, line
 * counting and message. The helper takes its input from memory or from a file descriptor, and the
 * later tests require the same string from both. Error texts are compared in full, so changing a
 * message means changing the tables here.
 */
#include "obs/list_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using Got = ListInput::Got;

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal; the cases "-0" and
// "-1e-400" depend on it.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Without a precision argument, to_chars writes the shortest text that reads back as the same
// double, such as "2.5" or "7.25e-07". It adds no terminating NUL, so the string is built from the
// returned end pointer.
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Reads records of (integer, text of 4, real) to the end of the input: "1|AB  |2.5" per
// record, then "EOF" or "ERR <line>: <message>", joined by "; ".
std::string records(ListInput& in) {
  // Grows only by complete records: when the input ends or fails after the integer or the text,
  // those parts are dropped, so "3 CD" at the end of the input leaves no trace before "EOF".
  std::string out;
  for (;;) {
    std::int32_t i = 0;
    std::array<char, 4> t{};
    double r = 0;
    // The chain stops at the first call that does not return a value and keeps its status in g, so
    // the two checks below serve all three fields.
    Got g = in.integer(i);
    if (g == Got::value) g = in.text(t);
    if (g == Got::value) g = in.real(r);
    if (g == Got::end_of_file) return out + "EOF";
    if (g == Got::error) return out + "ERR " + std::to_string(in.line()) + ": " + in.error();
    out += std::to_string(i) + "|" + std::string(t.data(), t.size()) + "|" + shortest(r) + "; ";
    // The record is already in the output here, so an error in the rest of its line shows after
    // it, as in "1|AB  |2; ERR 1: ...". An end of file needs no check, because the next integer()
    // reports it.
    if (in.end_record() == Got::error)
      return out + "ERR " + std::to_string(in.line()) + ": " + in.error();
  }
}

std::string records(std::string_view content) {
  ListInput in(content);
  return records(in);
}

// The same content read from a file, block by block.
std::string records_from_file(const std::string& content) {
  testing::TempDir dir;
  const auto path = dir.path() / "in.txt";
  testing::write_text(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  // ASSERT_GE cannot be used here: it returns without a value, which a function returning a string
  // does not allow.
  EXPECT_GE(fd, 0);
  ListInput in(fd);
  // The outcome, error text included, is collected into a string of its own while the descriptor
  // is still open; the test opened the descriptor and closes it itself.
  std::string r = records(in);
  ::close(fd);
  return r;
}

// Each value as gfortran 12 reads it into a real(8).
TEST(ListInput, RealSpellings) {
  const double max = std::numeric_limits<double>::max();
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1", 1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"+2", 2.0},
      {"007.50", 7.5},
      {"-1.5e3", -1500.0},
      {"1.5E+03", 1500.0},
      {"1.5d3", 1500.0},
      {"1.5D-3", 0.0015},
      {"1.5q3", 1500.0},
      {"1.5Q-3", 0.0015},
      {"1.5+3", 1500.0},
      {"15-1", 1.5},
      {"-.5e-003", -0.0005},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999999999999999999", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"9007199254740993", 9007199254740992.0},  // a tie, to even
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"1.7976931348623158e308", max},
      {"6389.9098213441775", 6389.9098213441775},
      {"0.0000000000000000000000000000000000000001e40", 1.0},
      {"100000000000000000000000000000000000000000e-41", 1.0},
  };
  // The largest double is about 1.79769313486231571e308. The spelling ending in 158 rounds down to
  // it and is accepted, while the one ending in 159, among the refused values below, rounds past
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string content = std::string(c.text) + "\n";
    ListInput in(content);
    // A start value that no case expects, so a reader that reports success without storing
    // anything fails the comparison.
    double v = 12345;
    ASSERT_EQ(in.real(v), Got::value) << in.error();
    EXPECT_EQ(bits(v), bits(c.value)) << shortest(v);
  }
  // Out of range by the mantissa's length, not by the exponent's sign.
  const std::string zeros(400, '0');
  // The first number is 1e-401 times 1e50, or 1e-351, below the smallest subnormal, so it reads as
  // 0 despite its positive exponent. The second is 1e400 times 1e-50, or 1e350, and overflows
  // despite its negative one.
  const std::string content = "0." + zeros + "1e50 1" + zeros + "e-50\n";
  ListInput in(content);
  double v = 1;
  EXPECT_EQ(in.real(v), Got::value);
  EXPECT_EQ(bits(v), bits(0.0));
  EXPECT_EQ(in.real(v), Got::error);
  // Messages quote at most 40 characters of a value: here the leading 1 and 39 zeros, then "...".
  EXPECT_EQ(
      in.error(),
      "cannot read \"1" + zeros.substr(0, 39) + "...\" as a real: beyond the range of a double");
}

// Covers malformed spellings, non-finite names, overflow and repeat counts. Underflow is not among
// them: a value too small becomes a signed zero, while one too large is an error.
TEST(ListInput, RefusedValues) {
  const struct {
    const char* text;
    const char* error;
  } reals[] = {
      {"1.5x", "cannot read \"1.5x\" as a real"},
      {"1.5e", "cannot read \"1.5e\" as a real"},
      {"1.5e3.0", "cannot read \"1.5e3.0\" as a real"},
      {"1.5.3", "cannot read \"1.5.3\" as a real"},
      {"1.5e+-3", "cannot read \"1.5e+-3\" as a real"},
      {".", "cannot read \".\" as a real"},
      {"+.e3", "cannot read \"+.e3\" as a real"},
      {"e5", "cannot read \"e5\" as a real"},
      {"0x10", "cannot read \"0x10\" as a real"},
      {"-", "cannot read \"-\" as a real"},
      {"1e5\v",
       "cannot read \"1e5\\x0B\": a control character, which no ti file holds (binary data?)"},
      {"infx", "cannot read \"infx\" as a real"},
      {"NaN", "cannot read \"NaN\" as a real: not a finite number"},
      {"nan(q)", "cannot read \"nan(q)\" as a real: not a finite number"},
      {"-Inf", "cannot read \"-Inf\" as a real: not a finite number"},
      {"+INFINITY", "cannot read \"+INFINITY\" as a real: not a finite number"},
      {"1e999", "cannot read \"1e999\" as a real: beyond the range of a double"},
      {"-1e999", "cannot read \"-1e999\" as a real: beyond the range of a double"},
      {"1.7976931348623159e308",
       "cannot read \"1.7976931348623159e308\" as a real: beyond the range of a double"},
      {"2*3", "cannot read \"2*3\": repeat counts are not accepted"},
  };
  for (const auto& c : reals) {
    SCOPED_TRACE(c.text);
    const std::string content = std::string(c.text) + "\n";
    ListInput in(content);
    double v = 0;
    EXPECT_EQ(in.real(v), Got::error);
    EXPECT_EQ(in.error(), c.error);
  }
  // A blank ends a value, so "- 1" fails on the sign alone. 2^64 + 1 would wrap to 1 in unsigned
  // 64-bit arithmetic, so this case catches a range check made only after accumulating the digits.
  const struct {
    const char* text;
    const char* error;
  } integers[] = {
      {"1.0", "cannot read \"1.0\" as an integer"},
      {"1e3", "cannot read \"1e3\" as an integer"},
      {"1x", "cannot read \"1x\" as an integer"},
      {"T", "cannot read \"T\" as an integer"},
      {"- 1", "cannot read \"-\" as an integer"},
      {"2147483648", "cannot read \"2147483648\" as an integer: beyond the 32-bit range"},
      {"-2147483649", "cannot read \"-2147483649\" as an integer: beyond the 32-bit range"},
      {"18446744073709551617",  // 2^64 + 1
       "cannot read \"18446744073709551617\" as an integer: beyond the 32-bit range"},
      {"2*7", "cannot read \"2*7\": repeat counts are not accepted"},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.text);
    const std::string content = std::string(c.text) + "\n";
    ListInput in(content);
    std::int32_t v = 0;
    EXPECT_EQ(in.integer(v), Got::error);
    EXPECT_EQ(in.error(), c.error);
  }
}

TEST(ListInput, IntegerRange) {
  ListInput in("+5 -0 007 2147483647 -2147483648\n");
  // The lowest value is written as a subtraction because 2147483648 does not fit an int; the plain
  // literal would have a wider type and the braced list could no longer be deduced.
  for (const std::int32_t expected : {5, 0, 7, 2147483647, -2147483647 - 1}) {
    std::int32_t v = 1;
    ASSERT_EQ(in.integer(v), Got::value) << in.error();
    EXPECT_EQ(v, expected);
  }
}

// A text is cut or padded with blanks on the right to the size of the array. Inside quotes a
// doubled quote stands for one, so 'AB''C' gives AB'C, and a line end is dropped. In a word that
// does not start with a quote, quotes are ordinary characters.
TEST(ListInput, Texts) {
  const struct {
    const char* text;
    const char* value;  // 4 characters
  } cases[] = {
      {"ABCDEF", "ABCD"},
      {"AB", "AB  "},
      {"'AB CD'", "AB C"},
      {"\"ABCDE\"", "ABCD"},
      {"'AB''C'", "AB'C"},
      {"\"A\"\"B\"", "A\"B "},
      {"'A\"B'", "A\"B "},
      {"''", "    "},
      {"AB'C", "AB'C"},
      {"A'B'C", "A'B'"},
      {"12", "12  "},
      {"1.5e3", "1.5e"},
      {"*", "*   "},
      {"'A,B/'", "A,B/"},
      {"'AB\r\nCD'", "ABCD"},
      {"'AB'/", "AB  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string content = std::string(c.text) + "\n";
    ListInput in(content);
    std::array<char, 4> v{};
    ASSERT_EQ(in.text(v), Got::value) << in.error();
    // The array holds exactly four characters and no terminator, so its size must be passed.
    EXPECT_EQ(std::string(v.data(), v.size()), c.value);
  }
  // A star is refused only after a count: "2*AB" fails here, while a lone "*" is a valid text
  // above. A slash counts as a separator after a closing quote, but "C" and "!" do not.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"'AB'C", "cannot read \"'AB'C\" as a text: a closing quote must be followed by a separator"},
      {"'AB'!", "cannot read \"'AB'!\" as a text: a closing quote must be followed by a separator"},
      {"2*AB", "cannot read \"2*AB\": repeat counts are not accepted"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string content = std::string(c.text) + "\n";
    ListInput in(content);
    std::array<char, 4> v{};
    EXPECT_EQ(in.text(v), Got::error);
    EXPECT_EQ(in.error(), c.error);
  }
}

// Separators, line ends and the end of the file; the expected readings are gfortran's, except
// for null values, slashes and repeat counts, which are refused.
TEST(ListInput, RecordsAndSeparators) {
  // A single comma may stand on either side of a line end, but two with only a line end between
  // them enclose an empty value. An incomplete number such as "1.5e" is a cut record when the
  // input ends right there, and an error when a line end follows. Errors give the line of the
  // offending character or value, not the line where the record began.
  const struct {
    const char* name;
    const char* content;
    const char* read;
  } cases[] = {
      {"blanks", "1 AB 2.5\n", "1|AB  |2.5; EOF"},
      {"tabs", "1\tAB\t\t2.5\n", "1|AB  |2.5; EOF"},
      {"commas and blanks", "1 ,AB,  2.5\n-3,CD ,4\n", "1|AB  |2.5; -3|CD  |4; EOF"},
      {"semicolons", "1;AB ; 2.5\n", "1|AB  |2.5; EOF"},
      {"CRLF", "1 AB 2.5\r\n3 CD 4\r\n", "1|AB  |2.5; 3|CD  |4; EOF"},
      {"over lines and blank lines", "1\n\nAB\n  2.5\n3 CD 4\n", "1|AB  |2.5; 3|CD  |4; EOF"},
      {"rest of the line skipped",
       "1 AB 2.5 junk 'open ,,/\n3 CD 4\n",
       "1|AB  |2.5; 3|CD  |4; EOF"},
      {"slash after the last value", "1 AB 2.5/ x\n", "1|AB  |2.5; EOF"},
      {"last line without a line end", "1 AB 2.5\n3 CD 4", "1|AB  |2.5; 3|CD  |4; EOF"},
      {"empty", "", "EOF"},
      {"blank lines only", "\n  \r\n\t\n", "EOF"},
      {"cut short by the end", "1 AB 2.5\n3 CD", "1|AB  |2.5; EOF"},
      {"value cut by the end", "1 AB 2.5\n3 CD 1.5e", "1|AB  |2.5; EOF"},
      {"sign cut by the end", "1 AB 2.5\n3 CD -", "1|AB  |2.5; EOF"},
      {"infinity cut by the end", "1 AB 2.5\n3 CD -IN", "1|AB  |2.5; EOF"},
      {"quote left open", "1 AB 2.5\n3 'CD 4\n", "1|AB  |2.5; EOF"},
      {"quoted text over lines", "1 'A\nB' 2.5\n3 CD 4\n", "1|AB  |2.5; 3|CD  |4; EOF"},
      {"comma after a line end joins", "1\n,AB,2.5\n", "1|AB  |2.5; EOF"},
      {"comma before a line end", "1,\nAB 2.5\n", "1|AB  |2.5; EOF"},
      {"comma after a blank first line", "\n,1 AB 2.5\n", "1|AB  |2.5; EOF"},
      {"exponent letter cut, not at the end",
       "1 AB 1.5e\n",
       "ERR 1: cannot read \"1.5e\" as a real"},
      {"null between commas",
       "1 AB 2.5\n3,,CD 4\n",
       "1|AB  |2.5; ERR 2: no value before \",\" (every value must be written; empty values are "
       "not accepted)"},
      {"null across a line end",
       "1,\n,AB 2.5\n",
       "ERR 2: no value before \",\" (every value must be written; empty values are not "
       "accepted)"},
      {"semicolon after a line end",
       "1\n;AB 2.5\n",
       "ERR 2: no value before \";\" (every value must be written; empty values are not "
       "accepted)"},
      {"comma starting a record",
       ",1 AB 2.5\n",
       "ERR 1: no value before \",\" (every value must be written; empty values are not "
       "accepted)"},
      {"slash inside a record",
       "1 AB\n/2.5\n",
       "ERR 2: \"/\" ends the record before its last value (not accepted)"},
      {"repeat count",
       "1 AB 2.5\n\n2*3 CD 4\n",
       "1|AB  |2.5; ERR 3: cannot read \"2*3\": repeat counts are not accepted"},
      {"bad value on its own line", "1 AB\n\nx\n", "ERR 3: cannot read \"x\" as a real"},
      {"bad value after quoted lines", "1 'A\n\nB' x\n", "ERR 3: cannot read \"x\" as a real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(c.content), c.read);
  }
}

// Garbage is refused at the first byte no ti file holds, or at a value too long for any field,
// with a bounded, printable diagnostic: never a crash, never the whole input in memory.
TEST(ListInput, BinaryContent) {
  // Far longer than the 4096 characters a value may have, so the reader has to give up partway
  // through it.
  const std::string zs(100000, 'Z');
  // The contents are std::string rather than C strings, and those with a NUL byte pass their
  // length, since construction from a plain literal would stop at that byte.
  const struct {
    const char* name;
    std::string content;
    std::string read;
  } cases[] = {
      {"NUL first",
       std::string("\0\x01\xFE", 3) + zs + "\n",
       "ERR 1: cannot read \"\\x00\": a control character, which no ti file holds (binary data?)"},
      {"inside a value",
       std::string("1 AB 2.\x01\n"),
       "ERR 1: cannot read \"2.\\x01\": a control character, which no ti file holds (binary "
       "data?)"},
      {"between values",
       std::string("1 AB\n\x1b 2\n"),
       "ERR 2: cannot read \"\\x1B\": a control character, which no ti file holds (binary "
       "data?)"},
      {"in a quoted text",
       std::string("1 'A\x7f' 2\n"),
       "ERR 1: cannot read \"'A\\x7F\": a control character, which no ti file holds (binary "
       "data?)"},
      {"in the rest of a record's line",
       std::string("1 AB 2 junk\0\n3 CD 4\n", 21),
       "1|AB  |2; ERR 1: cannot read \"\\x00\": a control character, which no ti file holds "
       "(binary data?)"},
      {"an overlong value",
       zs,
       "ERR 1: cannot read \"" + std::string(40, 'Z') +
           "...\": a value longer than 4096 characters, which no ti file holds"},
      {"an overlong quoted text",
       "1 '" + zs,
       "ERR 1: cannot read \"'" + std::string(39, 'Z') +
           "...\": a value longer than 4096 characters, which no ti file holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(c.content), c.read);
    // The source must not show in the outcome: same records, same line number, same quoted start
    // of the value.
    EXPECT_EQ(records_from_file(c.content), c.read);
  }
  // What every ti file may hold passes: tabs, CRs, form feeds, bytes of UTF-8 texts, and a
  // value of exactly the longest length.
  EXPECT_EQ(records("1\t'\xC3\xA9'\r\n2.5 \f\n"), "1|\xC3\xA9  |2.5; EOF");
  // The limit is inclusive: 4096 characters are accepted, and the field keeps the first four.
  EXPECT_EQ(records("1 " + std::string(4096, 'A') + " 2\n"), "1|AAAA|2; EOF");
}

// Read block by block, values and records that straddle the blocks read as from memory.
TEST(ListInput, FileReadInBlocks) {
  // Line lengths and layout vary with i, so that block boundaries fall at different places within
  // a record. For i = 7 the text is "7", a line end, "'T7'", three blanks and "7.25e-7 rest of
  // line", which reads as 7|T7  |7.25e-07.
  std::string content;
  for (int i = 0; i < 30000; ++i) {
    content += std::to_string(i) + (i % 7 == 0 ? "\n" : " ") + "'T" + std::to_string(i % 13) +
               "' " + std::string(static_cast<std::size_t>(i % 5), ' ') + std::to_string(i) +
               ".25e-" + std::to_string(i % 9) + " rest of line\n";
  }
  // Requires more than 262144 bytes, so that shrinking the loop cannot quietly turn this into a
  // test of a small file.
  ASSERT_GT(content.size(), 4U << 16);
  const std::string expected = records(content);
  // Makes sure the reference reading reached the end of the input; otherwise two readings that
  // stop at the same error would also compare equal.
  ASSERT_EQ(expected.substr(expected.size() - 5), "; EOF");
  EXPECT_EQ(records_from_file(content), expected);
  // A record cut short by the end of the file, also inside a value.
  EXPECT_EQ(records_from_file(content + "7 'AB"), expected);
  // The integer and the text of the added record are complete here and only the real is cut, yet
  // the whole record must disappear.
  EXPECT_EQ(records_from_file(content + "7 AB 1.5e"), expected);
}

}  // namespace
}  // namespace roedp
