/*
 * Copies the metadata of a mission event into the global attributes of an open NetCDF file.
 * put_mission_metadata writes the fixed attributes in order, then hands the source file's own
 * attributes to put_source, which picks the NetCDF type from the variant's content. One status
 * runs through it all: after the first failure nothing more is written and that status is
 * returned.
 */
#include "run/outputs/mission_metadata.hpp"

#include <netcdf.h>

#include <filesystem>
#include <string_view>
#include <variant>

namespace roedp {

namespace {

int text(int id, const std::string& name, std::string_view value) {
  return nc_put_att_text(id, NC_GLOBAL, name.c_str(), value.size(), value.data());
}

// The prefix keeps a source attribute apart from the product's own: a source attribute prn becomes
// input_prn beside prn. Text and integers are tried first, so the std::get at the end relies on
// the value being a list of doubles.
int put_source(int id, const SourceAttribute& a) {
  const std::string name = "input_" + a.name;
  if (const auto* s = std::get_if<std::string>(&a.value)) return text(id, name, *s);
  if (const auto* i = std::get_if<std::vector<std::int64_t>>(&a.value)) {
    const std::vector<long long> v(i->begin(), i->end());
    // NC_INT where it holds the values, so that a classic-model reader sees them too.
    bool fits = true;
    // One value beyond the 32-bit range moves the whole list to NC_INT64: 1 and 3000000000 are
    // both stored as 64-bit integers.
    for (const long long x : v) fits = fits && x >= NC_MIN_INT && x <= NC_MAX_INT;
    return nc_put_att_longlong(
        id, NC_GLOBAL, name.c_str(), fits ? NC_INT : NC_INT64, v.size(), v.data());
  }
  const auto& d = std::get<std::vector<double>>(a.value);
  return nc_put_att_double(id, NC_GLOBAL, name.c_str(), NC_DOUBLE, d.size(), d.data());
}

}  // namespace

int put_mission_metadata(int id, const MissionMetadata& m) {
  const int prn = m.prn;
  const int epochs = m.epochs, dropped = m.dropped_epochs;
  int s = text(id, "event_time", m.time);
  if (s == NC_NOERR)
    s = text(id,
             "event_time_comment",
             "start of the occultation: the input file's attributes year, month, day, hour, "
             "minute, second");
  if (s == NC_NOERR) s = nc_put_att_int(id, NC_GLOBAL, "prn", NC_INT, 1, &prn);
  if (s == NC_NOERR) s = text(id, "leo", m.leo);
  if (s == NC_NOERR && !m.gnss.empty()) s = text(id, "gnss", m.gnss);
  if (s == NC_NOERR)
    s = text(id, "input_file", std::filesystem::path(m.input_file).filename().string());
  if (s == NC_NOERR) s = nc_put_att_int(id, NC_GLOBAL, "input_epochs", NC_INT, 1, &epochs);
  if (s == NC_NOERR) s = nc_put_att_int(id, NC_GLOBAL, "input_dropped_epochs", NC_INT, 1, &dropped);
  if (s == NC_NOERR && dropped > 0) s = text(id, "input_dropped_comment", m.dropped_note);
  if (s == NC_NOERR && !m.attributes_note.empty())
    s = text(id, "input_attributes_comment", m.attributes_note);
  for (const SourceAttribute& a : m.attributes) {
    if (s != NC_NOERR) break;
    s = put_source(id, a);
  }
  return s;
}

}  // namespace roedp
