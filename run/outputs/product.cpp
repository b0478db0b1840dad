/*
 * Builds the NetCDF product of one event in memory and writes it to its target in one go.
 * write_product takes the table of reported values, sends its entries to global attributes and
 * scalar variables, and adds the profile along altitude. NcWriter owns the file image and turns a
 * library error into the end of the run; ProductDefiner creates variables and queues their scalar
 * values. The order is fixed: attributes and definitions, nc_enddef, data, then commit, which
 * closes the handle. A day part, when asked for, is read between the data and commit.
 */
#include "run/outputs/product.hpp"

#include <netcdf.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/io.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "joint/joint_constants.hpp"
#include "obs/sporadic_e.hpp"
#include "run/outputs/event_position.hpp"
#include "run/outputs/mission_metadata.hpp"
#include "run/verdict/profile_quantities.hpp"

namespace roedp {

std::string utc_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would share one static object between
  // threads.
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

EventLabels event_labels(const Observation& o) {
  return EventLabels{o.lab1, o.lab2, o.lab3, o.lab4, o.lab5};
}

// Mission metadata wins over the labels when both are there. A mission date out of range gives no
// time at all; the labels are not tried after it.
std::optional<double> event_time(const EventMetadata& event) {
  if (event.mission) {
    const MissionMetadata& m = *event.mission;
    return civil_time_unix_s(m.year, m.month, m.day, m.hour, m.minute, m.second);
  }
  if (!event.labels) return std::nullopt;
  return labels_time_unix_s(event.labels->lab1, event.labels->lab2, event.labels->lab3);
}

// An event without mission metadata counts as G. The string of a mission event can be empty, which
// profile_id then shows as X.
std::string event_gnss(const EventMetadata& event) {
  return event.mission ? event.mission->gnss : std::string("G");
}

// Joins the LEO name, transmitter and time of the event: lab4 C01, lab5 7, gnss G and a time of
// 12:34:56.7 on day 60 of 2024 give C01_G07_2024-060T123456. Without labels or a valid time the
// name of the ti file stands in, directory removed.
std::string profile_id(const EventMetadata& event) {
  const std::optional<double> t = event_time(event);
  if (!event.labels || !t) return std::filesystem::path(event.ti_file).filename().string();
  std::string leo(event.labels->lab4.begin(), event.labels->lab4.end());
  while (!leo.empty() && (leo.back() == ' ' || leo.back() == '\0')) leo.pop_back();
  // Trailing blanks and NULs are gone by now, so an underscore marks a character inside the name:
  // A-1 becomes A_1. The cast to unsigned char is needed because isalnum is undefined for negative
  // values.
  for (char& c : leo)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string gnss = event_gnss(event);
  // The fraction of a second is cut, not rounded, so the name never shows a second that the event
  // time has not reached.
  const auto s = static_cast<std::time_t>(std::floor(*t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf,
                sizeof buf,
                "_%c%02d_%04d-%03dT%02d%02d%02d",
                gnss.empty() ? 'X' : gnss[0],
                event.labels->lab5,
                tm.tm_year + 1900,
                tm.tm_yday + 1,
                tm.tm_hour,
                tm.tm_min,
                tm.tm_sec);
  return leo + buf;
}

namespace {

// The length of an HDF5 file image: the end-of-file address its superblock records (format
// versions 0 to 3). The library holds an image in memory in larger steps; the rest is unused.
std::size_t hdf5_image_length(const unsigned char* p, std::size_t n) {
  constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  // Whenever the header cannot be interpreted, the full length n is returned, so the image is
  // written whole rather than cut at a doubtful place. The test on 16 bytes also covers the reads
  // of p[8], p[9] and p[13] below.
  if (n < 16 || std::memcmp(p, signature, 8) != 0) return n;
  const unsigned version = p[8];
  std::size_t size_of_offsets = 0, base_at = 0;
  // The width of an address and the place of the first one depend on the superblock version.
  // Version 1 has four more bytes than version 0 ahead of its addresses, hence 28 against 24;
  // versions 2 and 3 use a shorter layout that starts them at 12.
  if (version <= 1) {
    size_of_offsets = p[13];
    base_at = version == 0 ? 24 : 28;
  } else if (version <= 3) {
    size_of_offsets = p[9];
    base_at = 12;
  } else {
    return n;
  }
  // Addresses are little-endian, so the loop runs from the last byte down to the first: the bytes
  // 00 10 followed by zeros give 0x1000. The lambda checks no bounds itself; the test on eof_at
  // must come before its first call.
  const auto address = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = size_of_offsets; i-- > 0;) v = (v << 8) | p[at + i];
    return v;
  };
  // In both layouts the end-of-file address is the third, after the base address and one other.
  // Version 0 with 8-byte addresses has it at 24 + 2 * 8 = 40, version 2 at 12 + 16 = 28.
  const std::size_t eof_at = base_at + 2 * size_of_offsets;
  // More than 8 bytes would not fit the 64-bit accumulator, and the second half keeps the last
  // address inside the image.
  if (size_of_offsets < 2 || size_of_offsets > 8 || eof_at + size_of_offsets > n) return n;
  const std::uint64_t end = address(base_at) + address(eof_at);
  // An end beyond the buffer, or one too small to hold the header just read, is not believed and
  // the full length is kept.
  return end >= 16 && end <= n ? static_cast<std::size_t>(end) : n;
}

/// One NetCDF product built in memory and written to its target by commit() with
/// write_named_file (a plain file replaced atomically, a device or a FIFO written into). The
/// library never touches the disk, so a full disk is met by that one write and its plain
/// reason. Any library error stops the run; the handle is then left alone, because the
/// library may have freed it (a failed nc_enddef or nc_close does) and aborting it crashed.
class NcWriter {
 public:
  // The name given to the library is only the file name of the target; the full path appears in
  // the error message and in commit(). The callback captures this, so the object has to stay where
  // it was built, which is why copying is deleted below.
  explicit NcWriter(std::filesystem::path target)
      : target_(std::move(target)),
        nc_(NcHandle::create_memory(
            target_.filename().string(), [this](const std::string&, int status) {
              std::string msg = "ERROR: cannot write file ";
              msg.append(target_.string()).append(": ").append(nc_strerror(status));
              fail(std::move(msg));
            })) {}
  NcWriter(const NcWriter&) = delete;
  NcWriter& operator=(const NcWriter&) = delete;

  int id() const { return nc_.id(); }

  void check(int status) { nc_.check(status, "write"); }

  void text(int var, const char* name, std::string_view value) {
    check(nc_put_att_text(id(), var, name, value.size(), value.data()));
  }
  void real(int var, const char* name, double value) {
    check(nc_put_att_double(id(), var, name, NC_DOUBLE, 1, &value));
  }
  // An absent or non-finite value is stored as product_fill, so the attribute exists in either
  // case and a reader need not test for its presence.
  void real(int var, const char* name, const std::optional<double>& value) {
    real(var, name, value && std::isfinite(*value) ? *value : product_fill);
  }
  // The value is passed as an int and converted by the library to the given type, so it must fit
  // that type: a value for NC_BYTE has to lie in -128 .. 127.
  void integer(int var, const char* name, int value, nc_type type = NC_INT) {
    check(nc_put_att_int(id(), var, name, type, 1, &value));
  }

  // Call this once and last: closing the handle makes its ids unusable. The library hands over the
  // image buffer, which is released with std::free on every way out, including an exception from
  // the write. The buffer must outlive write_named_file, because the string_view only points into
  // it.
  void commit() {
    const NC_memio image = nc_.close_memory();
    const std::unique_ptr<void, void (*)(void*)> owned(image.memory, std::free);
    const auto* bytes = static_cast<const unsigned char*>(image.memory);
    const std::size_t length = hdf5_image_length(bytes, image.size);
    write_named_file(target_, std::string_view(static_cast<const char*>(image.memory), length));
  }

 private:
  // Declared before nc_ because members are initialised in this order and the initialiser of nc_
  // reads target_.
  std::filesystem::path target_;
  NcHandle nc_;
};

std::string trimmed(const Lab4& l) {
  std::string s(l.begin(), l.end());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

/// Variable and attribute definitions of one product, in NetCDF-4 or classic format.
class ProductDefiner {
 public:
  // The format is asked of the file itself, so that text() and put_scalars() agree on whether a
  // text is one NC_STRING or an array of characters.
  explicit ProductDefiner(NcWriter& nc) : nc_(nc) {
    int format = 0;
    nc_.check(nc_inq_format(nc_.id(), &format));
    strings_ = format == NC_FORMAT_NETCDF4;
  }

  /// A variable with its long name and units (nullptr: none); reals get the fill value.
  int var(const char* name,
          nc_type type,
          std::span<const int> dims,
          const char* long_name,
          const char* units) {
    int v = -1;
    nc_.check(nc_def_var(nc_.id(), name, type, static_cast<int>(dims.size()), dims.data(), &v));
    nc_.text(v, "long_name", long_name);
    if (units != nullptr) nc_.text(v, "units", units);
    // The type of _FillValue must equal that of its variable, so only doubles get this one.
    // Integer variables get -1 from flag() or scalar(), where a value can be missing.
    if (type == NC_DOUBLE) nc_.real(v, "_FillValue", product_fill);
    return v;
  }

  /// A flag or a code of the given type: values 0, 1, ... with the meanings given
  /// (blank-separated); fill -1 only where it may be missing, so that it decodes as an integer.
  int flag(const char* name,
           nc_type type,
           std::span<const int> dims,
           const char* long_name,
           std::string_view meanings,
           bool with_fill) {
    // No units are passed, since a flag is a code. The position of a word is its value: the
    // meanings "retrieved modelled" give flag_values 0 and 1, so reordering the words changes what
    // stored numbers mean.
    const int v = var(name, type, dims, long_name, nullptr);
    std::vector<int> values;
    std::istringstream words{std::string(meanings)};
    for (std::string w; words >> w;) values.push_back(static_cast<int>(values.size()));
    nc_.check(nc_put_att_int(nc_.id(), v, "flag_values", type, values.size(), values.data()));
    nc_.text(v, "flag_meanings", meanings);
    if (with_fill) nc_.integer(v, "_FillValue", -1, type);
    return v;
  }

  /// A scalar text: a string, or in the classic format characters along NAME_strlen.
  int text(const char* name, const char* long_name, std::string_view value) {
    int v = -1;
    if (strings_) {
      nc_.check(nc_def_var(nc_.id(), name, NC_STRING, 0, nullptr, &v));
    } else {
      int dim = -1;
      const std::string dim_name = std::string(name) + "_strlen";
      // A length of 0 would ask nc_def_dim for an unlimited dimension, so an empty text gets
      // length 1, and put_scalars() leaves it unwritten.
      nc_.check(
          nc_def_dim(nc_.id(), dim_name.c_str(), std::max<std::size_t>(value.size(), 1), &dim));
      nc_.check(nc_def_var(nc_.id(), name, NC_CHAR, 1, &dim, &v));
    }
    nc_.text(v, "long_name", long_name);
    // The value waits here until put_scalars(), since data cannot be written in a classic file
    // while it is in define mode. The text is copied, so the caller's string_view may end earlier.
    texts_.push_back({v, std::string(value)});
    return v;
  }

  /// The scalar variable of a reported value; fill where unknown. A list of reals is an
  /// attribute only.
  void scalar(const ReportedValue& r, bool known) {
    // v stays -1 for an alternative that makes no variable, a list of reals, and the attributes
    // after the visit are then skipped.
    int v = -1;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::optional<double>>) {
            v = var(r.name, NC_DOUBLE, {}, r.long_name, r.units);
            // NaN and infinity count as missing too, so that a reader meets product_fill as the
            // one mark of an absent real.
            const bool ok = known && x && std::isfinite(*x);
            reals_.push_back({v, ok ? *x : product_fill});
          } else if constexpr (std::is_same_v<T, std::optional<int>>) {
            // The same test decides the _FillValue attribute and the stored -1. With a value
            // present there is no _FillValue, and a genuine -1 would still be read as a number.
            const bool missing = !known || !x.has_value();
            if (r.flag_meanings != nullptr) {
              v = flag(r.name, NC_INT, {}, r.long_name, r.flag_meanings, missing);
            } else {
              v = var(r.name, NC_INT, {}, r.long_name, r.units);
              if (missing) nc_.integer(v, "_FillValue", -1);
            }
            ints_.push_back({v, missing ? -1 : *x});
          } else if constexpr (std::is_same_v<T, bool>) {
            // A bool needs meanings even when the table gives none; "false true" matches the
            // stored 0 and 1.
            v = flag(r.name,
                     NC_BYTE,
                     {},
                     r.long_name,
                     r.flag_meanings != nullptr ? r.flag_meanings : "false true",
                     !known);
            ints_.push_back({v, known ? (x ? 1 : 0) : -1});
          } else if constexpr (std::is_same_v<T, std::string>) {
            // An unknown text is stored as an empty string, since strings have no fill value here.
            v = text(r.name, r.long_name, known ? x : std::string());
          }
        },
        r.value);
    if (v >= 0 && r.comment != nullptr) nc_.text(v, "comment", r.comment);
    if (v >= 0 && r.standard_name != nullptr) nc_.text(v, "standard_name", r.standard_name);
    if (v >= 0 && r.ancillary != nullptr) nc_.text(v, "ancillary_variables", r.ancillary);
  }

  /// Writes the scalar values; call after nc_enddef.
  void put_scalars() {
    for (const auto& [v, x] : reals_) nc_.check(nc_put_var_double(nc_.id(), v, &x));
    // The library converts from int to the variable's own type, so NC_BYTE flags and NC_INT counts
    // share this list.
    for (const auto& [v, x] : ints_) nc_.check(nc_put_var_int(nc_.id(), v, &x));
    for (const auto& [v, x] : texts_) {
      if (strings_) {
        // nc_put_var_string takes an array of char pointers; for a scalar that is the address of
        // one pointer.
        const char* p = x.c_str();
        nc_.check(nc_put_var_string(nc_.id(), v, &p));
      } else if (!x.empty()) {
        // nc_put_var_text reads as many characters as the dimension is long, which text() set to
        // the size of this same string.
        nc_.check(nc_put_var_text(nc_.id(), v, x.data()));
      }
    }
  }

 private:
  NcWriter& nc_;
  bool strings_ = true;
  std::vector<std::pair<int, double>> reals_;
  std::vector<std::pair<int, int>> ints_;
  std::vector<std::pair<int, std::string>> texts_;
};

void put_header(NcWriter& nc, const EventMetadata& info, std::string_view source) {
  const int g = NC_GLOBAL;
  nc.text(g, "Conventions", "CF-1.8");
  nc.text(g, "featureType", "profile");
  nc.text(g, "title", "Electron density profile of one GPS radio-occultation event");
  nc.text(g, "source", source);
  nc.text(g, "history", info.history);
  nc.text(g, "date_created", info.date_created);
  nc.text(g, "roedp_version", info.version);
  if (info.labels) {
    const EventLabels& l = *info.labels;
    if (!info.mission) {  // a mission file's metadata has its own
      nc.integer(g, "prn", l.lab5);
      nc.text(g, "leo", trimmed(l.lab4));
      nc.text(g, "gnss", event_gnss(info));
    }
    // The raw labels are written for mission events as well, whenever the event has them; only the
    // named attributes above depend on the source.
    nc.integer(g, "label_1", l.lab1);
    nc.integer(g, "label_2", l.lab2);
    nc.real(g, "label_3", l.lab3);
    nc.text(g, "label_4", trimmed(l.lab4));
    nc.integer(g, "label_5", l.lab5);
    nc.text(g,
            "labels_comment",
            "labels of the first observation of the retrieval (the highest ray the reader kept)");
  }
  if (info.mission) nc.check(put_mission_metadata(nc.id(), *info.mission));
}

/// The global attribute of a reported value, with its units and definition where it has them.
void put_attribute(NcWriter& nc, const ReportedValue& r) {
  const int g = NC_GLOBAL;
  // written says whether the attribute exists at all, present whether it holds a real value. They
  // part for a real without a value: it is written as product_fill, but its definition is left
  // out.
  bool written = true, present = r.known;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::optional<double>>) {
          nc.real(g, r.name, r.known ? x : std::nullopt);
          present = r.known && x && std::isfinite(*x);
        } else if constexpr (std::is_same_v<T, std::optional<int>>) {
          written = r.known && x.has_value();
          if (written) nc.integer(g, r.name, *x);
        } else if constexpr (std::is_same_v<T, bool>) {
          written = r.known;
          if (written) nc.integer(g, r.name, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          written = r.known;
          if (written) nc.text(g, r.name, x);
        } else {
          // A list is written whether or not it is known, without units or fill of its own.
          nc.check(nc_put_att_double(nc.id(), g, r.name, NC_DOUBLE, x.size(), x.data()));
        }
      },
      r.value);
  // Leaving here keeps a units or definition attribute from appearing beside a value that was
  // never written.
  if (!written) return;
  if (r.to(goes::attribute_units) && r.units != nullptr)
    nc.text(g, (std::string(r.name) + "_units").c_str(), r.units);
  // r.definition is the name of a second attribute, whose text is the comment of the value.
  if (r.definition != nullptr && r.comment != nullptr && present)
    nc.text(g, r.definition, r.comment);
}

constexpr std::string_view classic_source =
    "GPS radio occultation: spherically symmetric onion-peeling Abel inversion of L1-L2 "
    "delays with an exponential topside model";
constexpr std::string_view joint_source =
    "GPS radio occultation: spherically symmetric joint least-squares retrieval of L1-L2 "
    "delays, density linear in radius between nodes, topside model solved with the profile";

constexpr std::string_view classic_position_comment =
    "tangent point of the layer's first observation in the last inversion; fill for model "
    "levels";
constexpr std::string_view joint_position_comment =
    "tangent point of the ray whose tangent radius is the level's node; fill for model levels";

}  // namespace

// day_part may be null when no part is wanted. Otherwise it is filled only if the finished file
// can be identified on disk; if not, what the caller had there stays as it was.
void write_product(const std::filesystem::path& path,
                   const EventMetadata& event,
                   const EventResult& r,
                   std::optional<DayPart>* day_part) {
  const bool joint = r.method == Method::joint;
  const std::vector<ReportedValue> table = reported_values(r);
  NcWriter nc(path);
  ProductDefiner def(nc);
  put_header(nc, event, joint ? joint_source : classic_source);
  // Attributes are limited to those of the method used, while the scalar variables further down
  // are not, so a value foreign to the method still has its variable, filled according to v.known.
  for (const ReportedValue& v : table)
    if (v.to(goes::attribute) && v.applies_to(r.method)) put_attribute(nc, v);
  nc.text(NC_GLOBAL, "attribute_fill_value_comment", "real attributes without a value hold -999.0");

  // A failed run has no levels.
  const ExtProfile* levels = r.complete ? &r.levels : nullptr;
  int n = 0;
  if (levels != nullptr) {
    const ExtProfile& e = *levels;
    // n is the length that all arrays below share. The NetCDF writes read n values from each
    // pointer, so the shortest vector sets it: next = 120 with 118 sigmas gives 118. The outer max
    // turns a negative next into 0.
    n = std::max(std::min({e.next,
                           static_cast<int>(e.ext_alt.size()),
                           static_cast<int>(e.ext_ne.size()),
                           static_cast<int>(e.ext_sigma.size())}),
                 0);
  }
  const auto un = static_cast<std::size_t>(n);
  // The tangent points may cover fewer levels than the profile; an index past their end reads as
  // no tangent point.
  const auto position = [](const std::vector<std::optional<double>>& v, std::size_t i) {
    return i < v.size() ? v[i] : std::nullopt;
  };
  // Model levels, which have no tangent point, are placed at the event's.
  std::optional<double> lat, lon;
  if (const std::optional<EventPlace> place = event_place(r)) {
    lat = place->geocentric_lat_deg;
    lon = place->lon_deg;
  }

  // The profile along its altitude; a failed run has none (a dimension of length 0, which
  // NetCDF makes unlimited, with no records).
  int dim = -1;
  nc.check(nc_def_dim(nc.id(), "altitude", un, &dim));
  const int dims[1] = {dim};
  int v_alt = -1;
  // Defined without def.var because that would add a _FillValue, and CF allows no missing values
  // in a coordinate variable.
  nc.check(nc_def_var(nc.id(), "altitude", NC_DOUBLE, 1, &dim, &v_alt));
  nc.text(v_alt,
          "long_name",
          "altitude above the 6370 km sphere: radius of the level minus 6370 km (not above the "
          "geoid nor the ellipsoid)");
  nc.text(v_alt, "units", "km");
  nc.text(v_alt, "positive", "up");
  nc.text(v_alt, "axis", "Z");
  const int v_h = def.var("height_above_reference_ellipsoid",
                          NC_DOUBLE,
                          dims,
                          "height of the level above the WGS84 ellipsoid at its tangent point",
                          "km");
  nc.text(v_h, "standard_name", "height_above_reference_ellipsoid");
  nc.text(v_h,
          "comment",
          "model levels, which have no tangent point, at the event's latitude and longitude");
  constexpr const char* coordinates = "time latitude longitude height_above_reference_ellipsoid";
  const int v_ne = def.var("electron_density", NC_DOUBLE, dims, "electron density", "m-3");
  nc.text(v_ne, "coordinates", coordinates);
  nc.text(v_ne, "ancillary_variables", "electron_density_sigma is_model_level sporadic_e_level");
  const int v_sig = def.var("electron_density_sigma",
                            NC_DOUBLE,
                            dims,
                            "standard deviation of the electron density",
                            "m-3");
  nc.text(v_sig, "coordinates", coordinates);
  const int v_locus = def.var("electron_density_at_tangent_point",
                              NC_DOUBLE,
                              dims,
                              "electron density at the level's own tangent point (map-aided "
                              "retrieval)",
                              "m-3");
  nc.text(v_locus,
          "comment",
          "the map-aided result's density of the reference column times the maps' factor at "
          "the tangent point of the level's node ray: what the observations sampled; fill for "
          "model levels and without an applied map-aided retrieval");
  // This one test settles both the comment on the density and whether the locus values are copied
  // below, so the text and the data cannot disagree.
  const bool map_aided = r.map_aided && r.map_aided->applied();
  nc.text(v_ne,
          "comment",
          map_aided ? "not clipped: it can be negative; map-aided: the vertical profile above "
                      "profile_location (see separability_comment)"
                    : "not clipped: it can be negative");
  // No fill is asked for, since each level receives 0 or 1 in the loop below; the same holds for
  // sporadic_e_level.
  const int v_model = def.flag("is_model_level",
                               NC_BYTE,
                               dims,
                               "level density from the topside model",
                               "retrieved modelled",
                               false);
  const int v_es = def.flag("sporadic_e_level",
                            NC_BYTE,
                            dims,
                            "level spoilt by a sporadic-E layer",
                            "unaffected spoilt",
                            false);
  nc.text(v_es,
          "comment",
          "1 on the retrieved levels within es_marked_half_width_km of es_altitude_km when a "
          "sporadic-E layer was detected in the delays: mask them");
  const int v_tlat = def.var("tangent_geocentric_latitude",
                             NC_DOUBLE,
                             dims,
                             "geocentric latitude of the level's tangent point",
                             "degrees_north");
  const int v_tlon = def.var("tangent_geocentric_longitude",
                             NC_DOUBLE,
                             dims,
                             "longitude of the level's tangent point (geocentric and geodetic "
                             "longitudes are the same)",
                             "degrees_east");
  for (const int v : {v_tlat, v_tlon})
    nc.text(v, "comment", joint ? joint_position_comment : classic_position_comment);

  // The event: its time, place and name.
  const std::optional<double> time = event_time(event);
  const int v_time = def.var(
      "time", NC_DOUBLE, {}, "reference time of the event", "seconds since 1970-01-01T00:00:00Z");
  nc.text(v_time, "standard_name", "time");
  nc.text(v_time, "calendar", "standard");
  nc.text(v_time,
          "comment",
          event.mission ? "start of the occultation, from the input file's attributes"
                        : "time of the first observation of the retrieval, from its labels: "
                          "year 2000 + label_1, day of year label_2, hour of day label_3");
  const int v_id =
      def.text("profile_id", "name of the event: LEO, transmitter and time", profile_id(event));
  nc.text(v_id, "cf_role", "profile_id");

  // The variables are defined in the order of the table, and their values are queued in def until
  // the definitions are closed.
  for (const ReportedValue& v : table)
    if (v.to(goes::variable)) def.scalar(v, v.known);
  // This ends the definitions. Any new variable or attribute belongs above it, and any value to be
  // written below.
  nc.check(nc_enddef(nc.id()));

  def.put_scalars();
  // The fill matches the _FillValue that def.var gave this variable, so an event without a valid
  // time reads as missing.
  const double t = time.value_or(product_fill);
  nc.check(nc_put_var_double(nc.id(), v_time, &t));
  // n > 0 implies that levels is not null, so the dereference holds. With n = 0 the profile
  // variables exist but have no records.
  if (n > 0) {
    const ExtProfile& e = *levels;
    std::vector<double> tlat(un), tlon(un), h(un);
    std::vector<signed char> model(un);
    std::vector<signed char> es =
        sporadic_e_levels(e, r.flags.es_altitude_km, sporadic_e::marked_half_width_km);
    // nc_put_var_schar reads un values, so the vector is brought to that length; levels it did not
    // cover count as unaffected.
    es.resize(un, 0);
    for (std::size_t i = 0; i < un; ++i) {
      const std::optional<double> tla = position(r.lat, i), tlo = position(r.lon, i);
      tlat[i] = tla.value_or(product_fill);
      tlon[i] = tlo.value_or(product_fill);
      const std::optional<double> plat = tla ? tla : lat;
      const std::optional<double> plon = tlo ? tlo : lon;
      h[i] = plat && plon ? height_above_wgs84_km(*plat, *plon, RE + e.ext_alt[i]) : product_fill;
      // A conversion that yields no finite height is stored as missing rather than as NaN.
      if (!std::isfinite(h[i])) h[i] = product_fill;
      // ntop counts from 1 and i from 0: with ntop = 100 the first modelled level is i = 99.
      model[i] = static_cast<int>(i) + 1 >= e.ntop ? 1 : 0;
    }
    // The vectors of the profile go out directly and may be longer than un; the library takes the
    // dimension's length and ignores the rest.
    nc.check(nc_put_var_double(nc.id(), v_alt, e.ext_alt.data()));
    nc.check(nc_put_var_double(nc.id(), v_h, h.data()));
    nc.check(nc_put_var_double(nc.id(), v_ne, e.ext_ne.data()));
    nc.check(nc_put_var_double(nc.id(), v_sig, e.ext_sigma.data()));
    // The variable is written in every product with levels. Without an applied map-aided result,
    // past the end of locus_ne, or where that is not finite, it keeps the fill.
    std::vector<double> locus(un, product_fill);
    if (map_aided) {
      const std::vector<double>& l = r.map_aided->locus_ne;
      for (std::size_t i = 0; i < std::min(un, l.size()); ++i)
        if (std::isfinite(l[i])) locus[i] = l[i];
    }
    nc.check(nc_put_var_double(nc.id(), v_locus, locus.data()));
    nc.check(nc_put_var_double(nc.id(), v_tlat, tlat.data()));
    nc.check(nc_put_var_double(nc.id(), v_tlon, tlon.data()));
    nc.check(nc_put_var_schar(nc.id(), v_model, model.data()));
    nc.check(nc_put_var_schar(nc.id(), v_es, es.data()));
  }
  if (day_part == nullptr) {
    nc.commit();
    return;
  }
  // The part has to be read while the handle is open and after the data are written, hence before
  // commit().
  DayPart part = day_part_of_open_product(nc.id());
  nc.commit();
  // The identity holds size, inode and modification time, which exist only once the file is on
  // disk, so it is taken after commit().
  if (const std::optional<FileIdentity> id = identity_of(path)) {
    part.product = *id;
    *day_part = std::move(part);
  }
}

}  // namespace roedp
