/*
 * Checks how readTiData turns free-form text into an ordered observation set: it parses 13 values
 * per record, filters by elevation and delay, computes p and sorts by it, highest first. Rec and
 * ti_line build the input text, Reader writes it to a file and reads it back, and expect_entry
 * compares a stored observation with its Rec. select_observations is also tested alone on records
 * already in memory. Failures take two forms: a path that cannot be opened gives an empty result
 * with messages, while bad values and too many records stop the run.
 */
#include "obs/readTiData.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

using testing::expect_stop;
using testing::TestIo;
using testing::write_text;

// One record of a ti file; the defaults pass the filters.
struct Rec {
  // Tests use lab1 as a marker for each record, to see which ones were kept and in what order.
  int lab1 = 26, lab2 = 100;
  double lab3 = 12.0;
  std::string lab4 = "L001";
  int lab5 = 7;
  double ele = -10, rleo = 7170, lonleo = 10.5, latleo = 30.25, rgps = 26560, longps = 1.9,
         latgps = -44.9, delay = 4.0;
};

// to_chars writes the shortest text that reads back as the same double, so the tests can compare
// with EXPECT_EQ and no tolerance. Such a text has at most 24 characters, so the buffer is large
// enough.
std::string num(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The record as a line; field (0-based) may be given another text.
std::string ti_line(const Rec& r, int field = -1, const std::string& text = "") {
  // The values stand in file order, and their index is the field number used by the refusal cases:
  // 0 lab1, 1 lab2, 5 ele, 12 delay. The default field of -1 matches none of them.
  const std::string values[13] = {std::to_string(r.lab1),
                                  std::to_string(r.lab2),
                                  num(r.lab3),
                                  r.lab4,
                                  std::to_string(r.lab5),
                                  num(r.ele),
                                  num(r.rleo),
                                  num(r.lonleo),
                                  num(r.latleo),
                                  num(r.rgps),
                                  num(r.longps),
                                  num(r.latgps),
                                  num(r.delay)};
  std::string s;
  for (int i = 0; i < 13; ++i) {
    // The replacement goes in as it is, without quoting, so it may be text that no Rec could
    // produce.
    s += i == field ? text : values[i];
    s += i < 12 ? " " : "\n";
  }
  return s;
}

std::string ti_text(const std::vector<Rec>& recs) {
  std::string s;
  for (const Rec& r : recs) s += ti_line(r);
  return s;
}

struct Reader {
  // Must stay ahead of path, whose initializer uses its directory; members are initialized in the
  // order of declaration.
  TestIo t;
  std::string path = (t.dir.path() / "ti.txt").string();
  std::optional<TiData> sti;
  // Remains -1 if the read stops with an exception, because the assignment in read is then never
  // reached.
  int status = -1;  // 0 read, 1 not opened

  void read(const std::string& content) {
    write_text(path, content);
    sti = readTiData(path, t.io);
    status = sti ? 0 : 1;
  }
};

void expect_entry(const TiData& s, std::size_t i, const Rec& r) {
  EXPECT_EQ(s.obs[i].lab1, r.lab1);
  EXPECT_EQ(s.obs[i].lab2, r.lab2);
  EXPECT_EQ(s.obs[i].lab3, r.lab3);
  // Compares four characters, so r.lab4 must be exactly four long. Records with shorter, longer or
  // quoted labels need a check of their own.
  EXPECT_EQ(std::string(s.obs[i].lab4.data(), 4), r.lab4);
  EXPECT_EQ(s.obs[i].lab5, r.lab5);
  EXPECT_EQ(s.obs[i].ele, r.ele);
  EXPECT_EQ(s.obs[i].rleo, r.rleo);
  EXPECT_EQ(s.obs[i].lonleo, r.lonleo);
  EXPECT_EQ(s.obs[i].latleo, r.latleo);
  EXPECT_EQ(s.obs[i].rgps, r.rgps);
  EXPECT_EQ(s.obs[i].longps, r.longps);
  EXPECT_EQ(s.obs[i].latgps, r.latgps);
  EXPECT_EQ(s.obs[i].delay, r.delay);
  // The constant is pi / 180. The comparison is exact, so the reader has to compute p with the
  // same expression; a rearranged formula could differ in the last bit.
  EXPECT_EQ(s.obs[i].p, r.rleo * std::cos(r.ele * 0.017453292519943295));
}

// Leaves rleo at its default, so records with the same elevation have the same p and come back in
// file order.
Rec with(double ele, double delay, int lab1 = 26) {
  Rec r;
  r.ele = ele;
  r.delay = delay;
  r.lab1 = lab1;
  return r;
}

TEST(readTiData, ElevationAndDelayFilters) {
  // The reference is the delay of the first record that passes the elevation test, and it stays
  // there. In the window case 1159 is dropped although 1158, just kept, is only 1 away: kept
  // records do not move it. With 2000 as the reference, the next case would drop 1150 and keep
  // 2100.
  const struct {
    const char* name;
    std::vector<Rec> recs;
    std::vector<int> kept;  // lab1 of the kept records, in order
  } cases[] = {
      {"reference from the first record passing the elevation test",
       {with(-3, 500, 1), with(-3, 600, 2), with(-10, 1000, 3), with(-10, 1100, 4)},
       {3, 4}},
      {"ele exactly -5 dropped", {with(-5, 1000, 1), with(-5.0000001, 1000, 2)}, {2}},
      {"window around 1000: 1158 kept, 1159 and 841 dropped",
       {with(-10, 1000, 1), with(-10, 1158, 2), with(-10, 1159, 3), with(-10, 841, 4)},
       {1, 2}},
      {"a dropped delay does not move the reference",
       {with(-10, 1000, 1), with(-10, 2000, 2), with(-10, 1150, 3), with(-10, 2100, 4)},
       {1, 3}},
      {"only dropped records", {with(-3, 1, 1), with(0, 2, 2), with(4, 3, 3)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader rd;
    rd.read(ti_text(c.recs));
    // A file whose records are all dropped still counts as read, with a count of 0; status 1 is
    // for files that cannot be opened.
    ASSERT_EQ(rd.status, 0);
    ASSERT_EQ(rd.sti->count(), static_cast<int>(c.kept.size()));
    for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(rd.sti->obs[i].lab1, c.kept[i]);
  }
}

TEST(readTiData, ImpactParameter) {
  Rec r;
  r.rleo = 6800;
  r.ele = -20;
  Reader rd;
  rd.read(ti_line(r));
  ASSERT_EQ(rd.sti->count(), 1);
  // 6800 times the cosine of 20 degrees; the sign of the elevation makes no difference.
  EXPECT_EQ(rd.sti->obs[0].p, 6389.9098213441775);
}

// p in file order 6500, 6600, 6550, 6600 (by rleo): highest first, equal p in file order.
TEST(readTiData, OrdersByImpactParameterStably) {
  std::vector<Rec> recs(4);
  const double rleo[] = {6500, 6600, 6550, 6600};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    Rec& r = recs[i];
    // Dividing by the cosine of the default elevation, -10, makes p come out at the chosen value.
    // The two records with 6600 go through the same arithmetic, so their p is equal to the last
    // bit.
    r.rleo = rleo[i] / std::cos(10 * 0.017453292519943295);
    // From here on each field gets a value that differs between the records, so a sort that moved
    // p without the rest of its record would be seen.
    r.lab1 = static_cast<int>(i) + 1;
    r.lab2 = 10 * r.lab1;
    r.lab3 = 0.5 * r.lab1;
    r.lab4 = std::string("ABCD").substr(i, 1) + "xyz";
    r.lab5 = 100 + r.lab1;
    r.lonleo = r.lab1 + 0.1;
    r.latleo = r.lab1 + 0.2;
    r.rgps = 26560 + r.lab1;
    r.longps = r.lab1 + 0.3;
    r.latgps = r.lab1 + 0.4;
    r.delay = 4 + 0.25 * r.lab1;
  }
  Reader rd;
  rd.read(ti_text(recs));
  ASSERT_EQ(rd.sti->count(), 4);
  // Indices into recs: the two with 6600 in file order, then 6550, then 6500.
  const std::size_t order[] = {1, 3, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    expect_entry(*rd.sti, i, recs[order[i]]);
  }
  EXPECT_GT(rd.sti->obs[0].p, rd.sti->obs[2].p);
  EXPECT_GT(rd.sti->obs[2].p, rd.sti->obs[3].p);

  // Enough equal keys that an unstable sort would show.
  std::vector<Rec> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back(with(-10, 4.0, i));
    // Even i gets the larger radius. The 30 even labels 0, 2, ... 58 therefore come first, then
    // the odd ones; at position 30 the expected label is 60 - 59 = 1.
    many.back().rleo = i % 2 ? 7000 : 7100;
  }
  Reader big;
  big.read(ti_text(many));
  ASSERT_EQ(big.sti->count(), 60);
  for (std::size_t i = 0; i < 60; ++i)
    EXPECT_EQ(big.sti->obs[i].lab1,
              i < 30 ? 2 * static_cast<int>(i) : 2 * static_cast<int>(i) - 59);
}

TEST(readTiData, Lab4KeepsFourCharacters) {
  // Short text is padded with blanks and long text cut. Inside quotes, blanks, commas and slashes
  // are plain characters, and a doubled quote stands for one: "x""y" has three characters and gets
  // one blank.
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {{"ABCDEF", "ABCD"}, {"AB", "AB  "}, {"'A B,C/D'", "A B,"}, {"\"x\"\"y\"", "x\"y "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    r.lab4 = c.text;
    Reader rd;
    rd.read(ti_line(r));
    ASSERT_EQ(rd.sti->count(), 1);
    EXPECT_EQ(std::string(rd.sti->obs[0].lab4.data(), 4), c.stored);
  }
}

// The filter and order of the reader on records that come from elsewhere, as another
// reader hands them over; the limit names the source.
TEST(readTiData, SelectorOnRecordsFromElsewhere) {
  std::vector<Observation> recs;
  const auto rec = [&](double ele, double delay, double rleo, int lab1) {
    Observation& o = recs.emplace_back();
    o.ele = ele;
    o.delay = delay;
    o.rleo = rleo;
    o.lab1 = lab1;
    // An impossible value, so a p that was left as it came would show in the order and in the
    // check below.
    o.p = -1;  // recomputed
  };
  rec(-2, 500, 7000, 1);    // above -5 deg
  rec(-10, 1000, 7000, 2);  // the reference delay
  rec(-10, 1200, 7100, 3);  // outside the window
  // Its p is 7100 times the cosine of 12 degrees, about 6945, against about 6894 for records 2 and
  // 5. Its delay is 100 from the reference and passes, where record 3 at 200 does not.
  rec(-12, 1100, 7100, 4);  // the highest p
  rec(-10, 1000, 7000, 5);  // equal to 2: file order
  const TiData s = select_observations(recs, "mission.nc");
  std::vector<int> order;
  for (const Observation& o : s.obs) order.push_back(o.lab1);
  EXPECT_EQ(order, (std::vector<int>{4, 2, 5}));
  EXPECT_EQ(s.obs[1].p, 7000 * std::cos(-10 * 0.017453292519943295));

  // One more than the capacity, each a copy of a record that passes both filters.
  std::vector<Observation> many(static_cast<std::size_t>(maxobs) + 1, recs[1]);
  expect_stop([&] { select_observations(many, "mission.nc"); },
              "ERROR: mission.nc: more than 3000 usable records (the capacity of an observation "
              "set)");
}

// The same two records in every layout the free form allows.
TEST(readTiData, FreeFormLayouts) {
  // Elevation -10 gives a larger p than -12 at the same radius, so a comes first in the result as
  // it does in the text.
  Rec a = with(-10, 4.0, 1), b = with(-12, 5.0, 2);
  a.lab4 = "ABCD";
  Rec quoted = a;
  quoted.lab4 = "'ABCD'";
  const std::string plain = ti_text({a, b});
  Reader ref;
  ref.read(plain);
  ASSERT_EQ(ref.sti->count(), 2);

  std::string crlf, tabs, commas;
  for (const char c : plain) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    tabs += c == ' ' ? '\t' : c;
  }
  // Blanks turn by turns into a bare comma and a comma between blanks, so both forms occur within
  // a record.
  for (std::size_t i = 0, n = 0; i < plain.size(); ++i)
    commas += plain[i] == ' ' ? (++n % 2 ? "," : " , ") : std::string(1, plain[i]);
  std::string two_lines = plain;
  // find returns the first match, so only the first record is split, between its sixth and seventh
  // values.
  two_lines[two_lines.find(" 7170")] = '\n';
  std::string trailing = plain;
  // What follows the 13th value is skipped up to the line end, even an open quote, a slash and
  // half a number, none of which would pass as a value.
  trailing.insert(trailing.find('\n'), " 99 junk 'x,/ 1.5e");
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"CRLF", crlf},
      {"tabs", tabs},
      {"commas and blanks", commas},
      {"record over two lines", two_lines},
      {"text after the 13th value", trailing},
      {"quoted lab4", ti_text({quoted, b})},
      {"no line end at the end", plain.substr(0, plain.size() - 1)},
      {"blank lines around", "\n\n" + ti_line(a) + "\n \n" + ti_line(b) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader rd;
    rd.read(c.content);
    ASSERT_EQ(rd.status, 0);
    ASSERT_EQ(rd.sti->count(), 2);
    expect_entry(*rd.sti, 0, a);
    expect_entry(*rd.sti, 1, b);
  }
}

TEST(readTiData, EndOfFile) {
  const std::string two = ti_text({with(-10, 4.0, 1), with(-11, 4.0, 2)});
  // A record that the end of the file cuts off is left out without a message, even when the cut
  // falls inside its last number. The two records before it stay, and the read counts as a
  // success.
  const struct {
    const char* name;
    std::string content;
    int count;
  } cases[] = {
      {"empty file", "", 0},
      {"blank lines only", "\n \n\t\r\n", 0},
      {"record cut short", two + "26 100 12.0 L001 7 -10 7170", 2},
      {"last value cut", two + "26 100 12.0 L001 7 -10 7170 1 2 3 4 5 4.0e", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader rd;
    rd.read(c.content);
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.sti->count(), c.count);
    EXPECT_EQ(rd.t.out.str(), "");
  }
}

// Every refusal names the file, the line of the bad value and its field, and quotes it.
TEST(readTiData, RefusesUnreadableValues) {
  const std::string good = ti_line(Rec());
  const auto bad = [](int field, const std::string& text) { return ti_line(Rec(), field, text); };
  // A record is parsed in full before it is filtered: one with elevation 0 would be dropped, but
  // its unreadable delay still stops the run. The line number is that of the value, not of the
  // record's start. In the binary case the literal is split after \x7f because the E that follows
  // would be read as part of the hex escape.
  const struct {
    const char* name;
    std::string content;
    std::string diagnostic;  // behind "ERROR: <path>:"
  } cases[] = {
      {"real in an integer field",
       good + bad(1, "1.5"),
       "2: field lab2: cannot read \"1.5\" as an integer"},
      {"exponent in an integer field",
       good + bad(1, "1e3"),
       "2: field lab2: cannot read \"1e3\" as an integer"},
      {"text in a real field",
       good + good + bad(5, "abc"),
       "3: field ele: cannot read \"abc\" as a real"},
      {"NaN", bad(12, "NaN"), "1: field delay: cannot read \"NaN\" as a real: not a finite number"},
      {"Inf", bad(5, "-Inf"), "1: field ele: cannot read \"-Inf\" as a real: not a finite number"},
      {"1e999",
       bad(12, "1e999"),
       "1: field delay: cannot read \"1e999\" as a real: beyond the range of a double"},
      {"integer beyond 32 bits",
       bad(0, "2147483648"),
       "1: field lab1: cannot read \"2147483648\" as an integer: beyond the 32-bit range"},
      {"bad value on the second line of a record",
       "26 100 12.0 L001 7\n-10 7170 x 1 2 3 4 5\n",
       "2: field lonleo: cannot read \"x\" as a real"},
      {"in a record that the filters would drop",
       good + "1 2 3 AB 5 0 7 8 9 10 11 12 z\n",
       "2: field delay: cannot read \"z\" as a real"},
      {"null value",
       "26 100 12.0,,7 -10 7170 1 2 3 4 5 6\n",
       "1: field lab4: no value before \",\" (every value must be written; empty values are not "
       "accepted)"},
      {"slash before the 13th value",
       "26 100 12.0 L001 7 -10 7170 1 2 3 4 5/\n",
       "1: field delay: \"/\" ends the record before its last value (not accepted)"},
      {"repeat count",
       "26 100 12.0 L001 7 -10 7170 2*1 3 4 5 6\n",
       "1: field lonleo: cannot read \"2*1\": repeat counts are not accepted"},
      {"bad quoted lab4",
       "26 100 12.0 'L0'01 7 -10 7170 1 2 3 4 5 6\n",
       "1: field lab4: cannot read \"'L0'01\" as a text: a closing quote must be followed by a "
       "separator"},
      {"binary file",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10) +
           std::string(50, '\0'),
       "1: field lab1: cannot read \"\\x7F\": a control character, which no ti file holds "
       "(binary data?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader rd;
    expect_stop([&] { rd.read(c.content); }, "ERROR: " + rd.path + ":" + c.diagnostic);
    EXPECT_EQ(rd.t.out.str(), "");
  }
}

TEST(readTiData, OpenFailures) {
  TestIo t;
  const std::string file = (t.dir.path() / "ti.txt").string();
  write_text(file, ti_line(Rec()));
  // The path ending in a blank differs from an existing file only by that blank, so a reader that
  // trimmed it would succeed and fail the test.
  const std::string cases[] = {
      (t.dir.path() / "missing.txt").string(),
      (t.dir.path() / "no_dir" / "ti.txt").string(),
      t.dir.path().string(),  // a directory
      file + " ",             // trailing blanks belong to the path
      "",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    // All the cases share one TestIo, so the text of the previous case has to be cleared before
    // the exact comparisons.
    t.out.str("");
    t.err.str("");
    std::string reason;
    // No exception here: the result is empty, the reason goes to the caller through the pointer,
    // and a message goes to both streams.
    EXPECT_FALSE(readTiData(path, t.io, &reason));
    EXPECT_EQ(t.out.str(), " Error! Open " + path + " failed!\n");
    const std::string expected_reason =
        path == t.dir.path().string() ? "Is a directory" : "No such file or directory";
    EXPECT_EQ(reason, expected_reason);
    EXPECT_EQ(t.err.str(), "ERROR: cannot open ti file " + path + ": " + expected_reason + "\n");
  }
  // Reading never creates a file.
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "missing.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "no_dir"));
  EXPECT_FALSE(std::filesystem::exists(file + " "));
}

// The path is used whole, however long.
TEST(readTiData, LongPath) {
  TestIo t;
  std::filesystem::path dir = t.dir.path();
  // Five names of 60 characters with their separators add 305 to the path, while each name stays
  // below the usual limit of 255.
  for (int i = 0; i < 5; ++i) dir /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ti.txt").string();
  ASSERT_GT(path.size(), 300U);
  write_text(path, ti_line(Rec()));
  const std::optional<TiData> sti = readTiData(path, t.io);
  ASSERT_TRUE(sti);
  EXPECT_EQ(sti->count(), 1);
}

// 3000 usable records fill the set; one more is refused before anything is written.
TEST(readTiData, Capacity) {
  std::string text;
  for (int i = 0; i < maxobs; ++i) {
    // The elevation falls from -10 to -39.99, so p falls along the file and record i must end at
    // position i. The delay is the same throughout, so the window drops nothing.
    text += ti_line(with(-10.0 - 0.01 * i, 4.0, i));
    // Adds 1000 records that fail the elevation test, so the file holds 4000 while only 3000
    // count.
    if (i % 3 == 0) text += ti_line(with(-1, 4.0, -i));  // dropped ones do not count
  }
  Reader rd;
  rd.read(text);
  ASSERT_EQ(rd.status, 0);
  ASSERT_EQ(rd.sti->count(), maxobs);
  EXPECT_EQ(rd.sti->obs[0].lab1, 0);
  EXPECT_EQ(rd.sti->obs[maxobs - 1].lab1, maxobs - 1);

  Reader over;
  // The extra record passes the filters and is number 3001. The line after it is unreadable, yet
  // the expected error is the one about the capacity, so the limit has to be checked as records
  // are taken in and not after the whole file is parsed.
  expect_stop([&] { over.read(text + ti_line(with(-40, 4.0, 1)) + "1 2 x\n"); },
              "ERROR: " + over.path +
                  ": more than 3000 usable records (the capacity of an observation set)");
}

}  // namespace
}  // namespace roedp
