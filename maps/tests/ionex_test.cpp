/*
 * Checks VtecMaps, which reads IONEX maps of total electron content and looks values up in them,
 * against a synthetic example file and variants of it. The tests load the example as lines, change
 * whole lines or fixed columns, join them again and hand the text to VtecMaps::parse, or write it
 * to a temporary directory for VtecMaps::read. Edits find their line by label or by a fixed
 * number, so the layout of the example is part of the tests: a header line added there shifts the
 * numbers used in the invalid cases.
 */
#include "maps/ionex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "common/testing/test_support.hpp"

namespace roedp::maps {
namespace {

namespace fs = std::filesystem;

// ROEDP_SOURCE_DIR must be set to the directory that holds tests/maps, since a path cannot be
// built from the null pointer getenv gives otherwise.
fs::path fixtures() { return fs::path(std::getenv("ROEDP_SOURCE_DIR")) / "tests" / "maps"; }

std::vector<std::string> example_lines() {
  return testing::split_lines(testing::read_text(fixtures() / "example_synthetic.21i"));
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The line (1-based) of the example file whose label is `label`, the n-th such.
std::size_t find_label(const std::vector<std::string>& lines, const std::string& label, int n = 1) {
  // Labels start at column 61; the size test keeps substr from throwing on shorter lines. As &&
  // stops early, n goes down only on a match: with n = 2 the first match leaves 1 and the second
  // is returned.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].size() > 60 && lines[i].substr(60).starts_with(label) && --n == 0) return i + 1;
  throw std::runtime_error("no " + label);
}

double utc_s(const std::string& iso) {
  // YYYY-MM-DDTHH:MM:SS
  std::tm tm{};
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // timegm takes the fields as UTC; mktime would shift the result by the local time zone of the
  // machine.
  return static_cast<double>(timegm(&tm));
}

TEST(Ionex, ReadsTheExampleMap) {
  const VtecMaps m = VtecMaps::parse(join(example_lines()), "example.21i");
  const Grid& g = m.grid();
  // From 87.5 to -87.5 in steps of 2.5 there are 175 / 2.5 + 1 = 71 rows, and from -180 to 180 in
  // steps of 5 there are 73 columns, the last on the same meridian as the first.
  EXPECT_EQ(g.nlat, 71);
  EXPECT_EQ(g.nlon, 73);
  EXPECT_TRUE(g.global);
  EXPECT_DOUBLE_EQ(g.dlat, -2.5);
  ASSERT_EQ(m.maps().size(), 2U);
  EXPECT_EQ(m.maps()[1].epoch_s - m.maps()[0].epoch_s, 7200.0);
  EXPECT_DOUBLE_EQ(m.maps()[0].tecu[0], 4.0);  // 40 x 10^-1
  EXPECT_TRUE(m.notes().empty());
}

// Every point of the points file: the value to 1e-6 TECU, or missing / not covered. The
// points between the maps hold the values of maps rotated with the Sun; the file gives the
// value without the rotation too, which must be far from it.
TEST(Ionex, PointsOfTheExample) {
  const VtecMaps m = VtecMaps::parse(join(example_lines()), "example.21i");
  const std::vector<std::string> rows =
      testing::split_lines(testing::read_text(fixtures() / "example_points.csv"));
  // One heading row and 13 points; the fixed count keeps a shortened file from passing with fewer
  // checks.
  ASSERT_EQ(rows.size(), 14U);
  int rotated = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::istringstream in(rows[i]);
    std::string utc, lat, lon, expected, what;
    std::getline(in, utc, ',');
    std::getline(in, lat, ',');
    std::getline(in, lon, ',');
    std::getline(in, expected, ',');
    // Read without a delimiter, so the remark may itself hold commas.
    std::getline(in, what);
    SCOPED_TRACE(rows[i]);
    const Lookup l = m.vtec(utc_s(utc), std::stod(lat), std::stod(lon));
    if (expected == "missing") {
      EXPECT_NE(l.status, LookupStatus::ok);
      // The remark tells the two failures apart: a point whose remark mentions a corner must be
      // reported as missing, the others as outside the coverage.
      if (what.find("corner") != std::string::npos)
        EXPECT_EQ(l.status, LookupStatus::missing);
      else
        EXPECT_EQ(l.status, LookupStatus::not_covered);
      continue;
    }
    ASSERT_EQ(l.status, LookupStatus::ok);
    EXPECT_NEAR(l.tecu, std::stod(expected), 1e-6);
    const std::size_t w = what.find("without the rotation it would be ");
    if (w != std::string::npos) {
      // The phrase searched for is 33 characters long, so the number starts right after it; stod
      // ignores what follows the number.
      const double unrotated = std::stod(what.substr(w + 33));
      if (std::abs(unrotated - std::stod(expected)) > 1e-3) ++rotated;
    }
  }
  // Agreement alone proves little where the rotation hardly changes the value, so at least four
  // points must differ from their unrotated value by more than 1e-3 TECU.
  EXPECT_GE(rotated, 4);
}

TEST(Ionex, RegionalGridDoesNotWrap) {
  std::vector<std::string> lines = example_lines();
  // The same values, declared over 0..360 instead of -180..180 and not global: 360 - 5.
  for (std::string& l : lines) {
    // This text stands in the header and in the row records, which must agree, as the row_lon case
    // below shows. Both texts are 18 characters wide, so the columns after them stay in place.
    if (l.find("-180.0 180.0   5.0") != std::string::npos)
      l.replace(l.find("-180.0 180.0   5.0"), 18, "   0.0 355.0   5.0");
  }
  // Drop the last value of every row: 72 values per row.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(lines[i]);
    if (lines[i].find("LAT/LON1/LON2/DLON/H") != std::string::npos) {
      // A row of 73 values of five columns takes four lines of 16 and a fifth of 9. Cutting the
      // fifth to 40 columns keeps 8, so 4 x 16 + 8 = 72 values remain, which matches 355 / 5 + 1.
      for (int k = 1; k <= 4; ++k) out.push_back(lines[i + static_cast<std::size_t>(k)]);
      out.push_back(lines[i + 5].substr(0, 40));
      i += 5;
    }
  }
  const VtecMaps m = VtecMaps::parse(join(out), "regional.21i");
  EXPECT_FALSE(m.grid().global);
  // 356 lies beyond the last column at 355, where a global grid would carry on to its first
  // column; -1 is the same meridian as 359 and falls into the same opening.
  EXPECT_EQ(m.vtec(m.maps()[0].epoch_s, 10, 356).status, LookupStatus::not_covered);
  EXPECT_EQ(m.vtec(m.maps()[0].epoch_s, 10, -1).status, LookupStatus::not_covered);
  EXPECT_EQ(m.vtec(m.maps()[0].epoch_s, 10, 355).status, LookupStatus::ok);
}

// Each invalid variant of the example (the faults of the invalid maps of the fixtures, made
// from the good file by the one change each holds): an error naming the file, the line where
// there is one, and the fault.
TEST(Ionex, InvalidMapsAreErrors) {
  using Edit = void (*)(std::vector<std::string>&);
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const auto set_field =
      [](std::vector<std::string>& l, std::size_t line, std::size_t col, const std::string& text) {
        // Line and column count from 1, as in the error messages. The text overwrites as many
        // characters as it has, so it must be padded to the full field width.
        l[line - 1].replace(col - 1, text.size(), text);
      };
  // The edits are stored as plain function pointers, so their lambdas cannot capture; a static
  // variable is usable without capture.
  static auto field = set_field;
  const Case cases[] = {
      {"nmaps",
       [](std::vector<std::string>& l) {
         field(l, find_label(l, "# OF MAPS IN FILE"), 1, "     3");
       },
       "bad.21i: header says 3 maps, file holds 2"},
      {"short_row",
       [](std::vector<std::string>& l) { l.erase(l.begin() + 25); },
       "bad.21i: line 26: row at latitude 87.5 has 64 values, expected 73"},
      {"grid",
       [](std::vector<std::string>& l) {
         // Column 15 holds DLAT, the third field of six columns after two blanks. The latitudes
         // span 175 degrees, and 175 / 3 is 58.33 steps.
         field(l, find_label(l, "LAT1 / LAT2 / DLAT"), 15, "  -3.0");
       },
       "bad.21i: line 14: LAT1 / LAT2 / DLAT: grid ends are not a whole number of steps apart"},
      {"value",
       [](std::vector<std::string>& l) { field(l, 22, 1, "  1x7"); },
       "bad.21i: line 22: columns 1-5: TEC value '  1x7' is not an integer"},
      {"negative",
       [](std::vector<std::string>& l) { field(l, 22, 1, "  -12"); },
       "bad.21i: line 22: negative TEC value in the row at latitude 87.5"},
      {"no_header_end",
       [](std::vector<std::string>& l) { l.erase(l.begin() + 17); },
       "bad.21i: no END OF HEADER record"},
      {"epoch_order",
       [](std::vector<std::string>& l) { field(l, 449, 19, "     0"); },
       "bad.21i: line 449: map 2 epoch not after the previous map's"},
      {"dim3",
       [](std::vector<std::string>& l) { field(l, find_label(l, "MAP DIMENSION"), 1, "     3"); },
       "bad.21i: line 12: only 2-dimensional maps (one height, DHGT = 0) are supported"},
      {"two_heights",
       [](std::vector<std::string>& l) {
         field(l, find_label(l, "HGT1 / HGT2 / DHGT"), 15, "  10.0");
       },
       "bad.21i: line 13: only 2-dimensional maps"},
      {"truncated",
       [](std::vector<std::string>& l) { l.resize(486); },
       "bad.21i: file ends inside TEC map 2"},
      {"first_epoch",
       [](std::vector<std::string>& l) {
         // Column 19 is the hour, after year, month and day of six columns each.
         field(l, find_label(l, "EPOCH OF FIRST MAP"), 19, "     1");
       },
       "bad.21i: EPOCH OF FIRST MAP 2021-06-01 01:00:00 UTC is not the epoch of map 1"},
      {"row_twice",
       [](std::vector<std::string>& l) {
         field(l, find_label(l, "LAT/LON1/LON2/DLON/H", 2), 3, "  87.5");
       },
       "bad.21i: line 27: latitude 87.5 appears twice in TEC map 1"},
      {"row_lon",
       [](std::vector<std::string>& l) { field(l, 21, 21, "   2.5"); },
       "bad.21i: line 21: row at latitude 87.5: LON1, LON2, DLON differ from the header's"},
      {"not_first",
       [](std::vector<std::string>& l) { std::swap(l[0], l[1]); },
       "bad.21i: line 1: the first record is not IONEX VERSION / TYPE"},
      {"no_lon",
       [](std::vector<std::string>& l) { l.erase(l.begin() + 14); },
       "bad.21i: no LON1 / LON2 / DLON record in the header"},
      {"map_number",
       [](std::vector<std::string>& l) { field(l, 448, 1, "     3"); },
       "bad.21i: line 448: TEC map number 3, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the edits do not add up.
    std::vector<std::string> lines = example_lines();
    c.edit(lines);
    try {
      VtecMaps::parse(join(lines), "bad.21i");
      ADD_FAILURE() << "no error";
    } catch (const MapError& e) {
      // Only the start of the message is compared, so a case may give a shortened text, as
      // two_heights does.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

class IonexFiles : public ::testing::Test {
 protected:
  // The example split into one file per map (each a valid file of one map).
  void SetUp() override {
    const std::vector<std::string> l = example_lines();
    const std::size_t end_header = find_label(l, "END OF HEADER");
    const std::size_t start2 = find_label(l, "START OF TEC MAP", 2);
    const std::size_t end2 = find_label(l, "END OF TEC MAP", 2);
    std::vector<std::string> head(l.begin(), l.begin() + static_cast<long>(end_header));
    head[find_label(l, "# OF MAPS IN FILE") - 1].replace(0, 6, "     1");
    std::vector<std::string> a = head, b = head;
    // With one map left, the first and last epochs in the header must be equal. The copied record
    // brings the wrong label along, so columns 61 to 80 are rewritten. Positions are looked up in
    // the unedited l, whose header lines have the same indices.
    a[find_label(l, "EPOCH OF LAST MAP") - 1] = l[find_label(l, "EPOCH OF FIRST MAP") - 1];
    a[find_label(l, "EPOCH OF LAST MAP") - 1].replace(60, 20, "EPOCH OF LAST MAP   ");
    b[find_label(l, "EPOCH OF FIRST MAP") - 1] = l[find_label(l, "EPOCH OF LAST MAP") - 1];
    b[find_label(l, "EPOCH OF FIRST MAP") - 1].replace(60, 20, "EPOCH OF FIRST MAP  ");
    a.insert(a.end(),
             l.begin() + static_cast<long>(end_header),
             l.begin() + static_cast<long>(start2) - 1);
    b.insert(
        b.end(), l.begin() + static_cast<long>(start2) - 1, l.begin() + static_cast<long>(end2));
    // Index end_header is the first line after the header, the start record of the map. Maps are
    // numbered from 1 within a file, so the start and end records both change from 2 to 1.
    b[end_header].replace(0, 6, "     1");
    b[b.size() - 1].replace(0, 6, "     1");
    map1_ = (dir_.path() / "map1.21i").string();
    map2_ = (dir_.path() / "map2.21i").string();
    testing::write_text(map1_, join(a));
    testing::write_text(map2_, join(b));
    whole_ = (fixtures() / "example_synthetic.21i").string();
  }
  testing::TempDir dir_;
  std::string map1_, map2_, whole_;
};

TEST_F(IonexFiles, MergedInTimeAsOneFile) {
  const VtecMaps one = VtecMaps::read(std::vector<std::string>{whole_});
  // Given in the wrong order, and the first map twice: the first given is kept, with a note.
  const VtecMaps merged = VtecMaps::read(std::vector<std::string>{map2_, map1_, whole_});
  ASSERT_EQ(merged.maps().size(), 2U);
  EXPECT_EQ(merged.maps()[0].file, map1_);
  EXPECT_EQ(merged.maps()[1].file, map2_);
  // One note for each of the two epochs that whole_ repeats.
  ASSERT_EQ(merged.notes().size(), 2U);
  EXPECT_NE(merged.notes()[0].find("the first is kept"), std::string::npos);
  // Three quarters of the way through the 7200 s between the maps, so both maps enter the value.
  const double t = one.maps()[0].epoch_s + 5400;
  EXPECT_EQ(merged.vtec(t, -12.7, 101.1).tecu, one.vtec(t, -12.7, 101.1).tecu);
  // One map alone covers its own epoch only.
  const VtecMaps single = VtecMaps::read(std::vector<std::string>{map1_});
  EXPECT_EQ(single.vtec(one.maps()[0].epoch_s, 40, 120).status, LookupStatus::ok);
  EXPECT_EQ(single.vtec(one.maps()[0].epoch_s + 1, 40, 120).status, LookupStatus::not_covered);
}

TEST_F(IonexFiles, GridsMustAgreeAndFilesMustOpen) {
  std::vector<std::string> l = testing::split_lines(testing::read_text(map2_));
  for (std::string& s : l)
    if (s.find("LAT1 / LAT2 / DLAT") != std::string::npos) s.replace(2, 18, "  87.5 -85.0  -2.5");
  std::vector<std::string> cut;
  bool skip = false;
  for (const std::string& s : l) {  // drop the row at -87.5
    // The flag set at a latitude record holds for the value lines below it, until the next
    // latitude record or the end of the map. That leaves (87.5 + 85) / 2.5 + 1 = 70 rows, as the
    // edited header says.
    if (s.find("LAT/LON1/LON2/DLON/H") != std::string::npos) skip = s.substr(2, 6) == " -87.5";
    if (s.find("END OF TEC MAP") != std::string::npos) skip = false;
    if (!skip) cut.push_back(s);
  }
  const std::string other = (dir_.path() / "other.21i").string();
  testing::write_text(other, join(cut));
  // The file must be valid alone, so that the error below can only come from combining the two
  // grids.
  EXPECT_NO_THROW(VtecMaps::read(std::vector<std::string>{other}));
  EXPECT_THROW(VtecMaps::read(std::vector<std::string>{map1_, other}), MapError);
  try {
    VtecMaps::read(std::vector<std::string>{(dir_.path() / "none.21i").string()});
    ADD_FAILURE();
  } catch (const MapError& e) {
    EXPECT_NE(std::string(e.what()).find("none.21i: cannot open: No such file"), std::string::npos);
  }
}

}  // namespace
}  // namespace roedp::maps
