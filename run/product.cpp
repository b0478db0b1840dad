/*
 * Turns a retrieval result, or the message of a failed run, into a NetCDF file. The public
 * functions fill a Content with texts, callbacks and level data for their method, and one shared
 * routine writes it, so the classic and joint products have the same layout. The file is built in
 * memory: attributes and variables are defined first, then define mode ends, the level data
 * follow, and commit() writes the finished image to the target. A library error on the way ends
 * the run before the target is touched. Content borrows the caller's results, which must therefore
 * outlive the write.
 */
#include "run/product.hpp"

#include <netcdf.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/io.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "joint/joint_constants.hpp"
#include "run/mission_metadata.hpp"

namespace roedp {

EventLabels event_labels(const Observation& o) {
  // The fields are filled by position, so their order here has to follow the declaration of
  // EventLabels.
  return EventLabels{o.lab1, o.lab2, o.lab3, o.lab4, o.lab5};
}

namespace {

// The length of an HDF5 file image: the end-of-file address its superblock records (format
// versions 0 to 3). The library holds an image in memory in larger steps; the rest is unused.
std::size_t hdf5_image_length(const unsigned char* p, std::size_t n) {
  constexpr unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  // Anything too short or without the HDF5 signature, such as an image in the classic NetCDF
  // format, keeps its full length. The length test comes first so that the comparison and the
  // reads of bytes 8 to 13 stay inside the buffer.
  if (n < 16 || std::memcmp(p, signature, 8) != 0) return n;
  const unsigned version = p[8];
  std::size_t size_of_offsets = 0, base_at = 0;
  // The superblock versions place their fields differently: versions 0 and 1 keep the size of an
  // address at byte 13, versions 2 and 3 at byte 9, and the base address starts at 24, 28 or 12.
  if (version <= 1) {
    size_of_offsets = p[13];
    base_at = version == 0 ? 24 : 28;
  } else if (version <= 3) {
    size_of_offsets = p[9];
    base_at = 12;
  } else {
    // An unknown version has an unknown layout, so the image is left untrimmed rather than cut at
    // a wrong place.
    return n;
  }
  const auto address = [&](std::size_t at) {
    std::uint64_t v = 0;
    // Addresses are little-endian, so the loop starts at the last byte and shifts: the bytes 34 12
    // (hex) become 0x1234.
    for (std::size_t i = size_of_offsets; i-- > 0;) v = (v << 8) | p[at + i];
    return v;
  };
  // The end-of-file address is the third address in a row, after the base address and one other.
  // With 8-byte addresses in version 0 it starts at 24 + 16 = 40.
  const std::size_t eof_at = base_at + 2 * size_of_offsets;
  // Must come before address() is called: it keeps the reads inside the buffer and the address
  // within 64 bits.
  if (size_of_offsets < 2 || size_of_offsets > 8 || eof_at + size_of_offsets > n) return n;
  const std::uint64_t end = address(base_at) + address(eof_at);
  // A recorded end beyond the buffer, or one inside the first 16 bytes, is not believed, and the
  // full length is used. The result is therefore at most n.
  return end >= 16 && end <= n ? static_cast<std::size_t>(end) : n;
}

/// One NetCDF product built in memory and written to its target by commit() with
/// write_named_file (a plain file replaced atomically, a device or a FIFO written into). The
/// library never touches the disk, so a full disk is met by that one write and its plain
/// reason. Any library error stops the run; the handle is then left alone, because the
/// library may have freed it (a failed nc_enddef or nc_close does) and aborting it crashed.
class NcWriter {
 public:
  // Members are initialised before the body runs, so target_ can already be used for the name here
  // and for the message in check().
  explicit NcWriter(std::filesystem::path target) : target_(std::move(target)) {
    // NetCDF-4 where the library has it, else the classic 64-bit-offset format.
    const std::string name = target_.filename().string();
    int status = nc_create_mem(name.c_str(), NC_NETCDF4, 0, &id_);
    // Retried just for the status that says the format is not built into the library; other errors
    // go straight to check().
    if (status == NC_ENOTBUILT) status = nc_create_mem(name.c_str(), NC_64BIT_OFFSET, 0, &id_);
    check(status);
  }
  // The object owns one library handle. A copy would hold the same id, and both destructors would
  // try to abort it.
  NcWriter(const NcWriter&) = delete;
  NcWriter& operator=(const NcWriter&) = delete;
  ~NcWriter() {
    // Left by another failure (an allocation, say): the handle is whole and can go.
    if (id_ >= 0) nc_abort(id_);
  }

  int id() const { return id_; }

  // Wraps each library call that returns a status. Success returns at once; otherwise the run
  // stops with the target's path and the library's reason in the message.
  void check(int status) {
    if (status == NC_NOERR) return;
    // Cleared before fail() so that the destructor, which runs while the error unwinds the stack,
    // does not abort the handle.
    id_ = -1;
    std::string msg = "ERROR: cannot write file ";
    msg.append(target_.string()).append(": ").append(nc_strerror(status));
    fail(std::move(msg));
  }

  // The length is passed explicitly, so the value needs no terminator and string views can be
  // handed over as they are.
  void text(int var, const char* name, std::string_view value) {
    check(nc_put_att_text(id_, var, name, value.size(), value.data()));
  }
  void real(int var, const char* name, double value) {
    check(nc_put_att_double(id_, var, name, NC_DOUBLE, 1, &value));
  }
  // An empty, NaN or infinite value becomes the fill value, so the attribute exists in either
  // case. A plain double picks the overload above, which writes it unchanged.
  void real(int var, const char* name, const std::optional<double>& value) {
    real(var, name, value && std::isfinite(*value) ? *value : product_fill);
  }
  void integer(int var, const char* name, int value) {
    check(nc_put_att_int(id_, var, name, NC_INT, 1, &value));
  }

  // Call it once, as the last step, after the data are written. It closes the handle, takes over
  // the memory image and writes the used part of it to the target.
  void commit() {
    NC_memio image{};
    check(nc_close_memio(id_, &image));
    // The handle is closed now. Forgetting it before the write keeps the destructor from aborting
    // a closed id if write_named_file fails.
    id_ = -1;
    // The image belongs to the caller after the close and comes from malloc, hence std::free. The
    // guard releases it on a failed write too.
    const std::unique_ptr<void, void (*)(void*)> owned(image.memory, std::free);
    const auto* bytes = static_cast<const unsigned char*>(image.memory);
    // The image buffer can be longer than the file in it; without this cut the unused tail would
    // be written as well.
    const std::size_t length = hdf5_image_length(bytes, image.size);
    write_named_file(target_, std::string_view(static_cast<const char*>(image.memory), length));
  }

 private:
  std::filesystem::path target_;
  // A value of -1 means there is no handle to abort: before creation, after an error and after
  // commit().
  int id_ = -1;
};

std::string trimmed(const Lab4& l) {
  // Trailing blanks and NULs are removed and inner ones stay, so the label 'L01 ' becomes "L01"
  // and an all-blank label becomes empty.
  std::string s(l.begin(), l.end());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void put_header(NcWriter& nc,
                const EventMetadata& info,
                std::string_view source,
                const std::string* failure) {
  // The failure pointer carries the outcome: null means a complete run, otherwise it points to the
  // message. The same header serves both cases, so a failed product still identifies its input and
  // its event.
  const int g = NC_GLOBAL;
  nc.text(g, "Conventions", "CF-1.8");
  nc.text(g, "title", "Electron density profile of one GPS radio-occultation event");
  nc.text(g, "source", source);
  nc.text(g, "history", info.history);
  nc.text(g, "date_created", info.date_created);
  nc.text(g, "roedp_version", info.version);
  nc.text(g, "ti_file", info.ti_file);
  // Input that could not be read has no labels; the label attributes are then left out rather than
  // filled.
  if (info.labels) {
    const EventLabels& l = *info.labels;
    nc.integer(g, "label_1", l.lab1);
    nc.integer(g, "label_2", l.lab2);
    nc.real(g, "label_3", l.lab3);
    nc.text(g, "label_4", trimmed(l.lab4));
    nc.integer(g, "label_5", l.lab5);
    nc.text(g,
            "labels_comment",
            "labels of the first observation of the retrieval (the highest ray the reader kept)");
  }
  // The helper works on the raw id and returns a library status, so its errors are routed through
  // check() like those of direct calls.
  if (info.mission) nc.check(put_mission_metadata(nc.id(), *info.mission));
  nc.integer(g, "retrieval_complete", failure == nullptr ? 1 : 0);
  if (failure != nullptr) nc.text(g, "retrieval_message", *failure);
  nc.text(g, "attribute_fill_value_comment", "real attributes without a value hold -999.0");
}

void put_peak(NcWriter& nc,
              const std::optional<double>& nmf2,
              const std::optional<double>& hmf2,
              std::string_view comment) {
  // Written for failed runs too: an empty optional turns into the fill value, so readers find NmF2
  // and hmF2 in each product.
  nc.real(NC_GLOBAL, "NmF2", nmf2);
  nc.text(NC_GLOBAL, "NmF2_units", "m-3");
  nc.real(NC_GLOBAL, "hmF2", hmf2);
  nc.text(NC_GLOBAL, "hmF2_units", "km");
  nc.text(NC_GLOBAL, "peak_comment", comment);
}

constexpr std::string_view classic_source =
    "GPS radio occultation: spherically symmetric onion-peeling Abel inversion of L1-L2 "
    "delays with an exponential topside model";
// States the classic peak rule for users of the file: the peak is one of the levels, so hmF2
// equals a level altitude. The joint text below describes a fitted vertex, which may lie between
// levels.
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

// Records the settings the run was given and not the defaults. It needs no result, which is why a
// failed run can be described by it as well.
void put_method(NcWriter& nc, const RetrievalSettings& settings) {
  const int g = NC_GLOBAL;
  const InversionSettings& inv = settings.inversion;
  nc.text(g, "method", "classic");
  nc.text(g, "method_abel_mode", inv.abel_mode);
  // NetCDF has no boolean attribute type, so this and the other flags are stored as the integers 0
  // and 1.
  nc.integer(g, "method_exp_iter_cm", inv.exp_iter_cm ? 1 : 0);
  put_grid_settings(nc);
  const double window[2] = {method::scale_height_window_min_km, method::scale_height_window_max_km};
  // The real() helper writes a single value, so a pair of limits is passed to the library
  // directly, with its length of 2.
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
  // The flag is stored beside the limits it was judged with, so the verdict can be followed from
  // the file alone.
  nc.integer(g, "hmF2_plausible", q.hmf2_plausible ? 1 : 0);
  nc.real(g, "hmF2_plausible_min_km", hmf2_plausible_min_km);
  nc.real(g, "hmF2_plausible_max_km", hmf2_plausible_max_km);
  nc.integer(g, "n_negative_density", q.n_negative_density);
  nc.real(g, "lowest_negative_altitude_km", q.lowest_negative_altitude_km);
  nc.real(g, "max_relative_gradient_per_km", q.max_relative_gradient_per_km);
  // For example, 1e10 at 100 km and 5e11 at 250 km give 4.9e11 / 2.55e11 / 150, about 0.0128 per
  // km. A change of sign gives the largest possible value, 2 divided by the spacing.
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
  // The fourth difference has the coefficients 1, -4, 6, -4, 1, whose squares add up to 70, so
  // dividing by sqrt(70) brings its spread back to that of one delay. The factor 1.4826 turns a
  // median absolute deviation into a standard deviation for normal noise.
  nc.text(g,
          "delay_noise_definition",
          "1.4826 * median absolute deviation of the fourth differences of the inverted delays "
          "(truncated set, reader order) / sqrt(70), m");
  nc.integer(g, "constant_delays", q.constant_delays ? 1 : 0);
  nc.real(g, "fit_residual_to_noise", q.fit_residual_to_noise);
  nc.real(g, "fit_residual_to_noise_suspect", qt::fit_residual_to_noise_suspect);
  nc.real(g, "delay_noise_floor_m", qt::delay_noise_floor_m);
  // The floor keeps the ratio meaningful for nearly noiseless delays, where dividing by the noise
  // itself would give a huge or undefined number.
  nc.text(g,
          "fit_residual_to_noise_definition",
          "reduced_residual / max(delay_noise_m, delay_noise_floor_m)");
  nc.real(g, "delay_jump_m", q.delay_jump_m);
  nc.real(g, "delay_jump_altitude_km", q.delay_jump_altitude_km);
  nc.real(g, "delay_jump_threshold_m", q.delay_jump_threshold_m);
  // A unit step between rays i and i+1 leaves |-10 + 5 - 1| = 6, so dividing by 6 returns the
  // height of the step. The squared coefficients 1, 25, 100, 100, 25, 1 add up to 252, which is
  // where sqrt(252)/6 as the noise of this measure comes from.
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
  // The coefficients of h add up to 16 in magnitude, so a pure alternation of plus and minus a
  // around a smooth straight profile gives |h| = a. The index is thus the size of the zigzag
  // relative to the density.
  nc.text(g,
          "zigzag_definition",
          "sqrt(sum h^2 / sum ne^2) over the retrieved levels in zigzag_range_km whose two "
          "neighbours on each side are in it too, h = (ne[i-2] - 4ne[i-1] + 6ne[i] - 4ne[i+1] + "
          "ne[i+2])/16; bad above zigzag_bad, or above zigzag_suspect with "
          "topside_scale_height_km out of range");
}

void put_scale_height_range(NcWriter& nc) {
  namespace qt = quality_threshold;
  // Kept apart from the scale height itself because the two methods define that value differently
  // but share this range.
  const double height_range[2] = {qt::topside_scale_height_min_km, qt::topside_scale_height_max_km};
  nc.check(nc_put_att_double(
      nc.id(), NC_GLOBAL, "topside_scale_height_range_km", NC_DOUBLE, 2, height_range));
}

// The verdict, last.
void put_verdict(NcWriter& nc, const QualityFlags& q) {
  const int g = NC_GLOBAL;
  // The verdict's texts are copied from the flags as they stand; nothing is judged again here, so
  // the file agrees with whatever computed the flags.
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
  // The number of iterations actually run is stored here, next to method_topside_iterations from
  // the settings, and the two can differ.
  nc.integer(g, "topside_iterations_run", res.iterations);
  nc.integer(g, "n_observations_truncated", res.n_truncated);
  nc.integer(g, "n_retrieved_levels", retrieved_count(res.ext));
  nc.real(g, "topside_scale_height_slope", res.fit.slope);
  nc.real(g, "topside_scale_height_intercept_km", res.fit.intercept);
  nc.real(g, "topside_scale_height_sigma_km", res.fit.sigma_fit);

  put_profile_flags(nc, q);
  // An unknown count is stored as 0 here, since integer attributes have no fill value in these
  // products. The real-valued flags below become -999.0 instead.
  nc.integer(g, "fit_outliers_last_iteration", q.fit_outliers_last_iteration.value_or(0));
  nc.text(g,
          "fit_outliers_definition",
          "scale heights of the last iteration with (hs - (slope*z + intercept))^2 > "
          "(method_fit_res_max_sigmas * topside_scale_height_sigma_km)^2");
  nc.real(g, "convergence_max_relative_change", q.convergence_max_relative_change);
  // For example, a density that moved from 4 to 5 while NmF2 is 9 contributes 1/9. Dividing by the
  // peak keeps levels with tiny densities from dominating.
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
  // This is the scale height at the first model level, computed from the slope and intercept
  // stored above, so the number can be checked from the file.
  nc.text(g,
          "topside_scale_height_definition",
          "scale height the last extrapolation starts with: intercept + slope * altitude of "
          "the first model level, or intercept + slope * 380 km on a fallback");
  nc.integer(g, "topside_gradient_fallback", q.topside_gradient_fallback ? 1 : 0);
  nc.real(g, "convergence_suspect", quality_threshold::convergence_suspect);
  put_verdict(nc, q);
}

void put_joint_method(NcWriter& nc) {
  // Takes no settings, because the values written here are compile-time constants. A failed joint
  // run therefore needs nothing but its message to be described.
  const int g = NC_GLOBAL;
  nc.text(g, "method", "joint");
  put_grid_settings(nc);
  nc.real(g, "method_truncation_ceiling_km", method::truncation_ceiling_km);
  nc.real(g, "method_base_below_km", joint::z_base_km);
  nc.real(g, "method_topside_scale_height_growth", joint::topside_dh);
  // The limits of the scale height search are stored as a pair, in km, and the definition text in
  // put_joint_flags refers to this attribute by name.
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
  // Taken from the joint result itself, whereas the classic product counts the retrieved levels of
  // its extrapolated profile.
  nc.integer(g, "n_retrieved_levels", j.n_retrieved);
  nc.real(g, "topside_scale_height_km", q.topside_scale_height_km);
  put_scale_height_range(nc);
  nc.text(g,
          "topside_scale_height_definition",
          "scale height at the base of the topside model, the one of "
          "method_scale_height_search_km that leaves the smallest residual");
  nc.real(g, "topside_base_altitude_km", j.base_alt_km);
  // In this form the local scale height is H plus the growth times the height above the base: with
  // H = 50 km and a growth of 0.1 it is 60 km at 100 km above the base. At the base the bracket is
  // 1 and the density is continuous.
  nc.text(g,
          "topside_model",
          "ne(z) = ne(base) (1 + method_topside_scale_height_growth (z - base) / H)^"
          "(-1 / method_topside_scale_height_growth), H = topside_scale_height_km");
  nc.real(g, "bias_m", j.bias);
  nc.real(g, "bias_sigma_m", j.bias_sigma);
  // Stores how many trial scale heights were evaluated; the cast narrows the container's size to
  // the integer type of the attribute.
  nc.integer(g, "scale_height_evaluations", static_cast<int>(j.evaluations.size()));
  nc.real(g, "smoothing_weight", j.smoothing_weight);
  nc.real(g, "sigma_of_unit_weight_m", j.sigma0);

  // The shared groups are written by the same helpers as for the classic method, so their names
  // and definitions cannot drift apart between the products.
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

int def_var(NcWriter& nc,
            const char* name,
            nc_type type,
            int dim,
            const char* long_name,
            const char* units) {
  // Defines a variable along one dimension and returns its id for further attributes. It must run
  // before nc_enddef, while the file is in define mode. Passing a null units pointer leaves the
  // attribute out, for quantities without a unit.
  int var = -1;
  nc.check(nc_def_var(nc.id(), name, type, 1, &dim, &var));
  nc.text(var, "long_name", long_name);
  if (units != nullptr) nc.text(var, "units", units);
  // The fill constant is a double and the attribute must have the variable's own type, so byte
  // variables set their own fill value after this call.
  if (type == NC_DOUBLE) nc.real(var, "_FillValue", product_fill);
  return var;
}

// What one product holds besides the event's metadata: the method's attributes, the result's
// (none for a failed run) and the levels.
struct Content {
  std::string_view source, peak_comment, position_comment;
  std::function<void(NcWriter&)> method_attributes;
  std::function<void(NcWriter&)> result_attributes;  // empty for a failed run
  std::optional<double> nmf2, hmf2;
  // A borrowed pointer, not a copy: the profile must stay alive until write() returns. Null stands
  // for a run without levels.
  const ExtProfile* levels = nullptr;  // levels ntop..next are modelled
  // Indexed like the levels but allowed to be shorter; entries that are empty or lacking are
  // written as fill.
  std::vector<std::optional<double>> lat, lon;
};

void write(const std::filesystem::path& path,
           const EventMetadata& event,
           const Content& c,
           const std::string* failure) {
  // Nothing reaches the disk until commit(), so an error in between leaves an earlier product at
  // this path untouched.
  NcWriter nc(path);
  put_header(nc, event, c.source, failure);
  put_peak(nc, c.nmf2, c.hmf2, c.peak_comment);
  c.method_attributes(nc);
  // Calling an empty std::function throws, so a failed run, which sets no callback here, has to be
  // skipped.
  if (c.result_attributes) c.result_attributes(nc);

  int n = 0;
  if (c.levels != nullptr) {
    const ExtProfile& e = *c.levels;
    // Limits the count to the shortest of the three arrays, since the library reads n values from
    // each one. For example, next = 7 with five sigmas gives 5 levels, and a negative next gives
    // 0.
    n = std::max(std::min({e.next,
                           static_cast<int>(e.ext_alt.size()),
                           static_cast<int>(e.ext_ne.size()),
                           static_cast<int>(e.ext_sigma.size())}),
                 0);
  }
  int dim = -1;
  // A failed run has no levels; a length of 0 makes the dimension unlimited, with 0 records.
  nc.check(nc_def_dim(nc.id(), "level", static_cast<std::size_t>(n), &dim));

  // Altitudes count from a sphere of 6370 km radius and not from an ellipsoid; the long name says
  // so because the standard name alone does not.
  const int v_alt = def_var(nc, "altitude", NC_DOUBLE, dim, "altitude above 6370 km radius", "km");
  nc.text(v_alt, "standard_name", "altitude");
  nc.text(v_alt, "positive", "up");
  nc.text(v_alt, "axis", "Z");
  const int v_ne = def_var(nc, "electron_density", NC_DOUBLE, dim, "electron density", "m-3");
  nc.text(v_ne, "coordinates", "altitude latitude longitude");
  const int v_sig = def_var(nc,
                            "electron_density_sigma",
                            NC_DOUBLE,
                            dim,
                            "standard deviation of the electron density",
                            "m-3");
  nc.text(v_sig, "coordinates", "altitude latitude longitude");
  const int v_lat =
      def_var(nc, "latitude", NC_DOUBLE, dim, "latitude of the tangent point", "degrees_north");
  nc.text(v_lat, "standard_name", "latitude");
  const int v_lon =
      def_var(nc, "longitude", NC_DOUBLE, dim, "longitude of the tangent point", "degrees_east");
  nc.text(v_lon, "standard_name", "longitude");
  nc.text(v_lat, "comment", c.position_comment);
  nc.text(v_lon, "comment", "as latitude");
  // A byte variable, so def_var adds no fill value; the null units mark it as a flag.
  const int v_model =
      def_var(nc, "is_model_level", NC_BYTE, dim, "level density from the topside model", nullptr);
  // Lies outside the two flag values 0 and 1, so a missing entry cannot be taken for a retrieved
  // or modelled level.
  const signed char fill_byte = -1;
  const signed char flag_values[2] = {0, 1};
  nc.check(nc_put_att_schar(nc.id(), v_model, "_FillValue", NC_BYTE, 1, &fill_byte));
  nc.check(nc_put_att_schar(nc.id(), v_model, "flag_values", NC_BYTE, 2, flag_values));
  nc.text(v_model, "flag_meanings", "retrieved modelled");
  // Definitions end here: the dimension, variables and attributes must come before this call and
  // the data after it.
  nc.check(nc_enddef(nc.id()));

  // Also guards the dereference of c.levels, because n stays 0 when the pointer is null.
  if (n > 0) {
    const ExtProfile& e = *c.levels;
    const auto un = static_cast<std::size_t>(n);
    // Both arrays start at the fill value, so the loop needs to copy just the positions that are
    // known.
    std::vector<double> lat(un, product_fill), lon(un, product_fill);
    std::vector<signed char> model(un);
    for (std::size_t i = 0; i < un; ++i) {
      if (i < c.lat.size() && c.lat[i]) lat[i] = *c.lat[i];
      if (i < c.lon.size() && c.lon[i]) lon[i] = *c.lon[i];
      // ntop counts from 1 and i from 0, hence the + 1. With seven levels and ntop = 6, the
      // indexes 5 and 6 are marked as modelled.
      model[i] = static_cast<int>(i) + 1 >= e.ntop ? 1 : 0;
    }
    // Writes exactly n values, the length of the dimension; entries of a longer array beyond that
    // are not written.
    nc.check(nc_put_var_double(nc.id(), v_alt, e.ext_alt.data()));
    nc.check(nc_put_var_double(nc.id(), v_ne, e.ext_ne.data()));
    nc.check(nc_put_var_double(nc.id(), v_sig, e.ext_sigma.data()));
    nc.check(nc_put_var_double(nc.id(), v_lat, lat.data()));
    nc.check(nc_put_var_double(nc.id(), v_lon, lon.data()));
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
  // Holds a reference to the settings and not a copy, so the caller's settings must outlive the
  // returned Content.
  c.method_attributes = [&settings](NcWriter& nc) { put_method(nc, settings); };
  return c;
}

Content joint_content() {
  Content c;
  c.source = joint_source;
  c.peak_comment = joint_peak_comment;
  c.position_comment = joint_position_comment;
  // Captures nothing, so unlike the classic content this one depends on no object of the caller.
  c.method_attributes = [](NcWriter& nc) { put_joint_method(nc); };
  return c;
}

}  // namespace

void write_product(const std::filesystem::path& path,
                   const EventMetadata& event,
                   const RetrievalResult& res,
                   const QualityFlags& flags) {
  // Starts from the same content as a failed run and adds what a complete one has: result
  // attributes, peak, levels and positions.
  Content c = classic_content(res.settings);
  // Capturing by reference is sound because write() calls the lambda before this function returns.
  c.result_attributes = [&](NcWriter& nc) { put_flags(nc, res, flags); };
  c.nmf2 = flags.nmf2;
  c.hmf2 = flags.hmf2;
  c.levels = &res.ext;
  // The classic result stores tangent points by observation, so the position of each level is
  // worked out here first. The joint result already carries them by level.
  const LevelPositions pos = level_positions(res);
  c.lat = pos.lat;
  c.lon = pos.lon;
  write(path, event, c, nullptr);
}

void write_failed_product(const std::filesystem::path& path,
                          const EventMetadata& event,
                          const RetrievalSettings& settings,
                          const std::string& message) {
  // Peak, levels and result attributes stay unset, which gives fill values, zero levels and no
  // flags. The temporary content lives until write() returns, and the message's address marks the
  // run as failed.
  write(path, event, classic_content(settings), &message);
}

void write_joint_product(const std::filesystem::path& path,
                         const EventMetadata& event,
                         const JointEventResult& res,
                         const QualityFlags& flags) {
  Content c = joint_content();
  c.result_attributes = [&](NcWriter& nc) { put_joint_flags(nc, res, flags); };
  // The peak comes from the flags, as in the classic product, so the header and the verdict rest
  // on the same numbers.
  c.nmf2 = flags.nmf2;
  c.hmf2 = flags.hmf2;
  c.levels = &res.ext;
  c.lat = res.lat;
  c.lon = res.lon;
  write(path, event, c, nullptr);
}

void write_failed_joint_product(const std::filesystem::path& path,
                                const EventMetadata& event,
                                const std::string& message) {
  // Needs no settings argument, since the joint method is described by constants alone.
  write(path, event, joint_content(), &message);
}

}  // namespace roedp
