#pragma once

// An event's part of the day file: what the day file takes from the event's product, read
// once and kept beside it (events/NAME/.day_part), so that a day file is assembled from
// parts without opening the products again.

#include <netcdf.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roedp {

/// The most levels a product may have to go into the day file (its `level` dimension): a
/// profile of either method has at most about 540 (1 km model levels from 440 to 800 km,
/// retrieved levels at least 3 km apart below).
inline constexpr std::size_t day_max_levels = 768;

/// The file name of a part in its event's directory.
inline constexpr std::string_view day_part_name = ".day_part";

/// A variable of the products that the day file always has, whatever its events.
struct DayVar {
  const char* name;
  nc_type type;
  bool per_level;
  bool required;  // a product without it cannot go into the day file
};
std::span<const DayVar> day_product_vars();

/// A global attribute of the products that is a value of the event: a variable along
/// `event` in the day file, under the name `var`.
struct DayEventAtt {
  const char* att;
  const char* var;
  nc_type type;  // NC_STRING, NC_INT or NC_DOUBLE
  const char* long_name;
};
std::span<const DayEventAtt> day_event_atts();

/// A value: text, or numbers of a numeric NetCDF type.
struct DayValue {
  nc_type type = NC_NAT;  // NC_STRING for text
  std::string text;
  std::vector<double> numbers;
  bool operator==(const DayValue&) const = default;
};

/// A named value: a scalar variable or global attribute of the product, or an attribute of
/// a variable (`var` then names the variable).
struct DayEntry {
  std::string var, name;
  DayValue value;
};

/// A variable along the levels of the product, fill values as NaN.
struct DayLevels {
  std::string name;
  nc_type type = NC_DOUBLE;
  std::vector<double> values;
};

/// Which file a part was made from: a part is current while its product is unchanged.
struct FileIdentity {
  std::uint64_t size = 0, inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

struct DayPart {
  FileIdentity product;
  std::string unusable;               // why the product cannot go into the day file ("" if it can)
  std::vector<DayEntry> values;       // scalar variables, then per-event global attributes
  std::vector<DayLevels> levels;      // per-level variables, `altitude` first
  std::vector<DayEntry> var_atts;     // attributes of the variables above
  std::vector<DayEntry> settings;     // the method's settings: global attributes
  std::vector<std::string> left_out;  // what of the product is not in the part, and why

  const DayEntry* value(std::string_view name) const;
  const DayLevels* level_var(std::string_view name) const;
  /// The event's time (s since 1970), NaN when unknown.
  double time() const;
};

/// The part of a product: its per-event values and levels, with bounds on what a product
/// can bring (levels, variables, attributes and their lengths). A product that cannot be
/// read, lacks a variable the day file needs or has one of another shape gives a part with
/// the reason in `unusable`.
DayPart read_day_part(const std::filesystem::path& product);

/// The part of a product still open in the library (its writer's handle, ncid), as
/// read_day_part gives it once the product is on disk; `product` is left for the caller,
/// who knows the file.
DayPart day_part_of_open_product(int ncid);

/// A part as bytes and back; from_bytes gives nothing for bytes that are not a whole part.
std::string day_part_bytes(const DayPart& part);
std::optional<DayPart> day_part_from_bytes(std::string_view bytes);

/// The part of events/NAME/profile.nc written into events/NAME/.day_part (replaced
/// atomically); false when it cannot be written.
bool make_day_part(const std::filesystem::path& event_dir);
/// part written as the part of event_dir's product; false when it cannot be written.
bool write_day_part(const std::filesystem::path& event_dir, const DayPart& part);

/// Whether the part kept in event_dir says it is that of the product there now (its head
/// only; a part damaged further on is found when it is read).
bool day_part_is_current(const std::filesystem::path& event_dir);
/// The part kept in event_dir when it is that of the product there now.
std::optional<DayPart> current_day_part(const std::filesystem::path& event_dir);

}  // namespace roedp
