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
#include "run/outputs/event_position.hpp"
#include "run/outputs/mission_metadata.hpp"

namespace roedp {

std::string utc_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

EventLabels event_labels(const Observation& o) {
  return EventLabels{o.lab1, o.lab2, o.lab3, o.lab4, o.lab5};
}

std::optional<double> event_time(const EventMetadata& event) {
  if (event.mission) {
    const MissionMetadata& m = *event.mission;
    return civil_time_unix_s(m.year, m.month, m.day, m.hour, m.minute, m.second);
  }
  if (!event.labels) return std::nullopt;
  return labels_time_unix_s(event.labels->lab1, event.labels->lab2, event.labels->lab3);
}

std::string event_gnss(const EventMetadata& event) {
  return event.mission ? event.mission->gnss : std::string("G");
}

std::string profile_id(const EventMetadata& event) {
  const std::optional<double> t = event_time(event);
  if (!event.labels || !t) return std::filesystem::path(event.ti_file).filename().string();
  std::string leo(event.labels->lab4.begin(), event.labels->lab4.end());
  while (!leo.empty() && (leo.back() == ' ' || leo.back() == '\0')) leo.pop_back();
  for (char& c : leo)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string gnss = event_gnss(event);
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
  if (n < 16 || std::memcmp(p, signature, 8) != 0) return n;
  const unsigned version = p[8];
  std::size_t size_of_offsets = 0, base_at = 0;
  if (version <= 1) {
    size_of_offsets = p[13];
    base_at = version == 0 ? 24 : 28;
  } else if (version <= 3) {
    size_of_offsets = p[9];
    base_at = 12;
  } else {
    return n;
  }
  const auto address = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = size_of_offsets; i-- > 0;) v = (v << 8) | p[at + i];
    return v;
  };
  const std::size_t eof_at = base_at + 2 * size_of_offsets;
  if (size_of_offsets < 2 || size_of_offsets > 8 || eof_at + size_of_offsets > n) return n;
  const std::uint64_t end = address(base_at) + address(eof_at);
  return end >= 16 && end <= n ? static_cast<std::size_t>(end) : n;
}

/// One NetCDF product built in memory and written to its target by commit() with
/// write_named_file (a plain file replaced atomically, a device or a FIFO written into). The
/// library never touches the disk, so a full disk is met by that one write and its plain
/// reason. Any library error stops the run; the handle is then left alone, because the
/// library may have freed it (a failed nc_enddef or nc_close does) and aborting it crashed.
class NcWriter {
 public:
  explicit NcWriter(std::filesystem::path target) : target_(std::move(target)) {
    // NetCDF-4 where the library has it, else the classic 64-bit-offset format.
    const std::string name = target_.filename().string();
    int status = nc_create_mem(name.c_str(), NC_NETCDF4, 0, &id_);
    if (status == NC_ENOTBUILT) status = nc_create_mem(name.c_str(), NC_64BIT_OFFSET, 0, &id_);
    check(status);
  }
  NcWriter(const NcWriter&) = delete;
  NcWriter& operator=(const NcWriter&) = delete;
  ~NcWriter() {
    // Left by another failure (an allocation, say): the handle is whole and can go.
    if (id_ >= 0) nc_abort(id_);
  }

  int id() const { return id_; }

  void check(int status) {
    if (status == NC_NOERR) return;
    id_ = -1;
    std::string msg = "ERROR: cannot write file ";
    msg.append(target_.string()).append(": ").append(nc_strerror(status));
    fail(std::move(msg));
  }

  void text(int var, const char* name, std::string_view value) {
    check(nc_put_att_text(id_, var, name, value.size(), value.data()));
  }
  void real(int var, const char* name, double value) {
    check(nc_put_att_double(id_, var, name, NC_DOUBLE, 1, &value));
  }
  void real(int var, const char* name, const std::optional<double>& value) {
    real(var, name, value && std::isfinite(*value) ? *value : product_fill);
  }
  void integer(int var, const char* name, int value, nc_type type = NC_INT) {
    check(nc_put_att_int(id_, var, name, type, 1, &value));
  }

  void commit() {
    NC_memio image{};
    check(nc_close_memio(id_, &image));
    id_ = -1;
    const std::unique_ptr<void, void (*)(void*)> owned(image.memory, std::free);
    const auto* bytes = static_cast<const unsigned char*>(image.memory);
    const std::size_t length = hdf5_image_length(bytes, image.size);
    write_named_file(target_, std::string_view(static_cast<const char*>(image.memory), length));
  }

 private:
  std::filesystem::path target_;
  int id_ = -1;
};

std::string trimmed(const Lab4& l) {
  std::string s(l.begin(), l.end());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

/// Variable and attribute definitions of one product, in NetCDF-4 or classic format.
class ProductDefiner {
 public:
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
      nc_.check(
          nc_def_dim(nc_.id(), dim_name.c_str(), std::max<std::size_t>(value.size(), 1), &dim));
      nc_.check(nc_def_var(nc_.id(), name, NC_CHAR, 1, &dim, &v));
    }
    nc_.text(v, "long_name", long_name);
    texts_.push_back({v, std::string(value)});
    return v;
  }

  /// A scalar variable of the value (its global attribute is the method's to write); fill
  /// where unknown.
  void scalar(const ReportedValue& r, bool known) {
    int v = -1;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::optional<double>>) {
            v = var(r.name, NC_DOUBLE, {}, r.long_name, r.units);
            const bool ok = known && x && std::isfinite(*x);
            reals_.push_back({v, ok ? *x : product_fill});
          } else if constexpr (std::is_same_v<T, std::optional<int>> || std::is_same_v<T, int>) {
            const std::optional<int> value = known ? std::optional<int>(x) : std::nullopt;
            if (r.flag_meanings != nullptr) {
              v = flag(r.name, NC_INT, {}, r.long_name, r.flag_meanings, !value);
            } else {
              v = var(r.name, NC_INT, {}, r.long_name, r.units);
              if (!value) nc_.integer(v, "_FillValue", -1);
            }
            ints_.push_back({v, value.value_or(-1)});
          } else if constexpr (std::is_same_v<T, bool>) {
            v = flag(r.name,
                     NC_BYTE,
                     {},
                     r.long_name,
                     r.flag_meanings != nullptr ? r.flag_meanings : "false true",
                     !known);
            ints_.push_back({v, known ? (x ? 1 : 0) : -1});
          } else {
            v = text(r.name, r.long_name, known ? x : std::string());
          }
        },
        r.value);
    if (r.comment != nullptr) nc_.text(v, "comment", r.comment);
  }

  /// Writes the scalar values; call after nc_enddef.
  void put_scalars() {
    for (const auto& [v, x] : reals_) nc_.check(nc_put_var_double(nc_.id(), v, &x));
    for (const auto& [v, x] : ints_) nc_.check(nc_put_var_int(nc_.id(), v, &x));
    for (const auto& [v, x] : texts_) {
      if (strings_) {
        const char* p = x.c_str();
        nc_.check(nc_put_var_string(nc_.id(), v, &p));
      } else if (!x.empty()) {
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

void put_header(NcWriter& nc,
                const EventMetadata& info,
                std::string_view source,
                const std::string* failure) {
  const int g = NC_GLOBAL;
  nc.text(g, "Conventions", "CF-1.8");
  nc.text(g, "featureType", "profile");
  nc.text(g, "title", "Electron density profile of one GPS radio-occultation event");
  nc.text(g, "source", source);
  nc.text(g, "history", info.history);
  nc.text(g, "date_created", info.date_created);
  nc.text(g, "roedp_version", info.version);
  nc.text(g, "ti_file", info.ti_file);
  if (info.labels) {
    const EventLabels& l = *info.labels;
    if (!info.mission) {  // a mission file's metadata has its own
      nc.integer(g, "prn", l.lab5);
      nc.text(g, "leo", trimmed(l.lab4));
      nc.text(g, "gnss", event_gnss(info));
    }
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
  nc.integer(g, "retrieval_complete", failure == nullptr ? 1 : 0);
  if (failure != nullptr) nc.text(g, "retrieval_message", *failure);
  nc.text(g, "attribute_fill_value_comment", "real attributes without a value hold -999.0");
}

void put_peak(NcWriter& nc,
              const std::optional<double>& nmf2,
              const std::optional<double>& hmf2,
              std::string_view comment) {
  nc.real(NC_GLOBAL, "NmF2", nmf2);
  nc.text(NC_GLOBAL, "NmF2_units", "m-3");
  nc.real(NC_GLOBAL, "hmF2", hmf2);
  nc.text(NC_GLOBAL, "hmF2_units", "km");
  nc.text(NC_GLOBAL, "peak_comment", comment);
}

constexpr std::string_view classic_source =
    "GPS radio occultation: spherically symmetric onion-peeling Abel inversion of L1-L2 "
    "delays with an exponential topside model";
constexpr std::string_view classic_peak_comment =
    "largest positive electron density of the retrieved levels (below the first model "
    "level) and its altitude; -999.0 when there is none";
constexpr std::string_view joint_source =
    "GPS radio occultation: spherically symmetric joint least-squares retrieval of L1-L2 "
    "delays, density linear in radius between nodes, topside model solved with the profile";
constexpr std::string_view joint_peak_comment =
    "vertex of the parabola through the largest positive electron density of the retrieved "
    "levels and its two neighbours (that level itself at the ends of the retrieved levels); "
    "-999.0 when there is none";

// The settings both methods share: the Earth radius, the layer spacings of the coarse (pass 1)
// and fine (pass 2) grids, the pseudo-observations.
void put_grid_settings(NcWriter& nc) {
  const int g = NC_GLOBAL;
  nc.real(g, "method_earth_radius_km", RE);
  nc.real(g, "method_layer_spacing_pass1_km", method::layer_spacing_pass1_km);
  nc.real(g, "method_layer_spacing_pass2_km", method::layer_spacing_pass2_km);
  nc.real(g, "method_pseudo_obs_radius_limit_km", method::pseudo_obs_radius_limit_km);
  nc.real(g, "method_pseudo_obs_reference_radius_km", method::pseudo_obs_reference_radius_km);
  nc.real(g, "method_pseudo_obs_value_m_per_km", method::pseudo_obs_value_m_per_km);
  nc.real(g, "method_pseudo_obs_weight_scale_km", method::pseudo_obs_weight_scale_km);
}

void put_method(NcWriter& nc, const RetrievalSettings& settings) {
  const int g = NC_GLOBAL;
  const InversionSettings& inv = settings.inversion;
  nc.text(g, "method", "classic");
  nc.text(g, "method_abel_mode", inv.abel_mode);
  nc.integer(g, "method_exp_iter_cm", inv.exp_iter_cm ? 1 : 0);
  put_grid_settings(nc);
  const double window[2] = {method::scale_height_window_min_km, method::scale_height_window_max_km};
  nc.check(nc_put_att_double(nc.id(), g, "method_scale_height_window_km", NC_DOUBLE, 2, window));
  nc.real(g, "method_fit_res_max_sigmas", settings.fit.res_max_sigmas);
  nc.integer(g, "method_fit_max_iter_outliers", settings.fit.max_iter_outliers);
  nc.real(g, "method_extrapolation_model_base_km", method::extrapolation_model_base_km);
  nc.real(g, "method_extrapolation_top_km", method::extrapolation_top_km);
  nc.integer(g, "method_topside_iterations", settings.iterations);
  nc.real(g, "method_delay_m_per_1e16_el_m2", method::delay_m_per_1e16_el_m2);
}

// The flags of the profile alone, the same for every method.
void put_profile_flags(NcWriter& nc, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  nc.integer(g, "hmF2_plausible", q.hmf2_plausible ? 1 : 0);
  nc.real(g, "hmF2_plausible_min_km", hmf2_plausible_min_km);
  nc.real(g, "hmF2_plausible_max_km", hmf2_plausible_max_km);
  nc.integer(g, "n_negative_density", q.n_negative_density);
  nc.real(g, "lowest_negative_altitude_km", q.lowest_negative_altitude_km);
  nc.real(g, "max_relative_gradient_per_km", q.max_relative_gradient_per_km);
  nc.text(g,
          "max_relative_gradient_definition",
          "max over consecutive retrieved levels of |ne2-ne1|/(0.5*(|ne1|+|ne2|))/|z2-z1|, 1/km");
}

// The indicators of the verdict that come from the delays and the profile, each with its
// thresholds, the same for every method.
void put_delay_indicators(NcWriter& nc, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  namespace qt = quality_threshold;
  nc.real(g, "delay_noise_m", q.delay_noise_m);
  nc.real(g, "delay_noise_suspect_m", qt::delay_noise_suspect_m);
  nc.real(g, "delay_noise_bad_m", qt::delay_noise_bad_m);
  nc.text(g,
          "delay_noise_definition",
          "1.4826 * median absolute deviation of the fourth differences of the inverted delays "
          "(truncated set, reader order) / sqrt(70), m");
  nc.integer(g, "constant_delays", q.constant_delays ? 1 : 0);
  nc.real(g, "fit_residual_to_noise", q.fit_residual_to_noise);
  nc.real(g, "fit_residual_to_noise_suspect", qt::fit_residual_to_noise_suspect);
  nc.real(g, "delay_noise_floor_m", qt::delay_noise_floor_m);
  nc.text(g,
          "fit_residual_to_noise_definition",
          "reduced_residual / max(delay_noise_m, delay_noise_floor_m)");
  nc.real(g, "delay_jump_m", q.delay_jump_m);
  nc.real(g, "delay_jump_altitude_km", q.delay_jump_altitude_km);
  nc.real(g, "delay_jump_threshold_m", q.delay_jump_threshold_m);
  nc.text(g,
          "delay_jump_definition",
          "max over consecutive rays of |y[i-2] - 5y[i-1] + 10y[i] - 10y[i+1] + 5y[i+2] - "
          "y[i+3]| / 6 (the size of a step between rays i and i+1) of the inverted delays y, m, "
          "and the tangent altitude between the two rays; bad above delay_jump_threshold_m = "
          "max(delay_jump_sigmas * sqrt(252)/6 * delay_noise_m, min(delay_jump_min_m, "
          "delay_jump_min_fraction * (max(y) - min(y))))");
  nc.real(g, "delay_jump_sigmas", qt::delay_jump_sigmas);
  nc.real(g, "delay_jump_min_m", qt::delay_jump_min_m);
  nc.real(g, "delay_jump_min_fraction", qt::delay_jump_min_fraction);
  nc.real(g, "zigzag_index", q.zigzag_index);
  nc.real(g, "zigzag_suspect", qt::zigzag_suspect);
  nc.real(g, "zigzag_bad", qt::zigzag_bad);
  const double zigzag_range[2] = {qt::zigzag_min_km, qt::zigzag_max_km};
  nc.check(nc_put_att_double(nc.id(), g, "zigzag_range_km", NC_DOUBLE, 2, zigzag_range));
  nc.text(g,
          "zigzag_definition",
          "sqrt(sum h^2 / sum ne^2) over the retrieved levels in zigzag_range_km whose two "
          "neighbours on each side are in it too, h = (ne[i-2] - 4ne[i-1] + 6ne[i] - 4ne[i+1] + "
          "ne[i+2])/16; bad above zigzag_bad, or above zigzag_suspect with "
          "topside_scale_height_km out of range");
}

void put_scale_height_range(NcWriter& nc) {
  namespace qt = quality_threshold;
  const double height_range[2] = {qt::topside_scale_height_min_km, qt::topside_scale_height_max_km};
  nc.check(nc_put_att_double(
      nc.id(), NC_GLOBAL, "topside_scale_height_range_km", NC_DOUBLE, 2, height_range));
}

// The verdict, last.
void put_verdict(NcWriter& nc, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  nc.integer(g, "non_finite", q.non_finite ? 1 : 0);
  nc.text(g, "quality", quality_name(q.quality));
  nc.text(g, "quality_reasons", q.quality_reasons);
  nc.text(g,
          "quality_definition",
          "good, suspect (at least one indicator past its suspect threshold, or a topside "
          "fallback) or bad (past a bad threshold: no peak, hmF2 outside the plausible range, "
          "a delay jump, constant or very noisy delays, a zigzag, a value that is not finite)");
}

void put_flags(NcWriter& nc, const RetrievalResult& res, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  nc.integer(g, "topside_iterations_run", res.iterations);
  nc.integer(g, "n_observations_truncated", res.n_truncated);
  nc.integer(g, "n_retrieved_levels", retrieved_count(res.ext));
  nc.real(g, "topside_scale_height_slope", res.fit.slope);
  nc.real(g, "topside_scale_height_intercept_km", res.fit.intercept);
  nc.real(g, "topside_scale_height_sigma_km", res.fit.sigma_fit);

  put_profile_flags(nc, q);
  nc.integer(g, "fit_outliers_last_iteration", q.fit_outliers_last_iteration.value_or(0));
  nc.text(g,
          "fit_outliers_definition",
          "scale heights of the last iteration with (hs - (slope*z + intercept))^2 > "
          "(method_fit_res_max_sigmas * topside_scale_height_sigma_km)^2");
  nc.real(g, "convergence_max_relative_change", q.convergence_max_relative_change);
  nc.text(g,
          "convergence_definition",
          "max over the levels of the last two extrapolated profiles of "
          "|ne_last - ne_before| / NmF2");
  nc.real(g, "reduced_residual", q.reduced_residual);
  nc.text(g, "reduced_residual_units", "m");
  nc.text(g,
          "reduced_residual_definition",
          "root mean square residual of the last inversion's fine pass, observation and "
          "pseudo-observation rows, metres of L1-L2 delay");

  put_delay_indicators(nc, q);
  nc.real(g, "topside_scale_height_km", q.topside_scale_height_km);
  put_scale_height_range(nc);
  nc.text(g,
          "topside_scale_height_definition",
          "scale height the last extrapolation starts with: intercept + slope * altitude of "
          "the first model level, or intercept + slope * 380 km on a fallback");
  nc.integer(g, "topside_gradient_fallback", q.topside_gradient_fallback ? 1 : 0);
  nc.real(g, "convergence_suspect", quality_threshold::convergence_suspect);
  put_verdict(nc, q);
}

void put_joint_method(NcWriter& nc) {
  const int g = NC_GLOBAL;
  nc.text(g, "method", "joint");
  put_grid_settings(nc);
  nc.real(g, "method_truncation_ceiling_km", method::truncation_ceiling_km);
  nc.real(g, "method_base_below_km", joint::z_base_km);
  nc.real(g, "method_topside_scale_height_growth", joint::topside_dh);
  const double search[2] = {joint::h_min_km, joint::h_max_km};
  nc.check(nc_put_att_double(nc.id(), g, "method_scale_height_search_km", NC_DOUBLE, 2, search));
  nc.real(g, "method_scale_height_search_ln_tolerance", joint::ln_h_tolerance);
  nc.real(g, "method_smoothing_scale_km", joint::smoothing_hs_km);
  nc.real(g, "method_smoothing_from_km", joint::smoothing_from_km);
  nc.real(g, "method_model_top_km", method::extrapolation_top_km);
  nc.real(g, "method_delay_m_per_1e16_el_m2", method::delay_m_per_1e16_el_m2);
}

void put_joint_flags(NcWriter& nc, const JointEventResult& r, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  const joint::JointResult& j = r.joint;
  nc.integer(g, "n_observations_truncated", r.n_truncated);
  nc.integer(g, "n_retrieved_levels", j.n_retrieved);
  nc.real(g, "topside_scale_height_km", q.topside_scale_height_km);
  put_scale_height_range(nc);
  nc.text(g,
          "topside_scale_height_definition",
          "scale height at the base of the topside model, the one of "
          "method_scale_height_search_km that leaves the smallest residual");
  nc.real(g, "topside_base_altitude_km", j.base_alt_km);
  nc.text(g,
          "topside_model",
          "ne(z) = ne(base) (1 + method_topside_scale_height_growth (z - base) / H)^"
          "(-1 / method_topside_scale_height_growth), H = topside_scale_height_km");
  nc.real(g, "bias_m", j.bias);
  nc.real(g, "bias_sigma_m", j.bias_sigma);
  nc.integer(g, "scale_height_evaluations", static_cast<int>(j.evaluations.size()));
  nc.real(g, "smoothing_weight", j.smoothing_weight);
  nc.real(g, "sigma_of_unit_weight_m", j.sigma0);

  put_profile_flags(nc, q);
  nc.real(g, "reduced_residual", q.reduced_residual);
  nc.text(g, "reduced_residual_units", "m");
  nc.text(g,
          "reduced_residual_definition",
          "root mean square residual of the final fine system, observation, "
          "pseudo-observation and smoothing rows, metres of L1-L2 delay");
  put_delay_indicators(nc, q);
  put_verdict(nc, q);
}

/// How the run ended: known for a failed run too.
std::vector<ReportedValue> outcome_values(std::string_view method, bool complete) {
  return {
      {"method", "retrieval method", nullptr, nullptr, std::string(method), nullptr},
      {"exit_status",
       "exit status of roedp-event",
       nullptr,
       "a failed run says why in the global attribute retrieval_message",
       complete ? 0 : 1,
       "complete failed"},
      {"retrieval_complete",
       "the retrieval ran to its end",
       nullptr,
       nullptr,
       complete,
       "incomplete complete"},
  };
}

/// The counts and the last topside fit of a complete classic run.
std::vector<ReportedValue> run_values(const RetrievalResult& res) {
  return {
      {"n_retrieved_levels",
       "number of retrieved levels (below the first model level)",
       "1",
       nullptr,
       retrieved_count(res.ext),
       nullptr},
      {"n_observations_truncated",
       "number of observations of the truncated set that the topside iterations invert",
       "1",
       nullptr,
       res.n_truncated,
       nullptr},
      {"topside_iterations_run", "topside iterations run", "1", nullptr, res.iterations, nullptr},
      {"topside_scale_height_slope",
       "slope of the last topside scale-height line (scale height per altitude)",
       "1",
       nullptr,
       std::optional<double>(res.fit.slope),
       nullptr},
      {"topside_scale_height_intercept_km",
       "intercept of the last topside scale-height line at altitude 0",
       "km",
       nullptr,
       std::optional<double>(res.fit.intercept),
       nullptr},
      {"topside_scale_height_sigma_km",
       "standard deviation of the scale heights about the last topside line",
       "km",
       nullptr,
       std::optional<double>(res.fit.sigma_fit),
       nullptr},
  };
}

/// The counts and the quantities of a complete joint run.
std::vector<ReportedValue> joint_values(const JointEventResult& r) {
  const joint::JointResult& j = r.joint;
  return {
      {"n_retrieved_levels",
       "number of retrieved levels (below the first model level)",
       "1",
       nullptr,
       j.n_retrieved,
       nullptr},
      {"n_observations_truncated",
       "number of observations the joint method inverts",
       "1",
       nullptr,
       r.n_truncated,
       nullptr},
      {"topside_base_altitude_km",
       "altitude of the base of the topside model",
       "km",
       nullptr,
       std::optional<double>(j.base_alt_km),
       nullptr},
      {"bias_m", "bias of the delays", "m", nullptr, std::optional<double>(j.bias), nullptr},
      {"bias_sigma_m",
       "standard deviation of the bias of the delays",
       "m",
       nullptr,
       std::optional<double>(j.bias_sigma),
       nullptr},
      {"scale_height_evaluations",
       "number of topside scale heights evaluated",
       "1",
       nullptr,
       static_cast<int>(j.evaluations.size()),
       nullptr},
      {"smoothing_weight",
       "weight of the smoothing rows",
       "1",
       nullptr,
       std::optional<double>(j.smoothing_weight),
       nullptr},
      {"sigma_of_unit_weight_m",
       "standard deviation of unit weight of the final fit",
       "m",
       nullptr,
       std::optional<double>(j.sigma0),
       nullptr},
  };
}

// What one product holds besides the event's metadata: the method's attributes, the result's
// (none for a failed run) and the levels.
struct Content {
  std::string_view source, peak_comment, position_comment;
  std::function<void(NcWriter&)> method_attributes;
  std::function<void(NcWriter&)> result_attributes;  // empty for a failed run
  std::optional<double> nmf2, hmf2;
  const ExtProfile* levels = nullptr;  // levels ntop..next are modelled
  std::vector<std::optional<double>> lat, lon;
  /// The scalar variables, at fill where not known (all but the outcome of a failed run).
  std::vector<ReportedValue> values, outcome;
  bool complete = false;
};

/// Index (0-based) of the level that places the event: the retrieved level nearest hmF2 (the
/// peak level itself, or next to a peak between levels), else the lowest.
std::size_t reference_level(const ExtProfile& e, const std::optional<double>& hmf2) {
  std::size_t k = 0;
  const int nret = retrieved_count(e);
  for (int i = 1; hmf2 && i < nret; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (std::fabs(e.ext_alt[u] - *hmf2) < std::fabs(e.ext_alt[k] - *hmf2)) k = u;
  }
  return k;
}

void write(const std::filesystem::path& path,
           const EventMetadata& event,
           const Content& c,
           const std::string* failure) {
  NcWriter nc(path);
  ProductDefiner def(nc);
  put_header(nc, event, c.source, failure);
  put_peak(nc, c.nmf2, c.hmf2, c.peak_comment);
  c.method_attributes(nc);
  if (c.result_attributes) c.result_attributes(nc);

  int n = 0;
  if (c.levels != nullptr) {
    const ExtProfile& e = *c.levels;
    n = std::max(std::min({e.next,
                           static_cast<int>(e.ext_alt.size()),
                           static_cast<int>(e.ext_ne.size()),
                           static_cast<int>(e.ext_sigma.size())}),
                 0);
  }
  const auto un = static_cast<std::size_t>(n);
  const auto position = [](const std::vector<std::optional<double>>& v, std::size_t i) {
    return i < v.size() ? v[i] : std::nullopt;
  };
  std::optional<double> lat, lon;
  if (n > 0) {
    const std::size_t k = reference_level(*c.levels, c.hmf2);
    lat = position(c.lat, k);
    lon = position(c.lon, k);
  }

  // The profile along its altitude; a failed run has none (a dimension of length 0, which
  // NetCDF makes unlimited, with no records).
  int dim = -1;
  nc.check(nc_def_dim(nc.id(), "altitude", un, &dim));
  const int dims[1] = {dim};
  int v_alt = -1;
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
  nc.text(v_ne, "ancillary_variables", "electron_density_sigma is_model_level");
  nc.text(v_ne, "comment", "not clipped: it can be negative");
  const int v_sig = def.var("electron_density_sigma",
                            NC_DOUBLE,
                            dims,
                            "standard deviation of the electron density",
                            "m-3");
  nc.text(v_sig, "coordinates", coordinates);
  const int v_model = def.flag("is_model_level",
                               NC_BYTE,
                               dims,
                               "level density from the topside model",
                               "retrieved modelled",
                               false);
  const int v_tlat = def.var("tangent_latitude",
                             NC_DOUBLE,
                             dims,
                             "geocentric latitude of the level's tangent point",
                             "degrees_north");
  const int v_tlon = def.var("tangent_longitude",
                             NC_DOUBLE,
                             dims,
                             "longitude of the level's tangent point",
                             "degrees_east");
  for (const int v : {v_tlat, v_tlon}) nc.text(v, "comment", c.position_comment);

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
  const int v_lat =
      def.var("latitude", NC_DOUBLE, {}, "geocentric latitude of the event", "degrees_north");
  nc.text(v_lat, "standard_name", "latitude");
  const int v_lon = def.var("longitude", NC_DOUBLE, {}, "longitude of the event", "degrees_east");
  nc.text(v_lon, "standard_name", "longitude");
  for (const int v : {v_lat, v_lon})
    nc.text(v,
            "comment",
            "tangent point of the retrieved level nearest hmF2 (the peak level), or of the lowest "
            "retrieved level without a peak");
  const int v_id =
      def.text("profile_id", "name of the event: LEO, transmitter and time", profile_id(event));
  nc.text(v_id, "cf_role", "profile_id");

  for (const ReportedValue& r : c.outcome) def.scalar(r, true);
  for (const ReportedValue& r : c.values) def.scalar(r, c.complete);
  nc.check(nc_enddef(nc.id()));

  def.put_scalars();
  const double t = time.value_or(product_fill);
  nc.check(nc_put_var_double(nc.id(), v_time, &t));
  const double la = lat.value_or(product_fill), lo = lon.value_or(product_fill);
  nc.check(nc_put_var_double(nc.id(), v_lat, &la));
  nc.check(nc_put_var_double(nc.id(), v_lon, &lo));
  if (n > 0) {
    const ExtProfile& e = *c.levels;
    std::vector<double> tlat(un), tlon(un), h(un);
    std::vector<signed char> model(un);
    for (std::size_t i = 0; i < un; ++i) {
      const std::optional<double> tla = position(c.lat, i), tlo = position(c.lon, i);
      tlat[i] = tla.value_or(product_fill);
      tlon[i] = tlo.value_or(product_fill);
      const std::optional<double> plat = tla ? tla : lat;
      const std::optional<double> plon = tlo ? tlo : lon;
      h[i] = plat && plon ? height_above_wgs84_km(*plat, *plon, RE + e.ext_alt[i]) : product_fill;
      if (!std::isfinite(h[i])) h[i] = product_fill;
      model[i] = static_cast<int>(i) + 1 >= e.ntop ? 1 : 0;
    }
    nc.check(nc_put_var_double(nc.id(), v_alt, e.ext_alt.data()));
    nc.check(nc_put_var_double(nc.id(), v_h, h.data()));
    nc.check(nc_put_var_double(nc.id(), v_ne, e.ext_ne.data()));
    nc.check(nc_put_var_double(nc.id(), v_sig, e.ext_sigma.data()));
    nc.check(nc_put_var_double(nc.id(), v_tlat, tlat.data()));
    nc.check(nc_put_var_double(nc.id(), v_tlon, tlon.data()));
    nc.check(nc_put_var_schar(nc.id(), v_model, model.data()));
  }
  nc.commit();
}

constexpr std::string_view classic_position_comment =
    "tangent point of the layer's first observation in the last inversion; fill for model "
    "levels";
constexpr std::string_view joint_position_comment =
    "tangent point of the ray whose tangent radius is the level's node; fill for model levels";

Content classic_content(const RetrievalSettings& settings) {
  Content c;
  c.source = classic_source;
  c.peak_comment = classic_peak_comment;
  c.position_comment = classic_position_comment;
  c.method_attributes = [&settings](NcWriter& nc) { put_method(nc, settings); };
  return c;
}

Content joint_content() {
  Content c;
  c.source = joint_source;
  c.peak_comment = joint_peak_comment;
  c.position_comment = joint_position_comment;
  c.method_attributes = [](NcWriter& nc) { put_joint_method(nc); };
  return c;
}

/// The scalar variables of a product: the flags, then the method's own values.
std::vector<ReportedValue> scalar_values(const QualityFlags& flags,
                                         std::vector<ReportedValue> method_values) {
  std::vector<ReportedValue> v = flag_values(flags);
  for (ReportedValue& r : method_values) v.push_back(std::move(r));
  return v;
}

/// What a complete run's product holds alike for both methods.
void set_complete(Content& c,
                  std::string_view method,
                  const QualityFlags& flags,
                  std::vector<ReportedValue> method_values,
                  const ExtProfile& levels) {
  c.complete = true;
  c.outcome = outcome_values(method, true);
  c.values = scalar_values(flags, std::move(method_values));
  c.nmf2 = flags.nmf2;
  c.hmf2 = flags.hmf2;
  c.levels = &levels;
}

}  // namespace

void write_product(const std::filesystem::path& path,
                   const EventMetadata& event,
                   const RetrievalResult& res,
                   const QualityFlags& flags) {
  Content c = classic_content(res.settings);
  c.result_attributes = [&](NcWriter& nc) { put_flags(nc, res, flags); };
  set_complete(c, "classic", flags, run_values(res), res.ext);
  const LevelPositions pos = level_positions(res);
  c.lat = pos.lat;
  c.lon = pos.lon;
  write(path, event, c, nullptr);
}

void write_failed_product(const std::filesystem::path& path,
                          const EventMetadata& event,
                          const RetrievalSettings& settings,
                          const std::string& message) {
  Content c = classic_content(settings);
  c.outcome = outcome_values("classic", false);
  c.values = scalar_values(QualityFlags{}, run_values(RetrievalResult{}));
  write(path, event, c, &message);
}

void write_joint_product(const std::filesystem::path& path,
                         const EventMetadata& event,
                         const JointEventResult& res,
                         const QualityFlags& flags) {
  Content c = joint_content();
  c.result_attributes = [&](NcWriter& nc) { put_joint_flags(nc, res, flags); };
  set_complete(c, "joint", flags, joint_values(res), res.ext);
  c.lat = res.lat;
  c.lon = res.lon;
  write(path, event, c, nullptr);
}

void write_failed_joint_product(const std::filesystem::path& path,
                                const EventMetadata& event,
                                const std::string& message) {
  Content c = joint_content();
  c.outcome = outcome_values("joint", false);
  c.values = scalar_values(QualityFlags{}, joint_values(JointEventResult{}));
  write(path, event, c, &message);
}

}  // namespace roedp
