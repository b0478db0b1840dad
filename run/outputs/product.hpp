#pragma once

// The per-event profile product (NetCDF, a CF-1.8 profile feature): the extrapolated profile
// along its altitude with the tangent points, the event's time, position, name and labels, the
// settings of the method that made it, and the quality flags as scalar variables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "obs/Mod_Ti.hpp"
#include "obs/mission_file.hpp"
#include "run/classic/retrieval.hpp"
#include "run/joint/joint_event.hpp"
#include "run/verdict/quality_flags.hpp"

namespace roedp {

/// Fill value of every real variable and real attribute that has no value (also NmF2/hmF2).
inline constexpr double product_fill = -999.0;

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

/// Writes the product of a complete retrieval to path (replacing a file there only once the
/// new one is complete); the method_* attributes come from res.settings. Stops the run
/// (fail) when the file cannot be written.
void write_product(const std::filesystem::path& path,
                   const EventMetadata& event,
                   const RetrievalResult& res,
                   const QualityFlags& flags);

/// Writes the product of a failed run: no levels, NmF2/hmF2 at the fill value, no quality
/// flags, retrieval_complete = 0 and the message; the method_* attributes of the settings the
/// run was started with.
void write_failed_product(const std::filesystem::path& path,
                          const EventMetadata& event,
                          const RetrievalSettings& settings,
                          const std::string& message);

/// Writes the product of a complete joint retrieval: its levels, the joint method's method_*
/// attributes and quantities (topside scale height, bias, noise estimate, H evaluations) and
/// the flags that apply to it (none of the classic topside iterations and fit).
void write_joint_product(const std::filesystem::path& path,
                         const EventMetadata& event,
                         const JointEventResult& res,
                         const QualityFlags& flags);

/// Writes the product of a failed joint retrieval, as write_failed_product does.
void write_failed_joint_product(const std::filesystem::path& path,
                                const EventMetadata& event,
                                const std::string& message);

}  // namespace roedp
