#include "run/outputs/collect.hpp"

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/io.hpp"
#include "common/netcdf.hpp"
#include "roedp_version.hpp"
#include "run/outputs/product.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      field.clear();
      row.clear();
      any = false;
    } else {
      field.push_back(c);
    }
  }
  if (quoted) throw std::runtime_error("a quoted field is not closed");
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

namespace fs = std::filesystem;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void nc_ok(int status, const fs::path& file, std::string_view what) {
  if (status == NC_NOERR) return;
  std::string msg = file.string();
  msg.append(": ").append(what).append(": ").append(nc_strerror(status));
  throw Failure(msg);
}

/// An open NetCDF file, closed (or, while being defined or written, aborted) at the end. After
/// a failed call the handle is left alone: the library may have freed it (a failed nc_enddef
/// or nc_close does).
class NcFile {
 public:
  explicit NcFile(const fs::path& path) : path_(path) {
    nc_ok(nc_open(path.c_str(), NC_NOWRITE, &id_), path, "cannot open");
  }
  NcFile(const fs::path& path, int mode) : path_(path) {
    nc_ok(nc_create(path.c_str(), mode, &id_), path, "cannot create");
  }
  NcFile(const NcFile&) = delete;
  NcFile& operator=(const NcFile&) = delete;
  ~NcFile() {
    if (id_ >= 0) nc_abort(id_);
  }
  int id() const { return id_; }
  const fs::path& path() const { return path_; }
  void ok(int status, std::string_view what) const {
    if (status != NC_NOERR) id_ = -1;
    nc_ok(status, path_, what);
  }
  void close() {
    const int id = id_;
    id_ = -1;
    nc_ok(nc_close(id), path_, "cannot close");
  }

 private:
  fs::path path_;
  mutable int id_ = -1;  // -1 once closed or after a failure
};

/// The value of an attribute: a text, or numbers of a numeric type.
struct AttValue {
  nc_type type = NC_NAT;
  std::string text;
  std::vector<double> numbers;
};

/// Orders values by their bits (a NaN equals itself), for the pool below.
struct AttValueLess {
  bool operator()(const AttValue& a, const AttValue& b) const {
    if (a.type != b.type) return a.type < b.type;
    if (a.text != b.text) return a.text < b.text;
    return std::lexicographical_compare(a.numbers.begin(),
                                        a.numbers.end(),
                                        b.numbers.begin(),
                                        b.numbers.end(),
                                        [](double x, double y) {
                                          return std::bit_cast<std::uint64_t>(x) <
                                                 std::bit_cast<std::uint64_t>(y);
                                        });
  }
};

/// Attribute names and values, each kept once: most global attributes are the same in every
/// event's product, so a day's products hold little more than their own values. Equal
/// values are the same object.
struct AttPool {
  std::set<std::string, std::less<>> names;
  std::set<AttValue, AttValueLess> values;
};

std::vector<std::string> read_strings(
    const NcFile& f, int var, std::size_t n, bool att, const char* att_name) {
  std::vector<char*> p(n, nullptr);
  const int status = att ? nc_get_att_string(f.id(), var, att_name, p.data())
                         : nc_get_var_string(f.id(), var, p.data());
  std::vector<std::string> s;
  if (status == NC_NOERR) {
    for (char* c : p) s.emplace_back(c != nullptr ? c : "");
    nc_free_string(n, p.data());
  }
  f.ok(status, att ? std::string("attribute ") + att_name : "string variable");
  return s;
}

AttValue read_att(const NcFile& f, int var, const char* name) {
  nc_type type = NC_NAT;
  std::size_t len = 0;
  f.ok(nc_inq_att(f.id(), var, name, &type, &len), std::string("attribute ") + name);
  AttValue v;
  v.type = type;
  if (type == NC_CHAR) {
    v.text.resize(len);
    if (len > 0) f.ok(nc_get_att_text(f.id(), var, name, v.text.data()), name);
  } else if (type == NC_STRING) {
    for (const std::string& s : read_strings(f, var, len, true, name))
      v.text.append(v.text.empty() ? "" : "\n").append(s);
  } else {
    v.numbers.resize(len);
    if (len > 0) f.ok(nc_get_att_double(f.id(), var, name, v.numbers.data()), name);
  }
  return v;
}

std::string att_name(const NcFile& f, int var, int i) {
  char name[NC_MAX_NAME + 1] = {};
  f.ok(nc_inq_attname(f.id(), var, i, name), "attribute name");
  return name;
}

/// A variable of a product: one value, or one per level.
struct ProductVar {
  std::string name;
  nc_type type = NC_NAT;
  bool per_level = false;
  std::optional<double> fill;        // its _FillValue
  std::vector<double> numbers;       // numeric types
  std::vector<std::string> strings;  // NC_STRING
};

/// What the day file takes from one event's product.
struct Product {
  fs::path path;
  std::size_t levels = 0;
  std::string level_dim;
  std::vector<ProductVar> vars;
  std::vector<std::pair<const std::string*, const AttValue*>> globals;  // in an AttPool

  const ProductVar* var(std::string_view name) const {
    for (const ProductVar& v : vars)
      if (v.name == name) return &v;
    return nullptr;
  }
  const AttValue* global(std::string_view name) const {
    for (const auto& [n, v] : globals)
      if (*n == name) return v;
    return nullptr;
  }
};

bool numeric(nc_type t) {
  return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64 || t == NC_FLOAT || t == NC_DOUBLE;
}

/// Reads a product; variables of another shape than a value or one per level are reported
/// on err and left out.
Product read_product(const fs::path& path, AttPool& pool, std::ostream& err) {
  const NcFile f(path);
  Product p;
  p.path = path;
  int ndims = 0, nvars = 0, natts = 0;
  f.ok(nc_inq(f.id(), &ndims, &nvars, &natts, nullptr), "cannot read");
  // The level dimension: `altitude` (or `level` of earlier products), else the only one.
  int level_dim = -1;
  for (const char* name : {"altitude", "level"})
    if (level_dim < 0 && nc_inq_dimid(f.id(), name, &level_dim) != NC_NOERR) level_dim = -1;
  if (level_dim < 0 && ndims == 1) level_dim = 0;
  if (level_dim >= 0) {
    char name[NC_MAX_NAME + 1] = {};
    f.ok(nc_inq_dim(f.id(), level_dim, name, &p.levels), "level dimension");
    p.level_dim = name;
  }
  for (int i = 0; i < natts; ++i) {
    const std::string name = att_name(f, NC_GLOBAL, i);
    const AttValue& v = *pool.values.insert(read_att(f, NC_GLOBAL, name.c_str())).first;
    p.globals.emplace_back(&*pool.names.insert(name).first, &v);
  }
  for (int v = 0; v < nvars; ++v) {
    char name[NC_MAX_NAME + 1] = {};
    ProductVar pv;
    int nd = 0, dims[NC_MAX_VAR_DIMS] = {};
    f.ok(nc_inq_var(f.id(), v, name, &pv.type, &nd, dims, nullptr), "variable");
    pv.name = name;
    pv.per_level = nd == 1 && dims[0] == level_dim;
    if (!(nd == 0 || pv.per_level) || !(numeric(pv.type) || pv.type == NC_STRING)) {
      err << "roedp-collect: " << path.string() << ": variable " << pv.name
          << " is neither one value nor one per level; left out of the day file\n";
      continue;
    }
    const std::size_t n = pv.per_level ? p.levels : 1;
    if (pv.type == NC_STRING) {
      pv.strings = read_strings(f, v, n, false, nullptr);
    } else {
      pv.numbers.resize(n);
      if (n > 0) f.ok(nc_get_var_double(f.id(), v, pv.numbers.data()), pv.name);
      nc_type ft = NC_NAT;
      std::size_t len = 0;
      if (nc_inq_att(f.id(), v, "_FillValue", &ft, &len) == NC_NOERR && len == 1) {
        double fill = 0;
        f.ok(nc_get_att_double(f.id(), v, "_FillValue", &fill), pv.name + ":_FillValue");
        pv.fill = fill;
      }
    }
    p.vars.push_back(std::move(pv));
  }
  return p;
}

/// Global attributes of the products' metadata that become variables along `event` in the
/// day file (with the name given), whatever their values; reported values go there as the
/// table of reported values says.
struct PerEventAtt {
  const char* att;
  const char* var;
  const char* long_name;
};
constexpr PerEventAtt per_event_atts[] = {
    {"history", "product_history", "history of the event's product"},
    {"date_created", "product_date_created", "date the event's product was created"},
    {"roedp_version", "product_roedp_version", "roedp version that made the event's product"},
    {"prn", "prn", "PRN of the GNSS satellite"},
    {"leo", "leo", "name of the low-Earth-orbit satellite"},
    {"gnss", "gnss", "GNSS constellation of the transmitting satellite"},
    {"label_1", "label_1", "label 1 of the event's first observation"},
    {"label_2", "label_2", "label 2 of the event's first observation"},
    {"label_3", "label_3", "label 3 of the event's first observation"},
    {"label_4", "label_4", "label 4 of the event's first observation"},
    {"label_5", "label_5", "label 5 of the event's first observation"},
};

/// Global attributes the day file sets for itself.
const std::set<std::string> own_globals = {"Conventions",
                                           "featureType",
                                           "title",
                                           "history",
                                           "date_created",
                                           "roedp_version",
                                           "retrieval_complete",
                                           "retrieval_message"};

/// A variable of the day file that comes from the products' variables.
struct OutVar {
  std::string name;
  nc_type type = NC_NAT;
  bool per_level = false;
  std::size_t source = 0;   // the first product that has it: its attributes are copied
  double fill = 0;          // of numeric variables
  bool needs_fill = false;  // padded, missing in a product, or with a fill there
};

/// One that comes from a global attribute of the products.
struct AttVar {
  std::string att, name, long_name;
  nc_type type = NC_NAT;
  bool needs_fill = false;  // missing in a product
};

int quality_rank(std::string_view q) {
  if (q == "good") return 0;
  if (q == "suspect") return 1;
  if (q == "bad") return 2;
  return 3;  // no verdict
}

/// An event of the batch that is not in the day file, and why.
struct Omitted {
  std::string event;
  int exit_status = -1;  // -1: not run
  std::string reason;
};

struct Options {
  fs::path dir, output;
  std::optional<std::string> min_quality;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path.string() + ": cannot open: " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw Failure(path.string() + ": cannot read");
  return s.str();
}

/// The coordinates attribute of a variable of the day file: the product's, with the level
/// coordinate (a variable along `event` and `level` now) and the event name added.
std::string day_coordinates(const std::string& product_coords,
                            const std::vector<std::string>& add) {
  std::vector<std::string> names;
  std::istringstream in(product_coords);
  for (std::string w; in >> w;)
    if (std::find(names.begin(), names.end(), w) == names.end()) names.push_back(w);
  for (const std::string& w : add)
    if (!w.empty() && std::find(names.begin(), names.end(), w) == names.end()) names.push_back(w);
  std::string s;
  for (const std::string& w : names) s.append(s.empty() ? "" : " ").append(w);
  return s;
}

class DayFile {
 public:
  DayFile(const Options& opt, const std::string& history, std::ostream& err)
      : opt_(opt), history_(history), err_(err) {}

  /// Reads the summary and the products; a succeeded event whose product cannot be read is
  /// listed as omitted.
  void gather() {
    const fs::path summary = opt_.dir / "summary.csv";
    std::vector<std::vector<std::string>> rows;
    try {
      rows = parse_csv(read_file(summary));
    } catch (const std::runtime_error& e) {
      throw Failure(summary.string() + ": " + e.what());
    }
    if (rows.empty()) throw Failure(summary.string() + ": no header line");
    const std::vector<std::string>& head = rows[0];
    auto column = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < head.size(); ++i)
        if (head[i] == name) return i;
      return std::nullopt;
    };
    const auto c_event = column("event"), c_status = column("exit_status");
    const auto c_message = column("message"), c_quality = column("quality");
    if (!c_event || !c_status)
      throw Failure(summary.string() + ": no column 'event' and 'exit_status' in the header");
    bool have_verdict = c_quality.has_value();
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::vector<std::string>& row = rows[r];
      auto field = [&](const std::optional<std::size_t>& c) {
        return c && *c < row.size() ? row[*c] : std::string();
      };
      const std::string name = field(c_event), status = field(c_status);
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw Failure(summary.string() + ": row " + std::to_string(r + 1) +
                      ": not an event name: '" + name + "'");
      if (status != "0") {
        int st = -1;
        try {
          st = status.empty() ? -1 : std::stoi(status);
        } catch (const std::exception&) {
        }
        omitted_.push_back({name, st, field(c_message)});
        continue;
      }
      const fs::path path = opt_.dir / "events" / name / "profile.nc";
      Product p;
      try {
        p = read_product(path, pool_, err_);
      } catch (const Failure& e) {
        err_ << "roedp-collect: event " << name << ": " << e.what() << '\n';
        omitted_.push_back({name, 0, std::string("product not readable: ") + e.what()});
        complete_ = false;
        continue;
      }
      std::string verdict = field(c_quality);
      bool known = c_quality.has_value();
      if (!c_quality) {
        // The product's verdict: its variable, else its global attribute.
        const ProductVar* q = p.var("quality");
        const AttValue* att = p.global("quality");
        if (q != nullptr && !q->strings.empty()) {
          verdict = q->strings[0];
          known = true;
        } else if (att != nullptr && !att->text.empty()) {
          verdict = att->text;
          known = true;
        }
        have_verdict = have_verdict || known;
      }
      if (opt_.min_quality && known && quality_rank(verdict) > quality_rank(*opt_.min_quality)) {
        omitted_.push_back({name,
                            0,
                            "quality " + (verdict.empty() ? std::string("unknown") : verdict) +
                                " (day file keeps " + *opt_.min_quality + " and better)"});
        continue;
      }
      names_.push_back(name);
      products_.push_back(std::move(p));
    }
    if (opt_.min_quality && !have_verdict && !products_.empty())
      err_ << "roedp-collect: no quality verdict in " << summary.string()
           << " nor in the products: --min-quality " << *opt_.min_quality << " keeps every event\n";
  }

  void write() {
    plan();
    // Written under a unique temporary name beside the target and renamed over it when
    // complete; only a plain file (or none) is replaced.
    const fs::path out = opt_.output;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(out, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
      throw Failure(out.string() + ": not a regular file; give another --output");
    fs::path dir = out.parent_path();
    if (dir.empty()) dir = ".";
    std::string name = (dir / ("." + out.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
      throw Failure(out.string() + ": cannot create a file beside it: " + std::strerror(errno));
    ::close(fd);
    const mode_t mask = ::umask(0);  // a plain new file's mode, not mkstemp's 0600
    ::umask(mask);
    ::chmod(name.c_str(), 0666 & ~mask);
    const fs::path tmp = name;
    struct Remove {
      const fs::path& p;
      bool keep = false;
      ~Remove() {
        std::error_code e;
        if (!keep) fs::remove(p, e);
      }
    } remove{tmp};
    NcFile f(tmp, NC_NETCDF4 | NC_CLOBBER);
    define(f);
    f.ok(nc_enddef(f.id()), "cannot define");
    put_data(f);
    f.close();
    fs::rename(tmp, out, ec);
    if (ec) throw Failure(out.string() + ": cannot write: " + ec.message());
    remove.keep = true;
  }

  /// False when a succeeded event's product, or a variable of it, is not in the day file.
  bool complete() const { return complete_; }

 private:
  /// The day file's variables: the union of the products' (first appearance first) and the
  /// per-event global attributes.
  void plan() {
    std::set<std::string> var_names = {
        "event_name", "omitted_event_name", "omitted_exit_status", "omitted_reason"};
    for (std::size_t e = 0; e < products_.size(); ++e) {
      std::vector<ProductVar>& pvars = products_[e].vars;
      for (auto v = pvars.begin(); v != pvars.end();) {
        auto it = std::find_if(
            vars_.begin(), vars_.end(), [&](const OutVar& o) { return o.name == v->name; });
        if (it == vars_.end()) {
          // A variable with no fill in the product keeps none where no value is missing, so
          // that integers stay integers in xarray.
          const std::optional<ReportedValue> row = reported_row(v->name);
          if (row && !row->to(goes::day_file)) {
            v = pvars.erase(v);
            continue;
          }
          if (var_names.count(v->name) == 0) {
            vars_.push_back({v->name,
                             v->type,
                             v->per_level,
                             e,
                             v->fill.value_or(output_fill(v->type)),
                             v->per_level || v->fill || e > 0});
            var_names.insert(v->name);
          }
          ++v;
        } else if (it->type != v->type || it->per_level != v->per_level) {
          // A product of another version: this variable of it is left at fill.
          err_ << "roedp-collect: " << products_[e].path.string() << ": variable " << v->name
               << " differs in type or shape from the one in "
               << products_[it->source].path.string() << "; left at fill for this event\n";
          complete_ = false;
          v = pvars.erase(v);
        } else {
          it->needs_fill = it->needs_fill || v->fill;
          ++v;
        }
      }
    }
    for (OutVar& v : vars_)
      for (const Product& p : products_) v.needs_fill = v.needs_fill || p.var(v.name) == nullptr;
    // Global attributes: per-event ones, and those that differ between events (when no
    // variable holds the value already), become variables; the others stay attributes.
    std::set<std::string> att_names;
    for (const Product& p : products_)
      for (const auto& [name, v] : p.globals) att_names.insert(*name);
    for (const std::string& name : att_names) {
      const PerEventAtt* known = nullptr;
      for (const PerEventAtt& k : per_event_atts)
        if (name == k.att) known = &k;
      // A reported value that only the attribute holds: a variable when the table says so.
      std::optional<PerEventAtt> reported;
      if (const std::optional<ReportedValue> row = reported_row(name);
          row && row->to(goes::day_file) && !row->to(goes::variable)) {
        reported =
            PerEventAtt{row->name, row->name, row->long_name != nullptr ? row->long_name : ""};
        known = &*reported;
      }
      if (known == nullptr && own_globals.count(name) > 0) continue;
      const AttValue* first = nullptr;
      bool same = true, scalar = true, missing = false;
      nc_type type = NC_NAT;
      for (const Product& p : products_) {
        const AttValue* it = p.global(name);
        if (it == nullptr) {
          same = false;
          missing = true;
          continue;
        }
        const AttValue& v = *it;
        if (first == nullptr) first = &v;
        same = same && &v == first;  // pooled: equal values are one object
        scalar = scalar && (v.type == NC_CHAR || v.type == NC_STRING || v.numbers.size() == 1);
        const nc_type t = v.type == NC_CHAR ? NC_STRING : v.type;
        if (type != NC_NAT && type != t) scalar = false;
        type = t;
      }
      if (known == nullptr && var_names.count(name) > 0) continue;  // a variable holds it
      if (known == nullptr && same) {
        shared_globals_.emplace_back(name, *first);
        continue;
      }
      if (!scalar) {
        err_ << "roedp-collect: global attribute " << name
             << " differs between events and has no single value; left out of the day file\n";
        continue;
      }
      const std::string var = known != nullptr ? known->var : name;
      if (var_names.count(var) > 0) continue;
      var_names.insert(var);
      att_vars_.push_back({name,
                           var,
                           known != nullptr
                               ? known->long_name
                               : "global attribute " + name + " of the event's product",
                           type,
                           missing});
    }
  }

  void text_att(const NcFile& f, int var, const char* name, const std::string& value) {
    f.ok(nc_put_att_text(f.id(), var, name, value.size(), value.data()), name);
  }

  int def_var(const NcFile& f, const std::string& name, nc_type type, std::vector<int> dims) {
    int id = -1;
    f.ok(nc_def_var(f.id(), name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &id),
         "variable " + name);
    return id;
  }

  void define(const NcFile& f) {
    std::size_t nlev = 0;
    for (const Product& p : products_) nlev = std::max(nlev, p.levels);
    int d_event = -1, d_level = -1, d_omitted = -1;
    f.ok(nc_def_dim(f.id(), "event", products_.size(), &d_event), "dimension event");
    f.ok(nc_def_dim(f.id(), "level", nlev, &d_level), "dimension level");
    f.ok(nc_def_dim(f.id(), "omitted_event", omitted_.size(), &d_omitted), "dimension omitted");
    levels_ = nlev;

    v_name_ = def_var(f, "event_name", NC_STRING, {d_event});
    text_att(
        f,
        v_name_,
        "long_name",
        "name of the event in the batch: its directory events/NAME and its row of summary.csv");

    // Attributes are copied from the first product that has the variable.
    std::map<std::size_t, std::unique_ptr<NcFile>> sources;
    for (const OutVar& v : vars_) {
      std::vector<int> dims = {d_event};
      if (v.per_level) dims.push_back(d_level);
      const int id = def_var(f, v.name, v.type, dims);
      var_ids_.push_back(id);
      if (v.per_level && !products_.empty() && nlev > 0) {
        // Chunks of whole rows: an event is read from one chunk.
        const std::size_t chunk[2] = {std::min<std::size_t>(products_.size(), 64), nlev};
        f.ok(nc_def_var_chunking(f.id(), id, NC_CHUNKED, chunk), "chunks of " + v.name);
        f.ok(nc_def_var_deflate(f.id(), id, 1, 1, 1), "compression of " + v.name);
      }
      if (numeric(v.type) && v.needs_fill)
        f.ok(nc_put_att_double(f.id(), id, "_FillValue", v.type, 1, &v.fill),
             v.name + ":_FillValue");
      auto& src = sources[v.source];
      if (!src) src = std::make_unique<NcFile>(products_[v.source].path);
      int sid = -1, natts = 0;
      src->ok(nc_inq_varid(src->id(), v.name.c_str(), &sid), "variable " + v.name);
      src->ok(nc_inq_varnatts(src->id(), sid, &natts), "variable " + v.name);
      const bool level_coordinate = v.name == products_[v.source].level_dim;
      for (int i = 0; i < natts; ++i) {
        const std::string name = att_name(*src, sid, i);
        if (name == "_FillValue" || (level_coordinate && name == "axis")) continue;
        if (name == "coordinates") {
          // The product's level coordinate is a variable along event and level here.
          const Product& p = products_[v.source];
          const std::string level = v.per_level && p.var(p.level_dim) != nullptr ? p.level_dim : "";
          text_att(f,
                   id,
                   "coordinates",
                   day_coordinates(read_att(*src, sid, "coordinates").text, {level, "event_name"}));
          continue;
        }
        src->ok(nc_copy_att(src->id(), sid, name.c_str(), f.id(), id), "attribute " + name);
      }
    }
    for (const AttVar& a : att_vars_) {
      const int id = def_var(f, a.name, a.type, {d_event});
      att_var_ids_.push_back(id);
      text_att(f, id, "long_name", a.long_name);
      if (numeric(a.type) && a.needs_fill) {
        const double fill = output_fill(a.type);
        f.ok(nc_put_att_double(f.id(), id, "_FillValue", a.type, 1, &fill), a.name);
      }
    }
    v_om_name_ = def_var(f, "omitted_event_name", NC_STRING, {d_omitted});
    text_att(f, v_om_name_, "long_name", "events of the batch that are not in this file");
    v_om_status_ = def_var(f, "omitted_exit_status", NC_INT, {d_omitted});
    text_att(f,
             v_om_status_,
             "long_name",
             "exit status of roedp-event for the omitted event; -1: not run");
    v_om_reason_ = def_var(f, "omitted_reason", NC_STRING, {d_omitted});
    text_att(f, v_om_reason_, "long_name", "why the event is not in this file");

    const int g = NC_GLOBAL;
    text_att(f, g, "Conventions", "CF-1.8");
    text_att(f, g, "featureType", "profile");
    text_att(f, g, "title", "Electron density profiles of a batch of GPS radio-occultation events");
    text_att(f, g, "history", history_);
    text_att(f, g, "date_created", utc_now());
    text_att(f, g, "roedp_version", roedp_version);
    text_att(f, g, "batch_directory", fs::absolute(opt_.dir).lexically_normal().string());
    text_att(f,
             g,
             "comment",
             "one profile per event along the dimension event, levels lowest first and padded with "
             "fill up to the longest profile; events that failed, did not run or were filtered out "
             "are listed in omitted_*");
    if (opt_.min_quality) text_att(f, g, "min_quality", *opt_.min_quality);
    for (const auto& [name, v] : shared_globals_) {
      if (v.type == NC_CHAR || v.type == NC_STRING)
        text_att(f, g, name.c_str(), v.text);
      else
        f.ok(nc_put_att_double(f.id(), g, name.c_str(), v.type, v.numbers.size(), v.numbers.data()),
             name);
    }
  }

  static void put_strings(const NcFile& f, int id, const std::vector<std::string>& s) {
    if (s.empty()) return;
    std::vector<const char*> p;
    for (const std::string& x : s) p.push_back(x.c_str());
    f.ok(nc_put_var_string(f.id(), id, p.data()), "string variable");
  }

  void put_data(const NcFile& f) {
    const std::size_t n = products_.size();
    put_strings(f, v_name_, names_);
    for (std::size_t k = 0; k < vars_.size(); ++k) {
      const OutVar& v = vars_[k];
      const std::size_t width = v.per_level ? levels_ : 1;
      if (n * width == 0) continue;
      if (v.type == NC_STRING) {
        std::vector<std::string> s(n * width);
        for (std::size_t e = 0; e < n; ++e)
          if (const ProductVar* pv = products_[e].var(v.name))
            std::copy(pv->strings.begin(),
                      pv->strings.end(),
                      s.begin() + static_cast<std::ptrdiff_t>(e * width));
        put_strings(f, var_ids_[k], s);
        continue;
      }
      std::vector<double> x(n * width, v.fill);
      for (std::size_t e = 0; e < n; ++e) {
        const ProductVar* pv = products_[e].var(v.name);
        if (pv == nullptr) continue;
        for (std::size_t i = 0; i < pv->numbers.size() && i < width; ++i)
          if (!(pv->fill && pv->numbers[i] == *pv->fill)) x[e * width + i] = pv->numbers[i];
      }
      f.ok(nc_put_var_double(f.id(), var_ids_[k], x.data()), "variable " + v.name);
    }
    for (std::size_t k = 0; k < att_vars_.size() && n > 0; ++k) {
      const AttVar& a = att_vars_[k];
      std::vector<std::string> s(n);
      std::vector<double> x(n, output_fill(a.type));
      for (std::size_t e = 0; e < n; ++e) {
        const AttValue* v = products_[e].global(a.att);
        if (v == nullptr) continue;
        s[e] = v->text;
        if (!v->numbers.empty()) x[e] = v->numbers[0];
      }
      if (a.type == NC_STRING)
        put_strings(f, att_var_ids_[k], s);
      else
        f.ok(nc_put_var_double(f.id(), att_var_ids_[k], x.data()), "variable " + a.name);
    }
    std::vector<std::string> on, reason;
    std::vector<int> status;
    for (const Omitted& o : omitted_) {
      on.push_back(o.event);
      reason.push_back(o.reason);
      status.push_back(o.exit_status);
    }
    put_strings(f, v_om_name_, on);
    put_strings(f, v_om_reason_, reason);
    if (!status.empty())
      f.ok(nc_put_var_int(f.id(), v_om_status_, status.data()), "omitted_exit_status");
  }

  const Options& opt_;
  std::string history_;
  std::ostream& err_;
  std::vector<std::string> names_;
  std::vector<Product> products_;
  std::vector<Omitted> omitted_;
  std::vector<OutVar> vars_;
  std::vector<AttVar> att_vars_;
  AttPool pool_;
  std::vector<std::pair<std::string, AttValue>> shared_globals_;
  std::vector<int> var_ids_, att_var_ids_;
  std::size_t levels_ = 0;
  bool complete_ = true;
  int v_name_ = -1, v_om_name_ = -1, v_om_status_ = -1, v_om_reason_ = -1;
};

void usage(std::ostream& os) {
  os << "Usage: roedp-collect [--min-quality good|suspect] [--output FILE] DIR\n"
     << "Writes the day file of the batch in DIR (default DIR/profiles.nc): every event of\n"
     << "DIR/summary.csv that succeeded, from its DIR/events/NAME/profile.nc, along the\n"
     << "dimension event (levels padded with fill); the other events are listed in it.\n"
     << "\n"
     << "Options:\n"
     << "  --min-quality Q  keep only events of quality Q or better (good, suspect) when the\n"
     << "                   summary or the products have a quality verdict\n"
     << "  --output FILE    the day file (default DIR/profiles.nc)\n"
     << "  -h, --help       show this help; --version: the version\n"
     << "\n"
     << "Exit status: 0 written; 1 not written, or written without an event's product or a\n"
     << "variable of it that could not be read or did not match (said on standard error;\n"
     << "such an event is listed as omitted); 2 usage error.\n";
}

}  // namespace

int collect_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  Options opt;
  std::optional<fs::path> output;
  bool have_dir = false;
  auto usage_error = [&](const std::string& msg) {
    err << "roedp-collect: " << msg << "\nTry 'roedp-collect --help'.\n";
    return 2;
  };
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (options_done || a.size() < 2 || a[0] != '-') {
      if (have_dir) return usage_error("more than one directory given");
      opt.dir = a;
      have_dir = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      usage(out);
      return 0;
    }
    if (a == "--version") {
      out << "roedp-collect " << roedp_version << '\n';
      return 0;
    }
    if (a == "--min-quality" || a == "--output") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        return usage_error("option " + a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--output") {
        output = v;
      } else if (v == "good" || v == "suspect") {
        opt.min_quality = v;
      } else {
        return usage_error("--min-quality: expected good or suspect, got '" + v + "'");
      }
      continue;
    }
    return usage_error("unknown option '" + a + "'");
  }
  if (!have_dir) return usage_error("missing batch directory");
  opt.output = output.value_or(opt.dir / "profiles.nc");
  // The day file must not replace what it is made from.
  std::vector<fs::path> inputs = {opt.dir / "summary.csv"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opt.dir / "events", ec))
    inputs.push_back(e.path() / "profile.nc");
  for (const fs::path& in : inputs)
    if (same_output_file(opt.output, in))
      return usage_error("--output " + opt.output.string() + " is the input " + in.string() +
                         ": refused, it would be overwritten");
  std::string history = utc_now();
  for (const std::string& a : args) history.append(" ").append(a);
  try {
    DayFile day(opt, history, err);
    day.gather();
    day.write();
    return day.complete() ? 0 : 1;
  } catch (const Failure& e) {
    err << "roedp-collect: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace roedp
