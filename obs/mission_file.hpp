#pragma once

// The observations of one occultation event from a mission file: the NetCDF files of total
// electron content along the LEO-GPS link that the radio-occultation data centres distribute
// (dimension time; variables time, TEC, elevation, x/y/z_LEO, x/y/z_GPS; start attributes).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "obs/Mod_Ti.hpp"

namespace roedp {

/// The kind of an observation file, from its first bytes.
enum class InputKind {
  ti,       // anything else: read as a ti file (also a pipe, and a file that cannot be read)
  netcdf,   // NetCDF classic ("CDF" and 1, 2 or 5) or HDF5 (NetCDF-4) signature
  unknown,  // binary (a NUL byte in the first 512 bytes) without either signature
  empty,    // a regular file of 0 bytes
};
InputKind input_kind(const std::string& path);

/// One global attribute of the input file, kept in the product to identify its source.
struct SourceAttribute {
  std::string name;
  std::variant<std::string, std::vector<std::int64_t>, std::vector<double>> value;
};

/// What identifies an event besides its observations.
struct MissionMetadata {
  std::string input_file;  // as given
  // Start of the occultation (the file's attributes year .. second).
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  std::string time;          // the same in ISO 8601, e.g. 2020-02-01T00:01:19Z
  std::int32_t prn = 0;      // prn_id
  std::string leo;           // LEO name, at most 4 characters
  std::string gnss;          // constellation (conid); "" when the file has none
  int epochs = 0;            // epochs in the file
  int dropped_epochs = 0;    // epochs dropped for a fill, missing or non-finite value
  std::string dropped_note;  // where: "TEC at epochs 2, 5; x_GPS at epoch 7"
  std::vector<SourceAttribute> attributes;  // the global attributes of the file, in order
  std::string attributes_note;              // which were left out or cut; "" for none
};

struct MissionEvent {
  MissionMetadata meta;
  /// The usable epochs in setting order: file order, reversed when the elevation of the last
  /// usable epoch is above that of the first (a rising event).
  std::vector<Observation> records;
  std::vector<double> time;  // s, the file's time of each record, in the same order
};

/// Reads a mission file: per epoch ele = elevation; r, longitude atan2(y, x) and geocentric
/// latitude asin(z / r) (deg) of each satellite; delay = 0.105 m per TECU times TEC; labels
/// year mod 100, day of year, hour of the day at the epoch, LEO name, PRN. An epoch with a
/// fill, missing or non-finite value in a variable it uses is dropped and counted.
/// Stops the run (fail) naming the file and the variable or attribute (and epoch) when the
/// file cannot be read, or a needed variable or attribute is missing or unusable.
MissionEvent read_mission_file(const std::string& path);

/// Readies this process for many mission files: the libraries initialised once, and a small
/// process started now that forks the reading process of each file (instead of this one, which
/// grows with its events). Call once, early, while the process runs one thread.
void start_mission_readers();

}  // namespace roedp
