#pragma once

// The per-event profile product (NetCDF, a CF-1.8 profile feature): the extrapolated profile
// along its altitude with the tangent points, the event's time, position, name and labels, the
// settings of the method that made it, and the reported values as scalar variables and
// global attributes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/netcdf.hpp"
#include "obs/Mod_Ti.hpp"
#include "obs/mission_file.hpp"
#include "run/outputs/day_part.hpp"
#include "run/outputs/reported.hpp"

namespace roedp {

/// Fill value of every real variable and real attribute that has no value (also NmF2/hmF2).
inline constexpr double product_fill = real_fill;

/// The labels of an observation (the product records those of the event's first).
struct EventLabels {
  std::int32_t lab1 = 0, lab2 = 0;
  double lab3 = 0;
  Lab4 lab4{};
  std::int32_t lab5 = 0;
};
EventLabels event_labels(const Observation& o);

/// What the product records about the event and the run besides the retrieval.
struct EventMetadata {
  std::string ti_file;                // as given on the command line
  std::optional<EventLabels> labels;  // absent when the file could not be read
  std::string version;                // of the tool
  std::string date_created;           // ISO 8601, UTC
  std::string history;                // one line: date, command
  /// Of a mission file: time, PRN, LEO, GNSS and the file's own attributes; absent for a ti
  /// file and when the file could not be read.
  std::optional<MissionMetadata> mission;
};

/// The current time as ISO 8601 UTC, for date_created and history.
std::string utc_now();

/// The event's reference time, s since 1970-01-01T00:00:00Z: a mission file's own (the start
/// of the occultation), else that of the labels of the first observation of a ti file
/// (two-digit year, day of year, hour of day).
std::optional<double> event_time(const EventMetadata& event);

/// The constellation of the transmitter as a letter (G: GPS): a mission file's, G for a ti file.
std::string event_gnss(const EventMetadata& event);

/// A stable name of the event: LEO, transmitter and time, e.g. L001_G07_2026-100T120000;
/// the input file's name when the labels or the time are unknown.
std::string profile_id(const EventMetadata& event);

/// Writes the product of one event to path (replacing a file there only once the new one is
/// complete): the levels of a complete run with their tangent points, the event's metadata and
/// every value of the table of reported values that goes into the product of r's method. A
/// failed run's product has no levels and its values at fill, but how it ended and the
/// method's settings. Stops the run (fail) when the file cannot be written. With day_part,
/// also sets the product's part of the day file, taken from the product before it is closed
/// (as read_day_part reads it back from path), once the product is written.
void write_product(const std::filesystem::path& path,
                   const EventMetadata& event,
                   const EventResult& r,
                   std::optional<DayPart>* day_part = nullptr);

}  // namespace roedp
