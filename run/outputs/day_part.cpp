/*
 * Turns the product of one event into a DayPart, the compact form that the day file is built from,
 * and keeps that part as a file beside the product. Data go from the NetCDF bytes through
 * read_into, which sorts variables and attributes into values, levels, variable attributes and
 * settings by the shared schema, and then through Out into a byte string that In reads back. A
 * part carries the identity of its product (size, inode, modification time), and a stored part
 * counts only while that identity still matches the file on disk. A product that cannot be used
 * still gives a part, holding just the identity and the reason. The order of fields written and
 * the order read back must stay the same.
 */
#include "run/outputs/day_part.hpp"

#include <netcdf_mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "common/io.hpp"
#include "common/netcdf.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {

namespace {

namespace fs = std::filesystem;

// What one product can bring into the day file beyond the variables it always has.
constexpr std::size_t max_global_atts = 1024;  // read of the product's global attributes
constexpr std::size_t max_extra_values = 64;   // other scalar variables and input_* attributes
constexpr std::size_t max_extra_levels = 8;    // other per-level variables
constexpr std::size_t max_var_atts = 32;       // attributes of a variable
constexpr std::size_t max_settings = 256;      // global attributes of the method's settings
// A longer text is cut to this and the cut is noted in left_out, whereas an attribute with more
// than max_numbers items is dropped whole.
constexpr std::size_t max_text = 4096;         // bytes of a text value
// Bounds the strings of a string attribute as well as the numbers of a numeric one.
constexpr std::size_t max_numbers = 64;        // numbers of an attribute
// 64 MiB, checked while a part file is being read, so that a huge file is given up before it fills
// memory.
constexpr std::size_t max_part_bytes = 64 << 20;
constexpr std::uint64_t max_product_bytes = 256 << 20;

/// Global attributes of the product's metadata that are values of the event.
constexpr DayEventAtt metadata_atts[] = {
    {"history", "product_history", NC_STRING, "history of the event's product"},
    {"date_created", "product_date_created", NC_STRING, "date the event's product was created"},
    {"roedp_version", "product_roedp_version", NC_STRING, "roedp version that made the product"},
    {"prn", "prn", NC_INT, "PRN of the GNSS satellite"},
    {"leo", "leo", NC_STRING, "name of the low-Earth-orbit satellite"},
    {"gnss", "gnss", NC_STRING, "GNSS constellation of the transmitting satellite"},
    {"label_1", "label_1", NC_INT, "label 1 of the event's first observation"},
    {"label_2", "label_2", NC_INT, "label 2 of the event's first observation"},
    {"label_3", "label_3", NC_DOUBLE, "label 3 of the event's first observation"},
    {"label_4", "label_4", NC_STRING, "label 4 of the event's first observation"},
    {"label_5", "label_5", NC_INT, "label 5 of the event's first observation"},
    {"event_time", "event_time", NC_STRING, "start of the occultation, of a mission file"},
    {"input_file", "input_file", NC_STRING, "mission file: its name"},
    {"input_epochs", "input_epochs", NC_INT, "mission file: epochs in it"},
    {"input_dropped_epochs", "input_dropped_epochs", NC_INT, "mission file: epochs dropped"},
    {"input_prn_id", "input_prn_id", NC_INT, "mission file: PRN attribute"},
    {"input_leo_id", "input_leo_id", NC_STRING, "mission file: LEO attribute"},
    {"input_conid", "input_conid", NC_STRING, "mission file: constellation attribute"},
    {"input_year", "input_year", NC_DOUBLE, "mission file: start year"},
    {"input_month", "input_month", NC_DOUBLE, "mission file: start month"},
    {"input_day", "input_day", NC_DOUBLE, "mission file: start day"},
    {"input_hour", "input_hour", NC_DOUBLE, "mission file: start hour"},
    {"input_minute", "input_minute", NC_DOUBLE, "mission file: start minute"},
    {"input_second", "input_second", NC_DOUBLE, "mission file: start second"},
    {"input_title", "input_title", NC_STRING, "mission file: its title"},
    {"input_source", "input_source", NC_STRING, "mission file: its source"},
};

/// The product's variables along the levels, and its coordinates.
constexpr DayVar level_and_coordinate_vars[] = {
    {"altitude", NC_DOUBLE, true, true},
    {"height_above_reference_ellipsoid", NC_DOUBLE, true, false},
    {"electron_density", NC_DOUBLE, true, true},
    {"electron_density_sigma", NC_DOUBLE, true, true},
    {"electron_density_at_tangent_point", NC_DOUBLE, true, false},
    {"is_model_level", NC_BYTE, true, true},
    {"sporadic_e_level", NC_BYTE, true, false},
    {"tangent_geocentric_latitude", NC_DOUBLE, true, false},
    {"tangent_geocentric_longitude", NC_DOUBLE, true, false},
    {"time", NC_DOUBLE, false, true},
    {"latitude", NC_DOUBLE, false, true},
    {"longitude", NC_DOUBLE, false, true},
    {"profile_id", NC_STRING, false, true},
};

/// Reported values without which a product is not one the day file can take.
const std::set<std::string_view> required_values = {
    "exit_status", "retrieval_complete", "method", "NmF2", "hmF2", "quality", "quality_reasons"};

// Gives the NetCDF type a reported value is stored as. Whatever is not an optional int, a bool or
// a string falls through to NC_DOUBLE, so a new kind of value in the variant needs its own line
// here. Vectors are filtered out by Schema before they reach this.
nc_type value_type(const ReportedValue::Value& v) {
  if (std::holds_alternative<std::optional<int>>(v)) return NC_INT;
  if (std::holds_alternative<bool>(v)) return NC_BYTE;
  if (std::holds_alternative<std::string>(v)) return NC_STRING;
  return NC_DOUBLE;
}

/// The layout's variables and event attributes: the ones above, then the table's rows that
/// go into the day file (a product variable, or a global attribute only).
struct Schema {
  std::vector<DayVar> vars;
  std::vector<DayEventAtt> atts;
  // An empty EventResult is enough, because what is taken from the rows is their names,
  // destinations and the kind of value they hold, not the values.
  Schema() {
    vars.assign(std::begin(level_and_coordinate_vars), std::end(level_and_coordinate_vars));
    for (const ReportedValue& r : reported_values(EventResult{})) {
      // A vector has no place as one value per event, so such rows are skipped even when they are
      // marked for the day file.
      if (!r.to(goes::day_file) || std::holds_alternative<std::vector<double>>(r.value)) continue;
      // A row marked as a variable is looked for among the product's variables, and another one
      // among its global attributes, where it keeps its own name in the day file.
      if (r.to(goes::variable))
        vars.push_back({r.name, value_type(r.value), false, required_values.count(r.name) > 0});
      else
        atts.push_back({r.name, r.name, value_type(r.value), r.long_name});
    }
    atts.insert(atts.end(), std::begin(metadata_atts), std::end(metadata_atts));
  }
};

// Built on the first call and kept until the program ends. The language makes that first
// construction happen once even when several threads call it together, and nothing changes the
// schema afterwards.
const Schema& schema() {
  static const Schema s;
  return s;
}

/// Global attributes of a product that the day file has of its own, or that repeat a value
/// it holds already.
const std::set<std::string, std::less<>> not_settings = {
    "Conventions", "featureType", "title", "retrieval_message", "event_time_comment"};

// Thrown by nc_ok and Product, and turned by guarded_part into the reason why a product is not
// usable.
struct NcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws on a status other than NC_NOERR, with what was being read in front of the library's
// message. Calls whose failure is an ordinary answer, such as a missing dimension or _FillValue,
// test the status themselves instead.
void nc_ok(int status, std::string_view what) {
  if (status != NC_NOERR) throw NcError(std::string(what) + ": " + nc_strerror(status));
}

/// A product opened from its bytes in memory: read once, whatever its path holds (the
/// library takes a backslash in a path for a separator), and bounded in size.
class Product {
 public:
  Product(const fs::path& p, std::uint64_t size) {
    // Tested before the buffer is allocated, so an enormous file costs no memory.
    if (size > max_product_bytes)
      throw NcError("cannot open: " + std::to_string(size) + " bytes, more than a product has");
    std::ifstream in(p, std::ios::binary);
    bytes_.resize(static_cast<std::size_t>(size));
    // Exactly the size given by the caller must arrive: a file that has become shorter since its
    // size was taken fails here instead of leaving zeros at the end of the buffer.
    if (!in || !in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size())))
      throw NcError(std::string("cannot read: ") + std::strerror(errno));
    nc_.emplace(NcHandle::open_memory(
        p.string(), bytes_, [](const std::string& what, int status) { nc_ok(status, what); }));
  }
  int id() const { return nc_->id(); }

 private:
  // Declared before nc_ and so destroyed after it: the handle is closed while the bytes it was
  // opened on still exist. Swapping the two members would break that.
  std::string bytes_;
  std::optional<NcHandle> nc_;
};

// The types that read_into and read_att fetch as doubles. Text, NC_CHAR and user-defined types are
// not among them.
bool numeric(nc_type t) {
  return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64 || t == NC_FLOAT || t == NC_DOUBLE;
}

/// An attribute, or nothing with the reason in why when it is too long or of no usable type.
std::optional<DayValue> read_att(int nc, int var, const char* name, std::string& why) {
  // Three outcomes are possible: a value with why empty, a value with why set (a text that was
  // cut), and no value with why set. The caller therefore has to look at both, as a reason does
  // not mean that the value is missing.
  nc_type type = NC_NAT;
  std::size_t len = 0;
  nc_ok(nc_inq_att(nc, var, name, &type, &len), std::string("attribute ") + name);
  DayValue v;
  if (type == NC_CHAR) {
    v.type = NC_STRING;
    v.text.resize(std::min(len, max_text));
    if (len > max_text) {
      // The library copies the whole attribute, so it needs a buffer of the full length even
      // though only the start is kept. For 5000 bytes, all 5000 are read, the first 4096 stay, and
      // why says "cut to 4096 of its 5000 bytes".
      std::string all(len, '\0');
      nc_ok(nc_get_att_text(nc, var, name, all.data()), name);
      v.text.assign(all, 0, max_text);
      why = "cut to " + std::to_string(max_text) + " of its " + std::to_string(len) + " bytes";
    } else if (len > 0) {
      nc_ok(nc_get_att_text(nc, var, name, v.text.data()), name);
    }
    return v;
  }
  if (type == NC_STRING) {
    if (len > max_numbers) {
      why = std::to_string(len) + " strings";
      return std::nullopt;
    }
    // Null pointers to begin with; the library puts strings of its own allocation here, which
    // nc_free_string has to release once they are copied.
    std::vector<char*> p(len, nullptr);
    nc_ok(nc_get_att_string(nc, var, name, p.data()), name);
    v.type = NC_STRING;
    // Several strings become one text with line breaks between them: "a" and "b" give "a", a
    // newline, "b". A null string counts as an empty one.
    for (char* c : p) v.text.append(v.text.empty() ? "" : "\n").append(c != nullptr ? c : "");
    nc_free_string(len, p.data());
    if (v.text.size() > max_text) {
      // The reason is put together before the resize, since it reports the length the text had.
      why = "cut to " + std::to_string(max_text) + " of its " + std::to_string(v.text.size()) +
            " bytes";
      v.text.resize(max_text);
    }
    return v;
  }
  if (!numeric(type)) {
    why = "of a type the day file does not take";
    return std::nullopt;
  }
  if (len > max_numbers) {
    why = std::to_string(len) + " numbers";
    return std::nullopt;
  }
  // The stored type is kept beside the numbers, which are held as doubles whatever that type is.
  v.type = type;
  v.numbers.resize(len);
  if (len > 0) nc_ok(nc_get_att_double(nc, var, name, v.numbers.data()), name);
  return v;
}

// The buffer has room for the longest name the library allows and its closing zero.
std::string name_of_att(int nc, int var, int i) {
  char name[NC_MAX_NAME + 1] = {};
  nc_ok(nc_inq_attname(nc, var, i, name), "attribute name");
  return name;
}

const char* shape_name(bool per_level) { return per_level ? "one value per level" : "one value"; }

// Fills part from an open file in two passes, variables first and global attributes second. The
// order matters: the second pass skips attributes that repeat a variable's name, and it goes on
// with the count of extra values begun in the first. A return with part.unusable set leaves part
// half filled, which guarded_part then throws away.
void read_into(DayPart& part, int nc) {
  int ndims = 0, nvars = 0, natts = 0;
  nc_ok(nc_inq(nc, &ndims, &nvars, &natts, nullptr), "cannot read");
  // "altitude" is tried first and "level" is used only without it. With neither, level_dim stays
  // -1, which equals no dimension's id, so no variable counts as per level and the product fails
  // on its required altitude.
  int level_dim = -1;
  for (const char* name : {"altitude", "level"})
    if (level_dim < 0 && nc_inq_dimid(nc, name, &level_dim) != NC_NOERR) level_dim = -1;
  std::size_t nlev = 0;
  if (level_dim >= 0) nc_ok(nc_inq_dimlen(nc, level_dim, &nlev), "level dimension");
  // Tested before any array of nlev values is allocated.
  if (nlev > day_max_levels) {
    part.unusable = std::to_string(nlev) + " levels, more than the " +
                    std::to_string(day_max_levels) + " of the day file";
    return;
  }
  // Variables in the order of their names: the library lists those of a file it opened in
  // that order, and those of a file it is writing in the order they were defined.
  std::vector<std::pair<std::string, int>> by_name;
  for (int v = 0; v < nvars; ++v) {
    char cname[NC_MAX_NAME + 1] = {};
    nc_ok(nc_inq_varname(nc, v, cname), "variable");
    by_name.emplace_back(cname, v);
  }
  // With a fixed order, the same product gives the same part whether it is read while still open
  // for writing or from disk, and the same variables are dropped when a limit is reached.
  std::sort(by_name.begin(), by_name.end());
  std::set<std::string, std::less<>> var_names;
  // extra_values also counts the input_* attributes further down: 60 unknown scalar variables
  // leave room for 4 of those under the limit of 64.
  std::size_t extra_values = 0, extra_levels = 0;
  for (const auto& [name, v] : by_name) {
    nc_type type = NC_NAT;
    int nd = 0;
    nc_ok(nc_inq_var(nc, v, nullptr, &type, &nd, nullptr, nullptr), name);
    var_names.insert(name);
    int dims[NC_MAX_VAR_DIMS] = {};
    // Has to come before nc_inq_vardimid, which writes nd entries into the fixed array dims.
    if (nd > NC_MAX_VAR_DIMS) {
      part.left_out.push_back("variable " + name + ": " + std::to_string(nd) + " dimensions");
      continue;
    }
    nc_ok(nc_inq_vardimid(nc, v, dims), name);
    const bool per_level = nd == 1 && dims[0] == level_dim;
    const bool scalar = nd == 0;
    const DayVar* known = nullptr;
    for (const DayVar& k : schema().vars)
      if (name == k.name) known = &k;
    const bool text = type == NC_STRING || type == NC_CHAR;
    if (known != nullptr) {
      // A variable of the schema with the wrong shape or kind makes the whole product unusable,
      // even one that is not required. Number types may differ from the schema's: a float "time"
      // passes for NC_DOUBLE. Text has to be NC_STRING, so a "profile_id" of characters is
      // refused.
      const bool want_text = known->type == NC_STRING;
      if (known->per_level != per_level || !(per_level || scalar) || want_text != text ||
          (text && type != NC_STRING) || (!text && !numeric(type))) {
        part.unusable = "variable " + name + " is not " + shape_name(known->per_level) +
                        (want_text ? " of text" : " of numbers");
        return;
      }
    } else if (!((scalar && (numeric(type) || type == NC_STRING)) ||
                 (per_level && numeric(type)))) {
      // An unknown variable that does not fit costs only itself: it is noted and the rest of the
      // product is still read.
      part.left_out.push_back("variable " + name + ": neither one value nor one per level");
      continue;
    } else if ((scalar && ++extra_values > max_extra_values) ||
               (per_level && ++extra_levels > max_extra_levels)) {
      part.left_out.push_back("variable " + name + ": more variables than the day file takes");
      continue;
    }
    std::optional<double> fill;
    nc_type ft = NC_NAT;
    std::size_t flen = 0;
    // A failed inquiry simply means there is no fill value here, so it is not passed to nc_ok. An
    // attribute with more than one number is ignored too.
    if (!text && nc_inq_att(nc, v, "_FillValue", &ft, &flen) == NC_NOERR && flen == 1 &&
        numeric(ft)) {
      double x = 0;
      nc_ok(nc_get_att_double(nc, v, "_FillValue", &x), name + ":_FillValue");
      fill = x;
    }
    // Turns the product's own fill value into NaN, the one mark for a missing number in a part.
    // NaN never compares equal to itself, hence the separate test for a fill that is NaN. With a
    // fill of -999, the values 5 and -999 become 5 and NaN; without a _FillValue attribute numbers
    // pass unchanged.
    auto unfilled = [&](double x) {
      return fill && (x == *fill || (std::isnan(x) && std::isnan(*fill)))
                 ? std::numeric_limits<double>::quiet_NaN()
                 : x;
    };
    if (per_level) {
      DayLevels l{name, type, std::vector<double>(nlev)};
      if (nlev > 0) nc_ok(nc_get_var_double(nc, v, l.values.data()), name);
      for (double& x : l.values) x = unfilled(x);
      part.levels.push_back(std::move(l));
    } else if (type == NC_STRING) {
      char* p = nullptr;
      nc_ok(nc_get_var_string(nc, v, &p), name);
      DayValue val{NC_STRING, p != nullptr ? p : "", {}};
      // The text was copied into val above, so the library's string can be released now.
      nc_free_string(1, &p);
      if (val.text.size() > max_text) {
        part.left_out.push_back("variable " + name + ": cut to " + std::to_string(max_text) +
                                " bytes");
        val.text.resize(max_text);
      }
      part.values.push_back({"", name, std::move(val)});
    } else {
      double x = 0;
      nc_ok(nc_get_var_double(nc, v, &x), name);
      part.values.push_back({"", name, {type, "", {unfilled(x)}}});
    }
    // The day file describes its fixed scalars itself (a reported value by its row of the
    // table): their attributes are not needed.
    if (scalar && known != nullptr) continue;
    int nvatts = 0;
    nc_ok(nc_inq_varnatts(nc, v, &nvatts), name);
    std::size_t kept = 0;
    for (int i = 0; i < nvatts; ++i) {
      const std::string att = name_of_att(nc, v, i);
      // Passed over before kept is raised, so these three do not use up the limit of max_var_atts.
      if (att == "_FillValue" || att == "coordinates" || att == "axis") continue;
      if (++kept > max_var_atts) {
        part.left_out.push_back("variable " + name + ": " + std::to_string(nvatts) +
                                " attributes, more than the day file takes");
        break;
      }
      std::string why;
      // A cut text is both noted in left_out and kept, so the two tests below are independent.
      std::optional<DayValue> a = read_att(nc, v, att.c_str(), why);
      if (!why.empty()) part.left_out.push_back("attribute " + name + ":" + att + ": " + why);
      if (a) part.var_atts.push_back({name, att, std::move(*a)});
    }
  }
  // Runs after the loop over the variables because only then is var_names complete.
  for (const DayVar& k : schema().vars) {
    if (k.required && var_names.count(k.name) == 0) {
      part.unusable = std::string("no variable ") + k.name;
      return;
    }
  }
  if (static_cast<std::size_t>(natts) > max_global_atts)
    part.left_out.push_back(std::to_string(natts) + " global attributes: only the first " +
                            std::to_string(max_global_atts) + " read");
  const int n = std::min(natts, static_cast<int>(max_global_atts));
  std::size_t settings = 0;
  for (int i = 0; i < n; ++i) {
    const std::string att = name_of_att(nc, NC_GLOBAL, i);
    const DayEventAtt* known = nullptr;
    for (const DayEventAtt& k : schema().atts)
      if (att == k.att) known = &k;
    // An input_* attribute the schema does not list is still taken as a value of the event, under
    // its own name. Other unknown attributes are taken for settings of the method.
    const bool input = known == nullptr && att.rfind("input_", 0) == 0;
    // An attribute the schema knows is kept even if a variable has the same name; an unknown one
    // that repeats a variable is dropped without a note in left_out.
    if (known == nullptr && (var_names.count(att) > 0 || not_settings.count(att) > 0)) continue;
    if (input && ++extra_values > max_extra_values) {
      part.left_out.push_back("attribute " + att + ": more values than the day file takes");
      continue;
    }
    if (known == nullptr && !input && ++settings > max_settings) {
      part.left_out.push_back("attribute " + att + ": more settings than the day file takes");
      continue;
    }
    std::string why;
    std::optional<DayValue> a = read_att(nc, NC_GLOBAL, att.c_str(), why);
    // A value of the event has to be a single number or a text. A setting may have several: three
    // numbers are fine in a setting, while an input_* attribute with three is left out with the
    // reason.
    if (a && (known != nullptr || input) && a->type != NC_STRING && a->numbers.size() != 1) {
      why = std::to_string(a->numbers.size()) + " numbers where the day file takes one";
      a.reset();
    }
    if (!why.empty()) part.left_out.push_back("attribute " + att + ": " + why);
    if (!a) continue;
    // Stored under the day file's name for it, so "history" becomes "product_history" and does not
    // clash with a history of the day file itself.
    if (known != nullptr)
      part.values.push_back({"", known->var, std::move(*a)});
    else if (input)
      part.values.push_back({"", att, std::move(*a)});
    else
      part.settings.push_back({"", att, std::move(*a)});
  }
}

// ---- bytes of a part ------------------------------------------------------------------------
constexpr std::string_view magic = "roedp-day-part-1\n";

// Builds the byte form of a part. Numbers are copied as this machine holds them, eight bytes each,
// so the bytes are meant for reading on a machine with the same byte order. Texts and lists start
// with their length, which is what In relies on.
class Out {
 public:
  void u64(std::uint64_t x) { s_.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void f64(double x) { s_.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void str(std::string_view t) {
    u64(t.size());
    s_.append(t);
  }
  void value(const DayValue& v) {
    u64(static_cast<std::uint64_t>(v.type));
    str(v.text);
    u64(v.numbers.size());
    for (double x : v.numbers) f64(x);
  }
  // An entry takes at least five 8-byte words: the lengths of var and name, the type, the length
  // of the text and the count of numbers. In::entries uses that minimum, so a field added here
  // changes it there.
  void entries(const std::vector<DayEntry>& e) {
    u64(e.size());
    for (const DayEntry& x : e) {
      str(x.var);
      str(x.name);
      value(x.value);
    }
  }
  std::string s_;
};

// Reads what Out wrote, in the same order, and throws when the bytes run short or a count cannot
// be true. It looks at the caller's bytes without copying them, so they must outlive it.
class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  std::uint64_t u64() {
    std::uint64_t x = 0;
    take(&x, sizeof x);
    return x;
  }
  double f64() {
    double x = 0;
    take(&x, sizeof x);
    return x;
  }
  /// A count of items of at least `item` bytes each, bounded by what is left.
  std::size_t count(std::size_t item) {
    // Dividing what is left, instead of multiplying n, cannot overflow. With 100 bytes left and
    // items of 40, a count of 2 passes and 3 throws, so a damaged count never leads to a huge
    // allocation.
    const std::uint64_t n = u64();
    if (n > (s_.size() - pos_) / item) throw std::runtime_error("count");
    return static_cast<std::size_t>(n);
  }
  std::string str() {
    const std::size_t n = count(1);
    std::string t(s_.substr(pos_, n));
    pos_ += n;
    return t;
  }
  DayValue value() {
    DayValue v;
    v.type = static_cast<nc_type>(u64());
    v.text = str();
    v.numbers.resize(count(8));
    for (double& x : v.numbers) x = f64();
    return v;
  }
  std::vector<DayEntry> entries() {
    // 8 * 5 is the size of an entry whose texts and numbers are all empty.
    std::vector<DayEntry> e(count(8 * 5));
    for (DayEntry& x : e) {
      x.var = str();
      x.name = str();
      x.value = value();
    }
    return e;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  void take(void* p, std::size_t n) {
    // pos_ never goes past the end, so the subtraction cannot wrap around.
    if (s_.size() - pos_ < n) throw std::runtime_error("short");
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// The spans look into the static schema and stay valid until the program ends.
std::span<const DayVar> day_product_vars() { return schema().vars; }
std::span<const DayEventAtt> day_event_atts() { return schema().atts; }

// Nothing is returned when stat fails, with errno left as stat set it, which read_day_part uses
// for its message.
std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The time is put into one number of nanoseconds: 5 s and 20 ns give 5000000020.
  return FileIdentity{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The first entry of that name, or null. The pointer goes into values and is lost when that vector
// changes or the part is destroyed.
const DayEntry* DayPart::value(std::string_view name) const {
  for (const DayEntry& e : values)
    if (e.name == name) return &e;
  return nullptr;
}

// Searches like value(), with the same limit on how long the pointer may be used.
const DayLevels* DayPart::level_var(std::string_view name) const {
  for (const DayLevels& l : levels)
    if (l.name == name) return &l;
  return nullptr;
}

// NaN stands for a time that is absent or is not a single number, so callers have to allow for it
// when they compare or sort.
double DayPart::time() const {
  const DayEntry* t = value("time");
  return t != nullptr && t->value.numbers.size() == 1 ? t->value.numbers[0]
                                                      : std::numeric_limits<double>::quiet_NaN();
}

namespace {

/// The part read by read(part), or one with the reason why the product is not usable.
template <typename Read>
DayPart guarded_part(DayPart part, Read read) {
  // No failure derived from std::exception leaves here, so one bad product becomes a part with a
  // reason instead of ending the caller's work.
  try {
    read(part);
  } catch (const NcError& e) {
    part.unusable = e.what();
  } catch (const std::bad_alloc&) {
    part.unusable = "out of memory reading it";
  } catch (const std::exception& e) {
    part.unusable = e.what();
  }
  if (!part.unusable.empty()) {
    // A fresh part is returned so that values read before the failure do not reach the day file.
    // The identity is kept, which lets the reason be stored and reused for as long as the product
    // is unchanged.
    DayPart u;
    u.product = part.product;
    u.unusable = "product not usable: " + part.unusable;
    return u;
  }
  return part;
}

}  // namespace

DayPart read_day_part(const fs::path& product) {
  DayPart part;
  // The identity is taken before the file is read. If the product is replaced in between, the part
  // carries the old identity and is later found not current, rather than passing for a part of the
  // new file.
  if (const std::optional<FileIdentity> id = identity_of(product)) {
    part.product = *id;
  } else {
    part.unusable = "no product: " + std::string(std::strerror(errno));
    return part;
  }
  return guarded_part(std::move(part), [&](DayPart& p) {
    const Product f(product, p.product.size);
    read_into(p, f.id());
  });
}

// Reads a product through an id that the caller has open and still has to close. No identity is
// set here: the caller has to fill in part.product once the file is finished, or the stored part
// will not match it.
DayPart day_part_of_open_product(int ncid) {
  return guarded_part(DayPart{}, [&](DayPart& p) { read_into(p, ncid); });
}

// The identity comes right after the magic text, at a fixed place, so that day_part_is_current can
// check it without reading the rest. A change to the order or the fields has to be made in
// day_part_from_bytes too, and needs a new magic text so that parts already stored are refused.
std::string day_part_bytes(const DayPart& part) {
  Out o;
  o.s_.append(magic);
  o.u64(part.product.size);
  o.u64(part.product.inode);
  o.u64(static_cast<std::uint64_t>(part.product.mtime_ns));
  o.str(part.unusable);
  o.entries(part.values);
  o.u64(part.levels.size());
  for (const DayLevels& l : part.levels) {
    o.str(l.name);
    o.u64(static_cast<std::uint64_t>(l.type));
    o.u64(l.values.size());
    for (double x : l.values) o.f64(x);
  }
  o.entries(part.var_atts);
  o.entries(part.settings);
  o.u64(part.left_out.size());
  for (const std::string& s : part.left_out) o.str(s);
  // s_ is a member, not a local variable, so without the move the whole string would be copied.
  return std::move(o.s_);
}

// Gives nothing for bytes that are not a complete part: another magic text, a short read, a count
// too large, too many levels, or bytes left over at the end.
std::optional<DayPart> day_part_from_bytes(std::string_view bytes) {
  if (bytes.substr(0, magic.size()) != magic) return std::nullopt;
  try {
    In in(bytes.substr(magic.size()));
    DayPart p;
    p.product.size = in.u64();
    p.product.inode = in.u64();
    p.product.mtime_ns = static_cast<std::int64_t>(in.u64());
    p.unusable = in.str();
    p.values = in.entries();
    // A level variable takes at least three words: the length of its name, its type and its count
    // of values.
    p.levels.resize(in.count(8 * 3));
    for (DayLevels& l : p.levels) {
      l.name = in.str();
      l.type = static_cast<nc_type>(in.u64());
      l.values.resize(in.count(8));
      if (l.values.size() > day_max_levels) return std::nullopt;
      for (double& x : l.values) x = in.f64();
    }
    p.var_atts = in.entries();
    p.settings = in.entries();
    p.left_out.resize(in.count(8));
    for (std::string& s : p.left_out) s = in.str();
    if (!in.at_end()) return std::nullopt;
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unusable product is written as a part as well, so its reason need not be worked out again.
// The result says whether the part was written, not whether the product is good.
bool make_day_part(const fs::path& event_dir) {
  return write_day_part(event_dir, read_day_part(event_dir / "profile.nc"));
}

bool write_day_part(const fs::path& event_dir, const DayPart& part) {
  const std::string bytes = day_part_bytes(part);
  // A std::system_error while writing is reported as false, as a part can be made again from the
  // product. Exceptions of other types pass through to the caller.
  try {
    FileBeside f(event_dir / std::string(day_part_name));
    f.write(bytes);
    f.commit();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A cheap test that reads the head of the part: 17 bytes of magic text and three 8-byte words, 41
// bytes in all. It says nothing about the bytes that follow, which current_day_part checks when it
// decodes them.
bool day_part_is_current(const fs::path& event_dir) {
  const std::optional<FileIdentity> product = identity_of(event_dir / "profile.nc");
  if (!product) return false;
  std::ifstream in(event_dir / std::string(day_part_name), std::ios::binary);
  std::string head(magic.size() + 3 * sizeof(std::uint64_t), '\0');
  if (!in || !in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
  if (std::string_view(head).substr(0, magic.size()) != magic) return false;
  FileIdentity id;
  const char* p = head.data() + magic.size();
  // Copied with memcpy because the words start at byte 17, which is not aligned for a 64-bit
  // number. The offsets 0, 8 and 16 follow the order in day_part_bytes.
  std::memcpy(&id.size, p, sizeof id.size);
  std::memcpy(&id.inode, p + 8, sizeof id.inode);
  std::memcpy(&id.mtime_ns, p + 16, sizeof id.mtime_ns);
  return id == *product;
}

std::optional<DayPart> current_day_part(const fs::path& event_dir) {
  const std::optional<FileIdentity> product = identity_of(event_dir / "profile.nc");
  if (!product) return std::nullopt;
  std::ifstream in(event_dir / std::string(day_part_name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[1 << 16];
  // The last read usually fills only part of buf and fails, yet its bytes count, hence the test of
  // gcount. The read after it gives 0 bytes and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > max_part_bytes) return std::nullopt;
  }
  std::optional<DayPart> part = day_part_from_bytes(bytes);
  // Compared after decoding: a part that is intact but made from an earlier product is refused
  // like a damaged one.
  if (!part || !(part->product == *product)) return std::nullopt;
  return part;
}

}  // namespace roedp
