#include "obs/mission_file.hpp"

#include <fcntl.h>
#include <netcdf.h>
#include <netcdf_mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/Mod_Const.hpp"
#include "common/isolated.hpp"
#include "common/method.hpp"
#include "common/netcdf.hpp"
#include "common/stop_run.hpp"
#include "obs/netcdf_check.hpp"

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

/// Which file a message is about: every failure stops the run naming it.
[[noreturn]] void file_error(const std::string& path, const std::string& what) {
  fail("ERROR: " + path + ": " + what);
}

/// An open NetCDF image in memory; every failure stops the run with a message naming the file.
class NcFile {
 public:
  NcFile(std::string path, std::string_view bytes)
      : path_(std::move(path)),
        nc_(NcHandle::open_memory(
            path_,
            bytes,
            [p = path_](const std::string& what, int status) {
              file_error(p, what + ": " + nc_strerror(status));
            },
            "cannot read it as NetCDF")) {}

  int id() const { return nc_.id(); }

  [[noreturn]] void error(const std::string& what) const { file_error(path_, what); }
  void check(int status, const std::string& what) const { nc_.check(status, what); }

  /// Type and length of attribute name of var, if it exists.
  std::optional<std::pair<nc_type, std::size_t>> attribute(int var, const char* name) const {
    nc_type type = 0;
    std::size_t len = 0;
    if (nc_inq_att(id(), var, name, &type, &len) != NC_NOERR) return std::nullopt;
    return std::pair{type, len};
  }

  /// The values of a numeric attribute, as doubles.
  std::vector<double> reals(int var, const char* name, std::size_t len) const {
    std::vector<double> v(std::max<std::size_t>(len, 1));
    check(nc_get_att_double(id(), var, name, v.data()), std::string("attribute ") + name);
    v.resize(len);
    return v;
  }

  /// The text of a text attribute (NC_CHAR or one NC_STRING), trailing NULs removed.
  std::string text(int var, const char* name, nc_type type, std::size_t len) const {
    std::string s;
    if (type == NC_CHAR) {
      s.resize(len);
      check(nc_get_att_text(id(), var, name, s.data()), std::string("attribute ") + name);
    } else {
      std::vector<char*> v(len, nullptr);
      check(nc_get_att_string(id(), var, name, v.data()), std::string("attribute ") + name);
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
  NcHandle nc_;
};

bool is_text(nc_type t) { return t == NC_CHAR || t == NC_STRING; }
bool is_integer(nc_type t) {
  return t == NC_BYTE || t == NC_SHORT || t == NC_INT || t == NC_UBYTE || t == NC_USHORT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64;
}

/// One variable over the time dimension, read as doubles, with the values that mean "none".
struct Column {
  std::vector<double> v;
  std::vector<double> none;  // _FillValue (or the type's default) and every missing_value, sorted
  double lo = -std::numeric_limits<double>::infinity();  // valid_min / valid_range
  double hi = std::numeric_limits<double>::infinity();   // valid_max / valid_range

  bool usable(std::size_t i) const {
    const double x = v[i];
    return std::isfinite(x) && x >= lo && x <= hi &&
           !std::binary_search(none.begin(), none.end(), x);
  }
};

/// The numeric attribute name of var with count values (any count when count is 0).
std::optional<std::vector<double>> numbers(
    const NcFile& f, int var, const char* var_name, const char* name, std::size_t count) {
  const auto a = f.attribute(var, name);
  if (!a) return std::nullopt;
  if (is_text(a->first) || (count != 0 && a->second != count))
    f.error(std::string("attribute ") + name + " of variable " + var_name + " must be " +
            (count == 2   ? "two numbers"
             : count == 1 ? "one number"
                          : "numbers"));
  return f.reals(var, name, a->second);
}

Column read_column(const NcFile& f, const char* name, int time_dim, std::size_t n) {
  int var = 0;
  if (nc_inq_varid(f.id(), name, &var) != NC_NOERR) f.error(std::string("no variable ") + name);
  nc_type type = 0;
  int ndims = 0;
  f.check(nc_inq_varndims(f.id(), var, &ndims), std::string("variable ") + name);
  int dim = -1;
  if (ndims == 1) f.check(nc_inq_vardimid(f.id(), var, &dim), std::string("variable ") + name);
  if (ndims != 1 || dim != time_dim)
    f.error(std::string("variable ") + name + " must have the one dimension time");
  f.check(nc_inq_vartype(f.id(), var, &type), std::string("variable ") + name);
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
    c.none = {library_fill(type)};
  }
  const auto missing = f.attribute(var, "missing_value");
  if (missing && !is_text(missing->first)) {
    const std::vector<double> m = f.reals(var, "missing_value", missing->second);
    c.none.insert(c.none.end(), m.begin(), m.end());
  }
  std::sort(c.none.begin(), c.none.end());
  if (const auto r = numbers(f, var, name, "valid_range", 2)) {
    c.lo = (*r)[0];
    c.hi = (*r)[1];
  }
  if (const auto r = numbers(f, var, name, "valid_min", 1)) c.lo = (*r)[0];
  if (const auto r = numbers(f, var, name, "valid_max", 1)) c.hi = (*r)[0];
  return c;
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

/// What the NetCDF library is needed for: the columns over time and the global attributes.
struct RawMission {
  std::vector<Column> col;
  std::vector<SourceAttribute> attributes;
};

/// Flat bytes of a RawMission, from the process that decodes the file to the one that runs.
class Packer {
 public:
  void size(std::size_t n) { bytes(&n, sizeof n); }
  void real(double v) { bytes(&v, sizeof v); }
  void text(const std::string& s) {
    size(s.size());
    out.append(s);
  }
  template <class T>
  void values(const std::vector<T>& v) {
    size(v.size());
    bytes(v.data(), v.size() * sizeof(T));
  }
  std::string out;

 private:
  void bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
};

class Unpacker {
 public:
  explicit Unpacker(std::string_view in) : in_(in) {}
  std::size_t size() {
    std::size_t n = 0;
    bytes(&n, sizeof n);
    return n;
  }
  double real() {
    double v = 0;
    bytes(&v, sizeof v);
    return v;
  }
  std::string text() {
    const std::size_t n = size();
    need(n);
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  template <class T>
  std::vector<T> values() {
    const std::size_t n = size();
    if (n > in_.size() / sizeof(T)) throw std::runtime_error("short message");
    std::vector<T> v(n);
    bytes(v.data(), n * sizeof(T));
    return v;
  }

 private:
  void need(std::size_t n) const {
    if (n > in_.size()) throw std::runtime_error("short message");
  }
  void bytes(void* p, std::size_t n) {
    need(n);
    std::copy_n(in_.data(), n, static_cast<char*>(p));
    in_.remove_prefix(n);
  }
  std::string_view in_;
};

std::string pack(const RawMission& raw) {
  Packer p;
  p.size(raw.col.size());
  for (const Column& c : raw.col) {
    p.values(c.v);
    p.values(c.none);
    p.real(c.lo);
    p.real(c.hi);
  }
  p.size(raw.attributes.size());
  for (const SourceAttribute& a : raw.attributes) {
    p.text(a.name);
    p.size(a.value.index());
    if (const auto* s = std::get_if<std::string>(&a.value)) p.text(*s);
    if (const auto* i = std::get_if<std::vector<std::int64_t>>(&a.value)) p.values(*i);
    if (const auto* d = std::get_if<std::vector<double>>(&a.value)) p.values(*d);
  }
  return std::move(p.out);
}

RawMission unpack(std::string_view bytes) {
  Unpacker u(bytes);
  RawMission raw;
  raw.col.resize(u.size() == used_variables.size() ? used_variables.size() : 0);
  for (Column& c : raw.col) {
    c.v = u.values<double>();
    c.none = u.values<double>();
    c.lo = u.real();
    c.hi = u.real();
  }
  const std::size_t n = u.size();
  for (std::size_t i = 0; i < n; ++i) {
    SourceAttribute a{u.text(), {}};
    switch (u.size()) {
      case 0:
        a.value = u.text();
        break;
      case 1:
        a.value = u.values<std::int64_t>();
        break;
      default:
        a.value = u.values<double>();
        break;
    }
    raw.attributes.push_back(std::move(a));
  }
  return raw;
}

/// Runs in the child: everything the NetCDF library reads.
RawMission decode(const std::string& path, std::string_view bytes, NetcdfFormat format) {
  const NcFile f(path, bytes);
  int time_dim = 0;
  if (nc_inq_dimid(f.id(), "time", &time_dim) != NC_NOERR) f.error("no dimension time");
  std::size_t n = 0;
  f.check(nc_inq_dimlen(f.id(), time_dim, &n), "dimension time");
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    f.error("dimension time is too long");
  // A classic file holds what its header claims (checked before); a compressed HDF5 file
  // needs at least a byte per epoch for the nine variables of real observations.
  if (format == NetcdfFormat::hdf5 && n > bytes.size())
    f.error("dimension time claims " + std::to_string(n) + " epochs in a file of " +
            std::to_string(bytes.size()) + " bytes");
  RawMission raw;
  for (const char* name : used_variables) raw.col.push_back(read_column(f, name, time_dim, n));
  raw.attributes = global_attributes(f);
  return raw;
}

/// The file's bytes, read once; a file that changes meanwhile is refused as a ti file is.
std::string snapshot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) file_error(path, std::string("cannot open it: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
    file_error(path, "cannot read it: not a regular file");
  constexpr off_t largest = off_t{1} << 30;
  if (before.st_size > largest)
    file_error(path,
               "cannot read it as NetCDF: " + std::to_string(before.st_size) +
                   " bytes, more than one event's file can be (1 GiB)");
  std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t k = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) file_error(path, std::string("cannot read it: ") + std::strerror(errno));
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  char extra = 0;
  const bool grew = got == bytes.size() && ::read(fd, &extra, 1) > 0;
  struct stat after {
  }, at_path{};
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  if (grew || got != bytes.size() || ::fstat(fd, &after) != 0 ||
      ::stat(path.c_str(), &at_path) != 0 || !same(before, after) || !same(before, at_path) ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    file_error(path, "input changed while reading");
  return bytes;
}

const SourceAttribute* find_global(const RawMission& raw, const char* name) {
  for (const SourceAttribute& a : raw.attributes)
    if (a.name == name) return &a;
  return nullptr;
}

/// One numeric value of an attribute, if it holds exactly one.
std::optional<double> single_number(const SourceAttribute& a) {
  if (const auto* i = std::get_if<std::vector<std::int64_t>>(&a.value); i && i->size() == 1)
    return static_cast<double>((*i)[0]);
  if (const auto* d = std::get_if<std::vector<double>>(&a.value); d && d->size() == 1)
    return (*d)[0];
  return std::nullopt;
}

/// A numeric global attribute holding one value.
double global_number(const std::string& path, const RawMission& raw, const char* name) {
  const SourceAttribute* a = find_global(raw, name);
  if (a == nullptr) file_error(path, std::string("no global attribute ") + name);
  const std::optional<double> v = single_number(*a);
  if (!v) file_error(path, std::string("global attribute ") + name + " must be one number");
  return *v;
}

/// A global attribute holding one whole number within lo..hi.
int global_integer(
    const std::string& path, const RawMission& raw, const char* name, int lo, int hi) {
  const double v = global_number(path, raw, name);
  if (!(v == std::floor(v) && v >= lo && v <= hi))
    file_error(path,
               std::string("global attribute ") + name + " = " + real_text(v) +
                   " must be a whole number from " + std::to_string(lo) + " to " +
                   std::to_string(hi));
  return static_cast<int>(v);
}

/// A global attribute as text: text as it stands, one whole number in decimal.
std::optional<std::string> global_label(const std::string& path,
                                        const RawMission& raw,
                                        const char* name) {
  const SourceAttribute* a = find_global(raw, name);
  if (a == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&a->value)) return *s;
  const std::optional<double> v = single_number(*a);
  if (!v) file_error(path, std::string("global attribute ") + name + " must be one value");
  if (*v != std::floor(*v) || std::fabs(*v) > 1e15)
    file_error(path,
               std::string("global attribute ") + name + " = " + real_text(*v) +
                   " must be a text or a whole number");
  return std::to_string(static_cast<long long>(*v));
}

/// The LEO name: the field after the first underscore of the file name (up to the next '.'
/// or '_'), as in podTec_C001.2011.091..., else the attribute leo_id; at most 4 characters.
std::string leo_name(const RawMission& raw, const std::string& path) {
  const std::string base = std::filesystem::path(path).filename().string();
  std::string name;
  const std::size_t u = base.find('_');
  if (u != std::string::npos) name = base.substr(u + 1, base.find_first_of("._", u + 1) - u - 1);
  const auto blank = [](const std::string& t) {
    return t.find_first_not_of(" \t") == std::string::npos;
  };
  if (blank(name)) {
    const std::optional<std::string> id = global_label(path, raw, "leo_id");
    if (!id || blank(*id))
      file_error(path,
                 std::string("no LEO name: the file name has no field after an underscore and ") +
                     (id ? "the global attribute leo_id is empty"
                         : "there is no global attribute leo_id"));
    name = *id;
  }
  if (name.size() > 4) name.resize(4);
  for (const char c : name)
    if (c < ' ' || c > '~')
      file_error(path, "the LEO name '" + name + "' holds a character that is not printable");
  return name;
}

/// The input's global attributes as the product keeps them: those that identify the event
/// always, the others up to a number, each cut to a length, so that neither a huge nor a
/// great many attributes can stop or slow the product. What was cut is said in note.
std::vector<SourceAttribute> kept_attributes(std::vector<SourceAttribute> all, std::string& note) {
  constexpr std::size_t most = 100, longest_text = 1024, most_values = 64;
  static constexpr std::array<std::string_view, 10> identifying = {
      "year", "month", "day", "hour", "minute", "second", "prn_id", "leo_id", "conid", "fileStamp"};
  const auto identifies = [](const std::string& n) {
    return std::find(identifying.begin(), identifying.end(), n) != identifying.end();
  };
  std::size_t others = 0;
  for (const SourceAttribute& a : all) others += identifies(a.name) ? 0 : 1;
  const std::size_t others_kept = most - std::min(most, all.size() - others);
  std::vector<SourceAttribute> kept;
  std::vector<std::string> shortened;
  std::size_t seen_others = 0;
  for (SourceAttribute& a : all) {
    if (!identifies(a.name) && seen_others++ >= others_kept) continue;
    bool cut = false;
    if (auto* t = std::get_if<std::string>(&a.value); t && t->size() > longest_text) {
      std::size_t end = longest_text;
      while (end > 0 && (static_cast<unsigned char>((*t)[end]) & 0xC0) == 0x80) --end;
      t->resize(end);
      cut = true;
    }
    if (auto* i = std::get_if<std::vector<std::int64_t>>(&a.value); i && i->size() > most_values) {
      i->resize(most_values);
      cut = true;
    }
    if (auto* d = std::get_if<std::vector<double>>(&a.value); d && d->size() > most_values) {
      d->resize(most_values);
      cut = true;
    }
    if (cut) shortened.push_back(a.name);
    kept.push_back(std::move(a));
  }
  if (kept.size() < all.size())
    note = "kept " + std::to_string(kept.size()) + " of " + std::to_string(all.size()) +
           " global attributes of the input (the first " + std::to_string(most) + ")";
  if (!shortened.empty()) {
    if (!note.empty()) note.append("; ");
    note.append("cut to " + std::to_string(longest_text) + " bytes or " +
                std::to_string(most_values) + " values: ");
    constexpr std::size_t shown = 10;
    for (std::size_t k = 0; k < std::min(shortened.size(), shown); ++k)
      note.append(k > 0 ? ", " : "").append(shortened[k]);
    if (shortened.size() > shown)
      note.append(" and ").append(std::to_string(shortened.size() - shown)).append(" more");
  }
  return kept;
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
  if (std::filesystem::file_size(path, ec) == 0 && !ec) return InputKind::empty;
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

/// Initialises the NetCDF and HDF5 libraries in this process, once, on images of our own. The
/// reading processes are copies of this one and start with it ready, instead of each initialising
/// it anew (most of their cost).
void initialise_netcdf() {
  static const bool done = [] {
    // Magic, no records, no dimensions, attributes or variables.
    std::string empty("CDF\x01", 4);
    empty.append(28, '\0');
    int id = -1;
    if (nc_open_mem("initialise", NC_NOWRITE, empty.size(), empty.data(), &id) == NC_NOERR)
      nc_close(id);
    // And the HDF5 library below it, with an empty NetCDF-4 image made in memory.
    NC_memio made{};
    if (nc_create_mem("initialise", NC_NETCDF4, 0, &id) == NC_NOERR &&
        nc_close_memio(id, &made) == NC_NOERR)
      std::free(made.memory);
    return true;
  }();
  (void)done;
}

namespace {

/// A mission file to read in a reading process: its format, path and bytes.
std::string reading_request(const std::string& path, NetcdfFormat format, std::string_view bytes) {
  std::string r(1, format == NetcdfFormat::hdf5 ? 'h' : 'c');
  const std::uint64_t n = path.size();
  r.append(reinterpret_cast<const char*>(&n), sizeof n).append(path).append(bytes);
  return r;
}

std::string read_request(std::string_view r) {
  std::uint64_t n = 0;
  if (r.size() < 1 + sizeof n) throw std::runtime_error("a reading request cut short");
  std::memcpy(&n, r.data() + 1, sizeof n);
  if (n > r.size() - 1 - sizeof n) throw std::runtime_error("a reading request cut short");
  const std::string path(r.substr(1 + sizeof n, static_cast<std::size_t>(n)));
  const NetcdfFormat format = r[0] == 'h' ? NetcdfFormat::hdf5 : NetcdfFormat::classic;
  return pack(decode(path, r.substr(1 + sizeof n + path.size()), format));
}

std::optional<IsolationZygote>& reading_zygote() {
  static std::optional<IsolationZygote> z;
  return z;
}

}  // namespace

void start_mission_readers() {
  initialise_netcdf();
  if (!reading_zygote()) reading_zygote().emplace(&read_request);
}

MissionEvent read_mission_file(const std::string& path) {
  const std::string bytes = snapshot(path);
  initialise_netcdf();
  const NetcdfFormat format = check_netcdf_image(path, bytes);
  // The NetCDF and HDF5 libraries run in a child process: a file they cannot read, however
  // they fail on it, ends this run with a message, not with the library's crash. Its memory
  // is bounded by the file: nine columns of doubles for at most one epoch per byte.
  IsolationLimits limits;
  limits.memory_bytes = (std::size_t{256} << 20) + 160 * bytes.size();
  std::optional<IsolationZygote>& zygote = reading_zygote();
  const IsolatedResult got =
      zygote ? zygote->run(reading_request(path, format, bytes), limits)
             : run_isolated([&] { return pack(decode(path, bytes, format)); }, limits);
  if (!got.ok) {
    if (got.stopped) fail(got.failure);
    file_error(path, "cannot read it as NetCDF: " + got.failure);
  }
  RawMission raw;
  try {
    raw = unpack(got.data);
  } catch (const std::runtime_error&) {
    file_error(path, "cannot read it as NetCDF: the reading process sent an incomplete result");
  }
  if (raw.col.size() != used_variables.size())
    file_error(path, "cannot read it as NetCDF: the reading process sent an incomplete result");
  const std::vector<Column>& col = raw.col;
  const std::size_t n = col[time_v].v.size();
  for (const Column& c : col)
    if (c.v.size() != n)
      file_error(path, "cannot read it as NetCDF: the reading process sent an incomplete result");

  MissionEvent ev;
  MissionMetadata& m = ev.meta;
  m.input_file = path;
  m.year = global_integer(path, raw, "year", 1, 9999);
  m.month = global_integer(path, raw, "month", 1, 12);
  using namespace std::chrono;
  const year_month_day month_end{year{m.year} / month{static_cast<unsigned>(m.month)} / last};
  m.day =
      global_integer(path, raw, "day", 1, static_cast<int>(static_cast<unsigned>(month_end.day())));
  m.hour = global_integer(path, raw, "hour", 0, 23);
  m.minute = global_integer(path, raw, "minute", 0, 59);
  m.second = global_number(path, raw, "second");
  if (!(m.second >= 0 && m.second < 61))
    file_error(path,
               "global attribute second = " + real_text(m.second) + " must be from 0 to below 61");
  m.time = iso_time(m);
  m.prn = global_integer(path, raw, "prn_id", 0, std::numeric_limits<std::int32_t>::max());
  m.leo = leo_name(raw, path);
  m.gnss = global_label(path, raw, "conid").value_or("");
  m.attributes = kept_attributes(std::move(raw.attributes), m.attributes_note);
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
          file_error(path,
                     std::string("the ") + side + " position at epoch " + std::to_string(i) +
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
      file_error(path,
                 "variable time at epoch " + std::to_string(i) + " lies " + real_text(days) +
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
