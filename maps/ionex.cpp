/*
 * Reads IONEX 1.x text into a time-ordered series of TEC grids and interpolates vertical TEC from
 * it. The parser takes the header first, because every map row is checked against its grid, then
 * the maps one by one through a shared line position; any violation throws a MapError that starts
 * with the file name. Several files are merged into one series on one grid. A lookup finds the two
 * maps around the requested time, interpolates each one bilinearly, and then blends the two values
 * linearly in time.
 */
#include "maps/ionex.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace roedp::maps {

namespace {

// Compared with the integer as it stands in the file, before the exponent is applied. Such a node
// becomes NaN.
constexpr double missing_value = 9999;
// 16 values of 5 columns fill all 80 columns, so the label columns of a full line hold digits.
constexpr int values_per_line = 16;
constexpr int value_width = 5;
// In grid steps, not degrees: the allowance for rounding when a position should fall on a whole
// node.
constexpr double grid_tolerance = 1e-6;

std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Columns first..first+width-1 (1-based) of a line, blank where the line is shorter.
std::string_view columns(std::string_view line, int first, int width) {
  const auto b = static_cast<std::size_t>(first - 1);
  if (b >= line.size()) return {};
  return line.substr(b, std::min(static_cast<std::size_t>(width), line.size() - b));
}

std::string_view label_of(std::string_view line) { return trim(columns(line, 61, 20)); }

// A record's label holds letters; a line of TEC values uses columns 61-80 for values.
bool is_record(std::string_view line) {
  const std::string_view l = columns(line, 61, 20);
  // One letter is enough, since a line of values holds just digits, signs and blanks there.
  return std::any_of(
      l.begin(), l.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string format_epoch(double t_s) {
  using namespace std::chrono;
  const auto secs = static_cast<long long>(std::floor(t_s));
  // Integer division truncates toward zero, so negative times are shifted first to round down. For
  // -1 s, (-1 - 86399) / 86400 = -1, the day before 1970-01-01, and the second of day becomes
  // 86399, printed as 23:59:59.
  const sys_days day{days{static_cast<int>(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400)}};
  const long long sod = secs - static_cast<long long>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  char buf[96];
  std::snprintf(buf,
                sizeof buf,
                "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()),
                sod / 3600,
                sod / 60 % 60,
                sod % 60);
  return buf;
}

// Single-use reader of one file's text. lines_ holds views into the text given to the constructor,
// so that text must outlive the parser; run() moves the results out and can't be called twice.
class Parser {
 public:
  Parser(const std::string& text, std::string name) : name_(std::move(name)) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      // The last line may lack its newline.
      if (nl == std::string::npos) nl = text.size();
      std::string_view l(text.data() + at, nl - at);
      // Files with CRLF line ends are read in binary mode, so the carriage return is dropped here.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines_.push_back(l);
      at = nl + 1;
    }
  }

  VtecMaps::Parts run();

 private:
  [[noreturn]] void fail(const std::string& msg) const { throw MapError(name_ + ": " + msg); }
  [[noreturn]] void fail_at(std::size_t line, const std::string& msg) const {
    fail("line " + std::to_string(line) + ": " + msg);
  }
  // pos_ is advanced past the line it hands out, which makes it the 1-based number of that line
  // for the error messages.
  bool next(std::string_view& line) {
    if (pos_ >= lines_.size()) return false;
    line = lines_[pos_++];
    return true;
  }
  std::size_t line_no() const { return pos_; }  // of the line last taken

  int integer(std::string_view line, int first, int width, const char* what) const;
  double real(std::string_view line, int first, int width, const char* what) const;
  double epoch(std::string_view line) const;
  void header();
  void grid_axis(
      std::string_view line, const char* names, double& a1, double& a2, double& d, int& count);
  void tec_map(int n);
  void skip_block(std::string_view end_label, const std::string& what);

  std::string name_;
  std::vector<std::string_view> lines_;
  std::size_t pos_ = 0;

  Grid grid_;
  // Used when the header has no EXPONENT record: values are then in tenths of a TECU, and 123
  // reads as 12.3.
  int exponent_ = -1;
  int n_maps_header_ = 0;
  double first_epoch_ = 0, last_epoch_ = 0, interval_ = 0;
  std::vector<TecMap> maps_;
  std::vector<std::string> notes_;
};

int Parser::integer(std::string_view line, int first, int width, const char* what) const {
  const std::string_view f = trim(columns(line, first, width));
  int v = 0;
  const char* b = f.data();
  const char* e = f.data() + f.size();
  // std::from_chars does not accept a leading plus sign.
  if (!f.empty() && *b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, v);
  // Requiring p == e rejects trailing characters such as in '12x', which from_chars would
  // otherwise read as 12.
  if (f.empty() || ec != std::errc() || p != e)
    fail_at(line_no(),
            std::string(what) + " '" + std::string(columns(line, first, width)) +
                "' is not an integer");
  return v;
}

// An F edit descriptor with one decimal: a value without a point has its last digit after
// the point, as Fortran reads it.
double Parser::real(std::string_view line, int first, int width, const char* what) const {
  const std::string_view f = trim(columns(line, first, width));
  std::string s(f);
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
    fail_at(
        line_no(),
        std::string(what) + " '" + std::string(columns(line, first, width)) + "' is not a number");
  // For example '875' gives 87.5, while '87.5' and '1E2' are taken as written.
  if (s.find_first_of(".eEdD") == std::string::npos) v /= 10;
  return v;
}

double Parser::epoch(std::string_view line) const {
  using namespace std::chrono;
  const int y = integer(line, 1, 6, "year");
  const int mo = integer(line, 7, 6, "month");
  const int d = integer(line, 13, 6, "day");
  const int h = integer(line, 19, 6, "hour");
  const int mi = integer(line, 25, 6, "minute");
  const int s = integer(line, 31, 6, "second");
  const year_month_day ymd{
      year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // 24:00:00 is accepted as the end of a day. It adds 86400 s and so equals 00:00:00 of the next
  // day, which lets read() recognise the midnight map shared by two daily files.
  const bool midnight_24 = h == 24 && mi == 0 && s == 0;
  // mo and d are tested as integers as well as through ok(), because month and day keep only a
  // small unsigned value and a number far out of range could come out as a valid one. The
  // conversion to sys_days must wait until the date has passed.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || !ymd.ok() || h < 0 || (h > 23 && !midnight_24) ||
      mi < 0 || mi > 59 || s < 0 || s > 59)
    fail_at(line_no(), "epoch is not a valid date and time of day");
  const double days_since = static_cast<double>(sys_days{ymd}.time_since_epoch().count());
  // Seconds since 1970-01-01 with 86400 s in each day. All terms are whole numbers, so epochs can
  // be compared exactly.
  return days_since * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}

// Reads one axis of the grid and derives its node count. From 87.5 to -87.5 in steps of -2.5 there
// are 70 steps, hence 71 nodes.
void Parser::grid_axis(
    std::string_view line, const char* names, double& a1, double& a2, double& d, int& count) {
  a1 = real(line, 3, 6, names);
  a2 = real(line, 9, 6, names);
  d = real(line, 15, 6, names);
  if (d == 0) fail_at(line_no(), std::string(names) + ": the step is 0");
  const double steps = (a2 - a1) / d;
  const double whole = std::round(steps);
  // A negative count means that the sign of the step leads away from the second end.
  if (std::abs(steps - whole) > grid_tolerance || whole < 0)
    fail_at(line_no(), std::string(names) + ": grid ends are not a whole number of steps apart");
  // The bilinear interpolation reads a node and its successor on each axis.
  if (whole < 1) fail_at(line_no(), std::string(names) + ": the grid needs at least 2 nodes");
  count = static_cast<int>(whole) + 1;
}

// Takes the records up to END OF HEADER in whatever order they come, noting which were seen, and
// checks them after the loop. Labels it does not know are ignored, and a repeated record
// overwrites the earlier one.
void Parser::header() {
  std::string_view line;
  if (!next(line) || label_of(line) != "IONEX VERSION / TYPE")
    fail_at(1, "the first record is not IONEX VERSION / TYPE");
  const double version = real(line, 1, 8, "version");
  if (!(version >= 1.0 && version < 2.0))
    fail_at(
        line_no(),
        "IONEX version " + std::string(trim(columns(line, 1, 8))) + " is not supported (1.x only)");
  if (columns(line, 21, 1) != "I") fail_at(line_no(), "file type is not I (ionosphere maps)");

  bool first = false, last = false, count = false, dim = false, hgt = false, lat = false,
       lon = false;
  // Kept so that the checks after the loop can still name the line at fault.
  std::size_t dim_line = 0, hgt_line = 0;
  int dimension = 0;
  double h1 = 0, h2 = 0, dh = 0;
  while (true) {
    if (!next(line)) fail("no END OF HEADER record");
    const std::string_view label = label_of(line);
    if (label == "END OF HEADER") break;
    if (label == "EPOCH OF FIRST MAP") {
      first_epoch_ = epoch(line);
      first = true;
    } else if (label == "EPOCH OF LAST MAP") {
      last_epoch_ = epoch(line);
      last = true;
    } else if (label == "INTERVAL") {
      // Optional: without the record interval_ stays 0 and run() skips the comparison with the map
      // epochs.
      interval_ = integer(line, 1, 6, "INTERVAL");
    } else if (label == "# OF MAPS IN FILE") {
      n_maps_header_ = integer(line, 1, 6, "# OF MAPS IN FILE");
      count = true;
    } else if (label == "MAP DIMENSION") {
      dimension = integer(line, 1, 6, "MAP DIMENSION");
      dim = true;
      dim_line = line_no();
    } else if (label == "HGT1 / HGT2 / DHGT") {
      h1 = real(line, 3, 6, "HGT1");
      h2 = real(line, 9, 6, "HGT2");
      dh = real(line, 15, 6, "DHGT");
      hgt = true;
      hgt_line = line_no();
    } else if (label == "LAT1 / LAT2 / DLAT") {
      grid_axis(line, "LAT1 / LAT2 / DLAT", grid_.lat1, grid_.lat2, grid_.dlat, grid_.nlat);
      lat = true;
    } else if (label == "LON1 / LON2 / DLON") {
      grid_axis(line, "LON1 / LON2 / DLON", grid_.lon1, grid_.lon2, grid_.dlon, grid_.nlon);
      lon = true;
    } else if (label == "EXPONENT") {
      exponent_ = integer(line, 1, 6, "EXPONENT");
    }
  }
  const std::pair<bool, const char*> required[] = {{first, "EPOCH OF FIRST MAP"},
                                                   {last, "EPOCH OF LAST MAP"},
                                                   {count, "# OF MAPS IN FILE"},
                                                   {dim, "MAP DIMENSION"},
                                                   {hgt, "HGT1 / HGT2 / DHGT"},
                                                   {lat, "LAT1 / LAT2 / DLAT"},
                                                   {lon, "LON1 / LON2 / DLON"}};
  for (const auto& [seen, label] : required)
    if (!seen) fail(std::string("no ") + label + " record in the header");
  const std::string only_2d = "only 2-dimensional maps (one height, DHGT = 0) are supported";
  if (dimension != 2) fail_at(dim_line, only_2d);
  if (h1 != h2 || dh != 0) fail_at(hgt_line, only_2d);
  grid_.height_km = h1;
  // True when the longitudes span a full circle in either direction, such as -180 to 180. The last
  // column then lies on the same meridian as the first, and lookups may wrap around.
  grid_.global = std::abs(std::abs(grid_.lon2 - grid_.lon1) - 360) < grid_tolerance;
}

// Passes over a block without checking its contents. The end record itself is consumed, so run()
// goes on with the line after it.
void Parser::skip_block(std::string_view end_label, const std::string& what) {
  std::string_view line;
  while (true) {
    if (!next(line)) fail("file ends inside " + what);
    if (is_record(line) && label_of(line) == end_label) return;
  }
}

// Reads map n, whose START OF TEC MAP record run() has already taken, up to and including its end
// record. Rows may come in any order, but each latitude of the grid must appear exactly once.
void Parser::tec_map(int n) {
  const std::string what = "TEC map " + std::to_string(n);
  std::string_view line;
  if (!next(line)) fail("file ends inside " + what);
  if (label_of(line) != "EPOCH OF CURRENT MAP")
    fail_at(line_no(), what + " does not start with EPOCH OF CURRENT MAP");
  TecMap map;
  map.file = name_;
  map.epoch_s = epoch(line);
  // Strictly increasing epochs are what the binary search and the division by the epoch difference
  // in vtec() rely on.
  if (!maps_.empty() && !(map.epoch_s > maps_.back().epoch_s))
    fail_at(line_no(), "map " + std::to_string(n) + " epoch not after the previous map's");
  const auto nlat = static_cast<std::size_t>(grid_.nlat);
  const auto nlon = static_cast<std::size_t>(grid_.nlon);
  map.tecu.assign(nlat * nlon, std::numeric_limits<double>::quiet_NaN());
  std::vector<bool> seen(nlat, false);
  // Starts from the header's exponent for each map. An EXPONENT record inside the map affects the
  // rows after it and does not carry over to the next map.
  int exponent = exponent_;
  while (true) {
    if (!next(line)) fail("file ends inside " + what);
    const std::string_view label = label_of(line);
    if (label == "EXPONENT") {
      exponent = integer(line, 1, 6, "EXPONENT");
      continue;
    }
    if (label == "END OF TEC MAP") {
      if (integer(line, 1, 6, "map number") != n)
        fail_at(line_no(), "END OF TEC MAP does not close map " + std::to_string(n));
      for (std::size_t r = 0; r < nlat; ++r)
        if (!seen[r])
          fail_at(line_no(),
                  what + " has no row at latitude " +
                      std::to_string(grid_.lat1 + static_cast<double>(r) * grid_.dlat));
      maps_.push_back(std::move(map));
      return;
    }
    if (label != "LAT/LON1/LON2/DLON/H")
      fail_at(line_no(), "unexpected record '" + std::string(label) + "' in " + what);
    const double lat = real(line, 3, 6, "latitude");
    const std::string lat_text(trim(columns(line, 3, 6)));
    // Exact comparison works because both sides went through real(): the same text gives the same
    // double.
    if (real(line, 9, 6, "LON1") != grid_.lon1 || real(line, 15, 6, "LON2") != grid_.lon2 ||
        real(line, 21, 6, "DLON") != grid_.dlon)
      fail_at(line_no(),
              "row at latitude " + lat_text + ": LON1, LON2, DLON differ from the header's");
    // The row is found from its latitude: with lat1 = 87.5 and dlat = -2.5, latitude 80 is row 3.
    const double r = (lat - grid_.lat1) / grid_.dlat;
    const double rr = std::round(r);
    if (std::abs(r - rr) > grid_tolerance || rr < 0 || rr >= static_cast<double>(nlat))
      fail_at(line_no(), "latitude " + lat_text + " is not a latitude of the grid");
    const auto row = static_cast<std::size_t>(rr);
    if (seen[row]) fail_at(line_no(), "latitude " + lat_text + " appears twice in " + what);
    seen[row] = true;
    const double scale = std::pow(10.0, exponent);
    std::size_t got = 0;
    while (got < nlon) {
      if (!next(line)) fail("file ends inside " + what);
      // With 73 longitudes, four lines of 16 values are followed by one of 9.
      const std::size_t want = std::min<std::size_t>(values_per_line, nlon - got);
      const auto row_short = [&] {
        fail_at(line_no(),
                "row at latitude " + lat_text + " has " + std::to_string(got) +
                    " values, expected " + std::to_string(nlon));
      };
      // A labelled record where values are due means that the row ended early. Without this test
      // its text would be reported as a bad TEC value.
      if (is_record(line)) row_short();
      for (std::size_t k = 0; k < want; ++k) {
        const int col = static_cast<int>(k) * value_width + 1;
        const std::string_view raw = columns(line, col, value_width);
        const std::string_view f = trim(raw);
        if (f.empty()) row_short();
        int v = 0;
        const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
        if (ec != std::errc() || p != f.data() + f.size())
          fail_at(line_no(),
                  "columns " + std::to_string(col) + "-" + std::to_string(col + value_width - 1) +
                      ": TEC value '" + std::string(raw) + "' is not an integer");
        if (v < 0) fail_at(line_no(), "negative TEC value in the row at latitude " + lat_text);
        // Stored row by row, with the longitude running fastest. NaN marks a node without data,
        // which bilinear() turns into the status missing.
        map.tecu[row * nlon + got] =
            v == missing_value ? std::numeric_limits<double>::quiet_NaN() : v * scale;
        ++got;
      }
      // Whatever follows the expected values must be blank: after a last line of 9 values, that is
      // everything from column 46 on.
      if (!trim(line.substr(std::min(line.size(), want * value_width))).empty())
        fail_at(
            line_no(),
            "row at latitude " + lat_text + " has more than " + std::to_string(nlon) + " values");
    }
  }
}

// Reads the header, then the blocks between maps, and finally compares the header's claims with
// the maps found. A wrong count or a wrong first or last epoch stops the reading, while a wrong
// INTERVAL just leaves a note.
VtecMaps::Parts Parser::run() {
  header();
  std::string_view line;
  while (next(line)) {
    const std::string_view label = label_of(line);
    if (trim(line).empty()) continue;
    if (label == "START OF TEC MAP") {
      const int n = integer(line, 1, 6, "map number");
      // Maps must be numbered 1, 2, 3, ... in file order; RMS and height blocks do not count.
      const int expected = static_cast<int>(maps_.size()) + 1;
      if (n != expected)
        fail_at(line_no(),
                "TEC map number " + std::to_string(n) + ", expected " + std::to_string(expected));
      tec_map(n);
    } else if (label == "START OF RMS MAP") {
      skip_block("END OF RMS MAP", "an RMS map");
    } else if (label == "START OF HEIGHT MAP") {
      skip_block("END OF HEIGHT MAP", "a HEIGHT map");
    } else if (label == "END OF FILE") {
      break;
    } else {
      fail_at(line_no(), "unexpected record '" + std::string(label) + "' between maps");
    }
  }
  if (static_cast<int>(maps_.size()) != n_maps_header_)
    fail("header says " + std::to_string(n_maps_header_) + " maps, file holds " +
         std::to_string(maps_.size()));
  if (maps_.empty()) fail("the file holds no TEC map");
  if (maps_.front().epoch_s != first_epoch_)
    fail("EPOCH OF FIRST MAP " + format_epoch(first_epoch_) + " is not the epoch of map 1 (" +
         format_epoch(maps_.front().epoch_s) + ")");
  if (maps_.back().epoch_s != last_epoch_)
    fail("EPOCH OF LAST MAP " + format_epoch(last_epoch_) + " is not the epoch of the last map (" +
         format_epoch(maps_.back().epoch_s) + ")");
  for (std::size_t i = 1; i < maps_.size(); ++i) {
    // An INTERVAL of 0 claims no fixed spacing. One note per file is enough, so the loop ends at
    // the first mismatch.
    if (interval_ > 0 && maps_[i].epoch_s - maps_[i - 1].epoch_s != interval_) {
      notes_.push_back(name_ + ": INTERVAL " + std::to_string(static_cast<int>(interval_)) +
                       " s does not match the map epochs");
      break;
    }
  }
  return {grid_, std::move(maps_), std::move(notes_), interval_};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MapError(path + ": cannot open: " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file is not an error here; it yields an empty string, which the header check then
  // refuses.
  if (in.bad()) throw MapError(path + ": cannot read: " + std::strerror(errno));
  return s.str();
}

}  // namespace

VtecMaps VtecMaps::from_parts(Parts p, const std::string& name) {
  VtecMaps m;
  m.grid_ = p.grid;
  m.maps_ = std::move(p.maps);
  m.notes_ = std::move(p.notes);
  m.interval_s_ = p.interval_s;
  m.files_ = {name};
  return m;
}

VtecMaps VtecMaps::parse(const std::string& text, const std::string& name) {
  // The parser is a temporary that views text, and run() returns data that no longer refers to it.
  return from_parts(Parser(text, name).run(), name);
}

// Merges the files into the first one's maps, which stay sorted by epoch whatever the order of the
// files. The grid and the interval remain those of the first file.
VtecMaps VtecMaps::read(std::span<const std::string> files) {
  if (files.empty()) throw MapError("no VTEC map file given");
  VtecMaps all = parse(read_file(files[0]), files[0]);
  for (std::size_t f = 1; f < files.size(); ++f) {
    VtecMaps more = parse(read_file(files[f]), files[f]);
    Grid a = all.grid_, b = more.grid_;
    // Works on copies with the heights set equal, so files that differ in nothing but the shell
    // height can still be combined.
    a.height_km = b.height_km = 0;
    if (!(a == b))
      throw MapError(files[f] + ": its grid differs from that of " + files[0] +
                     " (the maps of several files must share one grid)");
    all.notes_.insert(all.notes_.end(), more.notes_.begin(), more.notes_.end());
    all.files_.push_back(files[f]);
    for (TecMap& m : more.maps_) {
      const auto at = std::lower_bound(
          all.maps_.begin(), all.maps_.end(), m.epoch_s, [](const TecMap& x, double t) {
            return x.epoch_s < t;
          });
      // Two maps of the same epoch would make the time step in vtec() zero. The one already in the
      // series stays, so the order of the files decides which is used.
      if (at != all.maps_.end() && at->epoch_s == m.epoch_s) {
        all.notes_.push_back(files[f] + ": the map of " + format_epoch(m.epoch_s) + " is also in " +
                             at->file + "; the first is kept");
        continue;
      }
      all.maps_.insert(at, std::move(m));
    }
  }
  return all;
}

// Interpolates one map in space. Latitudes beyond the grid take the value of its edge row, whereas
// longitudes outside a grid that is not global are reported as not covered.
Lookup VtecMaps::bilinear(const TecMap& m, double lat_deg, double lon_deg) const {
  const Grid& g = grid_;
  double r = (lat_deg - g.lat1) / g.dlat;
  r = std::clamp(r, 0.0, static_cast<double>(g.nlat - 1));
  // Limited to nlat - 2 so that row r0 + 1 exists. On the last row this gives p = 1, which selects
  // that row.
  const int r0 = std::min(static_cast<int>(std::floor(r)), g.nlat - 2);
  const double p = r - r0;
  double lon = lon_deg;
  if (g.global) {
    // Into [lon1, lon1 + 360) (or (lon1 - 360, lon1] when the longitudes fall).
    const double turns = std::floor((lon - g.lon1) / 360.0);
    // With lon1 = -180, longitude 190 gives turns = 1 and becomes -170.
    lon -= turns * 360.0;
    // With lon1 = 180 and a negative step, -170 first becomes 190, then returns to -170, so that c
    // is not negative.
    if (g.dlon < 0 && lon > g.lon1) lon -= 360.0;
  }
  const double c = (lon - g.lon1) / g.dlon;
  // Written as a negated range test so that a NaN longitude is also refused.
  if (!g.global && !(c >= 0 && c <= g.nlon - 1)) return {0, LookupStatus::not_covered};
  // At the last column c0 stays one below it and q becomes 1, so c0 + 1 is still a valid node.
  const int c0 = std::clamp(static_cast<int>(std::floor(c)), 0, g.nlon - 2);
  const double q = c - c0;
  const double e00 = at_node(m, r0, c0), e01 = at_node(m, r0, c0 + 1);
  const double e10 = at_node(m, r0 + 1, c0), e11 = at_node(m, r0 + 1, c0 + 1);
  // One missing corner rejects the whole cell, even where its weight would be 0.
  if (std::isnan(e00) || std::isnan(e01) || std::isnan(e10) || std::isnan(e11))
    return {0, LookupStatus::missing};
  // The bilinear value in the nested form: exact where the four values are equal.
  const double a = e00 + q * (e01 - e00);
  const double b = e10 + q * (e11 - e10);
  return {a + p * (b - a), LookupStatus::ok};
}

// Interpolates between the two maps around t_s, reading each at a longitude turned with the
// Earth's rotation. Times outside the first and last epoch are not extrapolated.
Lookup VtecMaps::vtec(double t_s, double lat_deg, double lon_deg) const {
  if (maps_.empty() || !std::isfinite(t_s) || t_s < maps_.front().epoch_s ||
      t_s > maps_.back().epoch_s)
    return {0, LookupStatus::not_covered};
  // The last map at or before t.
  const auto after = std::upper_bound(
      maps_.begin(), maps_.end(), t_s, [](double t, const TecMap& x) { return t < x.epoch_s; });
  // Cannot go below 0, since t_s is at or after the first epoch and upper_bound therefore lies
  // past the first map.
  const auto i = static_cast<std::size_t>(after - maps_.begin()) - 1;
  const TecMap& a = maps_[i];
  // At an exact epoch the one map is enough, so a gap in its neighbour does no harm. This also
  // catches the last epoch, for which maps_[i + 1] below would not exist.
  if (a.epoch_s == t_s) {
    Lookup l = bilinear(a, lat_deg, lon_deg);
    l.map = i;
    return l;
  }
  const TecMap& b = maps_[i + 1];
  const double w = (t_s - a.epoch_s) / (b.epoch_s - a.epoch_s);
  // The TEC pattern roughly follows the Sun, so each map is read at the same local solar time, 15
  // degrees per hour from its epoch. Midway between maps 2 hours apart, the earlier one is read at
  // lon + 15, the later at lon - 15, and w is 0.5. On a regional grid this shift can move the
  // point out of coverage.
  const Lookup ea = bilinear(a, lat_deg, lon_deg + 360.0 * (t_s - a.epoch_s) / 86400.0);
  if (ea.status != LookupStatus::ok) return ea;
  const Lookup eb = bilinear(b, lat_deg, lon_deg + 360.0 * (t_s - b.epoch_s) / 86400.0);
  if (eb.status != LookupStatus::ok) return eb;
  return {ea.tecu + w * (eb.tecu - ea.tecu), LookupStatus::ok, i};
}

}  // namespace roedp::maps
