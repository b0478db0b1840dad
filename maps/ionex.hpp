#pragma once

// Global maps of vertical total electron content (VTEC) in the IONEX 1.0 text format: a
// strict reader of the 2-D TEC maps of one or several files, and the look-up of the VTEC at a
// time and place (bilinear in space, linear in time between maps rotated with the Sun).

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace roedp::maps {

/// A file that is not a valid IONEX 1.0 file of 2-D maps, or maps that cannot be merged. The
/// message names the file, the line where there is one, and the fault.
class MapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The grid of the maps, in degrees. Latitude row r is lat1 + r dlat, longitude column c is
/// lon1 + c dlon.
struct Grid {
  double lat1 = 0, lat2 = 0, dlat = 0;
  double lon1 = 0, lon2 = 0, dlon = 0;
  int nlat = 0, nlon = 0;
  bool global = false;   // lon2 - lon1 = 360: the longitudes wrap
  double height_km = 0;  // the shell height of the file, recorded only
  bool operator==(const Grid&) const = default;
};

/// One TEC map: its epoch (s since 1970-01-01 UTC) and values in TECU, row-major by
/// latitude row, NaN where the file gives 9999.
struct TecMap {
  double epoch_s = 0;
  std::vector<double> tecu;
  std::string file;  // the file it came from
};

/// Why a look-up has no value.
enum class LookupStatus { ok, not_covered, missing };

struct Lookup {
  double tecu = 0;
  LookupStatus status = LookupStatus::ok;
  std::size_t map = 0;  // index of the map at or before the time (when covered)
};

/// The maps of one or several files, merged by epoch (strictly increasing), on one grid.
class VtecMaps {
 public:
  /// What one file's parse gives.
  struct Parts {
    Grid grid;
    std::vector<TecMap> maps;
    std::vector<std::string> notes;
    double interval_s = 0;
  };

  /// Reads and merges the files in the order given. A map whose epoch another file already
  /// gave is dropped (the first is kept) and noted in notes(), as is an INTERVAL that does not
  /// match the epochs. Throws MapError on the first fault.
  static VtecMaps read(std::span<const std::string> files);

  /// Parses one file's text; `name` is the file name for the messages.
  static VtecMaps parse(const std::string& text, const std::string& name);

  /// The VTEC (TECU) at time t (s since 1970-01-01 UTC), geocentric latitude and longitude
  /// (deg). Not covered outside [first epoch, last epoch] or, on a regional grid, outside its
  /// longitudes; missing when a grid value needed is missing.
  Lookup vtec(double t_s, double lat_deg, double lon_deg) const;

  const Grid& grid() const { return grid_; }
  const std::vector<TecMap>& maps() const { return maps_; }
  const std::vector<std::string>& notes() const { return notes_; }
  const std::vector<std::string>& files() const { return files_; }
  /// s: the INTERVAL of the first file (0 when it gives 0).
  double interval_s() const { return interval_s_; }

 private:
  static VtecMaps from_parts(Parts p, const std::string& name);
  double at_node(const TecMap& m, int row, int col) const {
    return m.tecu[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid_.nlon) +
                  static_cast<std::size_t>(col)];
  }
  Lookup bilinear(const TecMap& m, double lat_deg, double lon_deg) const;

  Grid grid_;
  std::vector<TecMap> maps_;
  std::vector<std::string> notes_;
  std::vector<std::string> files_;
  double interval_s_ = 0;
};

}  // namespace roedp::maps
