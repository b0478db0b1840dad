#include "obs/mission_file.hpp"

#include <netcdf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/Mod_Const.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"

namespace roedp {

namespace {

constexpr std::array<const char*, 9> used_variables = {
    "time", "TEC", "elevation", "x_LEO", "y_LEO", "z_LEO", "x_GPS", "y_GPS", "z_GPS"};
enum Var { time_v, tec_v, ele_v, xl_v, yl_v, zl_v, xg_v, yg_v, zg_v };

std::string real_text(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

/// An open NetCDF file; every failure stops the run with a message naming the file.
class NcFile {
 public:
  explicit NcFile(std::string path) : path_(std::move(path)) {
    const int status = nc_open(path_.c_str(), NC_NOWRITE, &id_);
    if (status != NC_NOERR) {
      id_ = -1;
      fail("ERROR: " + path_ + ": cannot read it as NetCDF: " + nc_strerror(status));
    }
  }
  NcFile(const NcFile&) = delete;
  NcFile& operator=(const NcFile&) = delete;
  ~NcFile() {
    if (id_ >= 0) nc_close(id_);
  }

  int id() const { return id_; }

  [[noreturn]] void error(const std::string& what) const { fail("ERROR: " + path_ + ": " + what); }
  void check(int status, const std::string& what) const {
    if (status != NC_NOERR) error(what + ": " + nc_strerror(status));
  }

  /// Type and length of attribute name of var, if it exists.
  std::optional<std::pair<nc_type, std::size_t>> attribute(int var, const char* name) const {
    nc_type type = 0;
    std::size_t len = 0;
    if (nc_inq_att(id_, var, name, &type, &len) != NC_NOERR) return std::nullopt;
    return std::pair{type, len};
  }

  /// The values of a numeric attribute, as doubles.
  std::vector<double> reals(int var, const char* name, std::size_t len) const {
    std::vector<double> v(std::max<std::size_t>(len, 1));
    check(nc_get_att_double(id_, var, name, v.data()), std::string("attribute ") + name);
    v.resize(len);
    return v;
  }

  /// The text of a text attribute (NC_CHAR or one NC_STRING), trailing NULs removed.
  std::string text(int var, const char* name, nc_type type, std::size_t len) const {
    std::string s;
    if (type == NC_CHAR) {
      s.resize(len);
      check(nc_get_att_text(id_, var, name, s.data()), std::string("attribute ") + name);
    } else {
      std::vector<char*> v(len, nullptr);
      check(nc_get_att_string(id_, var, name, v.data()), std::string("attribute ") + name);
      for (std::size_t i = 0; i < len; ++i) {
        if (i > 0) s.push_back(',');
        if (v[i] != nullptr) s.append(v[i]);
      }
      nc_free_string(len, v.data());
    }
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }

 private:
  std::string path_;
  int id_ = -1;
};

bool is_text(nc_type t) { return t == NC_CHAR || t == NC_STRING; }
bool is_integer(nc_type t) {
  return t == NC_BYTE || t == NC_SHORT || t == NC_INT || t == NC_UBYTE || t == NC_USHORT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64;
}

/// The library's default fill value of a type: what an unwritten value reads as.
double default_fill(nc_type t) {
  switch (t) {
    case NC_BYTE:
      return NC_FILL_BYTE;
    case NC_SHORT:
      return NC_FILL_SHORT;
    case NC_INT:
      return NC_FILL_INT;
    case NC_FLOAT:
      return static_cast<double>(NC_FILL_FLOAT);
    case NC_UBYTE:
      return NC_FILL_UBYTE;
    case NC_USHORT:
      return NC_FILL_USHORT;
    case NC_UINT:
      return NC_FILL_UINT;
    case NC_INT64:
      return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64:
      return static_cast<double>(NC_FILL_UINT64);
    default:
      return NC_FILL_DOUBLE;
  }
}

/// One variable over the time dimension, read as doubles, with the values that mean "none".
struct Column {
  std::vector<double> v;
  std::vector<double> none;  // _FillValue (or the type's default) and every missing_value

  bool usable(std::size_t i) const {
    const double x = v[i];
    return std::isfinite(x) && std::find(none.begin(), none.end(), x) == none.end();
  }
};

Column read_column(const NcFile& f, const char* name, int time_dim, std::size_t n) {
  int var = 0;
  if (nc_inq_varid(f.id(), name, &var) != NC_NOERR) f.error(std::string("no variable ") + name);
  nc_type type = 0;
  int ndims = 0;
  int dims[NC_MAX_VAR_DIMS];
  f.check(nc_inq_var(f.id(), var, nullptr, &type, &ndims, dims, nullptr),
          std::string("variable ") + name);
  if (ndims != 1 || dims[0] != time_dim)
    f.error(std::string("variable ") + name + " must have the one dimension time");
  if (is_text(type) || !(is_integer(type) || type == NC_FLOAT || type == NC_DOUBLE))
    f.error(std::string("variable ") + name + " is not numeric");
  if (f.attribute(var, "scale_factor") || f.attribute(var, "add_offset"))
    f.error(std::string("variable ") + name +
            " is packed (scale_factor, add_offset), which is not supported");
  Column c;
  c.v.resize(n);
  if (n > 0) f.check(nc_get_var_double(f.id(), var, c.v.data()), std::string("variable ") + name);
  const auto fill = f.attribute(var, "_FillValue");
  if (fill && !is_text(fill->first) && fill->second == 1) {
    c.none = f.reals(var, "_FillValue", 1);
  } else {
    c.none = {default_fill(type)};
  }
  const auto missing = f.attribute(var, "missing_value");
  if (missing && !is_text(missing->first)) {
    const std::vector<double> m = f.reals(var, "missing_value", missing->second);
    c.none.insert(c.none.end(), m.begin(), m.end());
  }
  return c;
}

/// A numeric global attribute holding one value.
double global_number(const NcFile& f, const char* name) {
  const auto a = f.attribute(NC_GLOBAL, name);
  if (!a) f.error(std::string("no global attribute ") + name);
  if (is_text(a->first) || a->second != 1)
    f.error(std::string("global attribute ") + name + " must be one number");
  return f.reals(NC_GLOBAL, name, 1)[0];
}

/// A global attribute holding one whole number within lo..hi.
int global_integer(const NcFile& f, const char* name, int lo, int hi) {
  const double v = global_number(f, name);
  if (!(v == std::floor(v) && v >= lo && v <= hi))
    f.error(std::string("global attribute ") + name + " = " + real_text(v) +
            " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v);
}

/// A global attribute as text: text as it stands, one whole number in decimal.
std::optional<std::string> global_label(const NcFile& f, const char* name) {
  const auto a = f.attribute(NC_GLOBAL, name);
  if (!a) return std::nullopt;
  if (is_text(a->first)) return f.text(NC_GLOBAL, name, a->first, a->second);
  if (a->second != 1) f.error(std::string("global attribute ") + name + " must be one value");
  const double v = f.reals(NC_GLOBAL, name, 1)[0];
  if (v != std::floor(v) || std::fabs(v) > 1e15)
    f.error(std::string("global attribute ") + name + " = " + real_text(v) +
            " must be a text or a whole number");
  return std::to_string(static_cast<long long>(v));
}

std::vector<SourceAttribute> global_attributes(const NcFile& f) {
  int natts = 0;
  f.check(nc_inq_natts(f.id(), &natts), "global attributes");
  std::vector<SourceAttribute> out;
  for (int i = 0; i < natts; ++i) {
    char name[NC_MAX_NAME + 1] = {};
    f.check(nc_inq_attname(f.id(), NC_GLOBAL, i, name), "global attributes");
    const auto a = f.attribute(NC_GLOBAL, name);
    if (!a) continue;
    SourceAttribute s{name, {}};
    if (is_text(a->first)) {
      s.value = f.text(NC_GLOBAL, name, a->first, a->second);
    } else if (is_integer(a->first) && a->first != NC_UINT64) {
      std::vector<long long> v(std::max<std::size_t>(a->second, 1));
      f.check(nc_get_att_longlong(f.id(), NC_GLOBAL, name, v.data()), name);
      v.resize(a->second);
      s.value = std::vector<std::int64_t>(v.begin(), v.end());
    } else if (is_integer(a->first) || a->first == NC_FLOAT || a->first == NC_DOUBLE) {
      s.value = f.reals(NC_GLOBAL, name, a->second);
    } else {
      continue;  // a user-defined type: nothing a product attribute could hold
    }
    out.push_back(std::move(s));
  }
  return out;
}

/// The LEO name: the field after the first underscore of the file name (up to the next '.'
/// or '_'), as in podTec_C001.2011.091..., else the attribute leo_id; at most 4 characters.
std::string leo_name(const NcFile& f, const std::string& path) {
  const std::string base = std::filesystem::path(path).filename().string();
  std::string name;
  const std::size_t u = base.find('_');
  if (u != std::string::npos) name = base.substr(u + 1, base.find_first_of("._", u + 1) - u - 1);
  if (name.empty()) {
    const std::optional<std::string> id = global_label(f, "leo_id");
    if (!id)
      f.error(
          "no LEO name: the file name has no field after an underscore and there is no global "
          "attribute leo_id");
    name = *id;
  }
  if (name.size() > 4) name.resize(4);
  for (const char c : name)
    if (c < ' ' || c > '~')
      f.error("the LEO name '" + name + "' holds a character that is not printable");
  return name;
}

/// v in decimal, zero-padded to width digits.
std::string padded(int v, std::size_t width) {
  const std::string s = std::to_string(v);
  return std::string(s.size() < width ? width - s.size() : 0, '0').append(s);
}

std::string iso_time(const MissionMetadata& m) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, m.second, std::chars_format::fixed);
  const std::string second = std::string(m.second < 10 ? 1 : 0, '0').append(buf, r.ptr);
  return padded(m.year, 4) + "-" + padded(m.month, 2) + "-" + padded(m.day, 2) + "T" +
         padded(m.hour, 2) + ":" + padded(m.minute, 2) + ":" + second + "Z";
}

void note_dropped(std::string& note, const char* var, const std::vector<std::size_t>& epochs) {
  if (epochs.empty()) return;
  if (!note.empty()) note.append("; ");
  note.append(var).append(epochs.size() == 1 ? " at epoch " : " at epochs ");
  constexpr std::size_t shown = 10;
  for (std::size_t k = 0; k < std::min(epochs.size(), shown); ++k) {
    if (k > 0) note.append(", ");
    note.append(std::to_string(epochs[k]));
  }
  if (epochs.size() > shown)
    note.append(" and ").append(std::to_string(epochs.size() - shown)).append(" more");
}

}  // namespace

InputKind input_kind(const std::string& path) {
  // Only a regular file is looked into: reading the start of a pipe would take it from the
  // ti reader (and the NetCDF library opens regular files only).
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return InputKind::ti;
  std::ifstream in(path, std::ios::binary);
  // The signatures sit in the first 8 bytes; a NUL byte in the first 512 marks a binary file.
  std::array<char, 512> head{};
  in.read(head.data(), head.size());
  const std::string_view got(head.data(),
                             static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const std::string_view h = got.substr(0, 8);
  if (h.size() >= 4 && h.substr(0, 3) == "CDF" && (h[3] == 1 || h[3] == 2 || h[3] == 5))
    return InputKind::netcdf;
  if (h == std::string_view("\x89HDF\r\n\x1a\n", 8)) return InputKind::netcdf;
  if (got.find('\0') != std::string_view::npos) return InputKind::unknown;
  return InputKind::ti;
}

MissionEvent read_mission_file(const std::string& path) {
  const NcFile f(path);
  MissionEvent ev;
  MissionMetadata& m = ev.meta;
  m.input_file = path;

  int time_dim = 0;
  if (nc_inq_dimid(f.id(), "time", &time_dim) != NC_NOERR) f.error("no dimension time");
  std::size_t n = 0;
  f.check(nc_inq_dimlen(f.id(), time_dim, &n), "dimension time");
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    f.error("dimension time is too long");
  std::vector<Column> col;
  for (const char* name : used_variables) col.push_back(read_column(f, name, time_dim, n));

  m.year = global_integer(f, "year", 1, 9999);
  m.month = global_integer(f, "month", 1, 12);
  using namespace std::chrono;
  const year_month_day month_end{year{m.year} / month{static_cast<unsigned>(m.month)} / last};
  m.day = global_integer(f, "day", 1, static_cast<int>(static_cast<unsigned>(month_end.day())));
  m.hour = global_integer(f, "hour", 0, 23);
  m.minute = global_integer(f, "minute", 0, 59);
  m.second = global_number(f, "second");
  if (!(m.second >= 0 && m.second < 61))
    f.error("global attribute second = " + real_text(m.second) + " must be from 0 to below 61");
  m.time = iso_time(m);
  m.prn = global_integer(f, "prn_id", 0, std::numeric_limits<std::int32_t>::max());
  m.leo = leo_name(f, path);
  m.gnss = global_label(f, "conid").value_or("");
  m.attributes = global_attributes(f);
  m.epochs = static_cast<int>(n);

  // Epochs with a value that means "none" in any variable used.
  std::vector<bool> ok(n, true);
  for (std::size_t v = 0; v < col.size(); ++v) {
    std::vector<std::size_t> bad;
    for (std::size_t i = 0; i < n; ++i) {
      if (col[v].usable(i)) continue;
      bad.push_back(i);
      ok[i] = false;
    }
    note_dropped(m.dropped_note, used_variables[v], bad);
  }
  m.dropped_epochs = static_cast<int>(std::count(ok.begin(), ok.end(), false));

  // Time of day at each epoch: the start plus the time since the first epoch (the first with
  // a usable time), carried over into the next days and years. The label holds it in hours,
  // as ti files do (their layout F10.6 has no room for seconds of the day).
  const sys_days start_day{year{m.year} / month{static_cast<unsigned>(m.month)} /
                           day{static_cast<unsigned>(m.day)}};
  const double start_sod = m.hour * 3600.0 + m.minute * 60.0 + m.second;
  double t0 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (col[time_v].usable(i)) {
      t0 = col[time_v].v[i];
      break;
    }
  }

  Lab4 lab4;
  lab4.fill(' ');
  std::copy(m.leo.begin(), m.leo.end(), lab4.begin());
  const auto at = [&](Var v, std::size_t i) { return col[v].v[i]; };
  // Radius (km), longitude and geocentric latitude (deg) of an Earth-fixed position.
  const auto spherical =
      [&](std::size_t i, Var x, const char* side, double& r, double& lon, double& lat) {
        const double px = at(x, i), py = at(static_cast<Var>(x + 1), i),
                     pz = at(static_cast<Var>(x + 2), i);
        r = std::sqrt(px * px + py * py + pz * pz);
        if (!(r > 0) || !std::isfinite(r))
          f.error(std::string("the ") + side + " position at epoch " + std::to_string(i) +
                  " has no direction (radius " + real_text(r) + " km)");
        lon = std::atan2(py, px) / deg;
        // |z| / r can round to just above 1 over a pole.
        lat = std::asin(std::clamp(pz / r, -1.0, 1.0)) / deg;
      };
  ev.records.reserve(n - static_cast<std::size_t>(m.dropped_epochs));
  ev.time.reserve(ev.records.capacity());
  for (std::size_t i = 0; i < n; ++i) {
    if (!ok[i]) continue;
    Observation r;
    double sod = start_sod + (at(time_v, i) - t0);
    double days = std::floor(sod / 86400.0);
    sod -= days * 86400.0;
    if (sod >= 86400.0) {  // rounding just below a day boundary
      sod -= 86400.0;
      days += 1;
    }
    if (!(std::fabs(days) < 1e6))
      f.error("variable time at epoch " + std::to_string(i) + " lies " + real_text(days) +
              " days from the start");
    const sys_days d = start_day + std::chrono::days{static_cast<int>(days)};
    const year_month_day ymd{d};
    r.lab1 = static_cast<int>(ymd.year()) % 100;
    r.lab2 = static_cast<std::int32_t>((d - sys_days{ymd.year() / January / 1}).count()) + 1;
    r.lab3 = sod / 3600.0;
    r.lab4 = lab4;
    r.lab5 = m.prn;
    r.ele = at(ele_v, i);
    spherical(i, xl_v, "LEO", r.rleo, r.lonleo, r.latleo);
    spherical(i, xg_v, "GPS", r.rgps, r.longps, r.latgps);
    r.delay = method::delay_m_per_1e16_el_m2 * at(tec_v, i);  // TECU to metres
    ev.records.push_back(r);
    ev.time.push_back(at(time_v, i));
  }
  // The reader keeps delays around the first kept one: a rising event is handed over last
  // epoch first, so that this is the delay of the highest ray, as in a setting event.
  if (ev.records.size() >= 2 && ev.records.back().ele > ev.records.front().ele) {
    std::reverse(ev.records.begin(), ev.records.end());
    std::reverse(ev.time.begin(), ev.time.end());
  }
  return ev;
}

}  // namespace roedp
