/*
 * Converts an event's tangent point and time labels into WGS84 coordinates, Unix seconds and local
 * solar time. event_place picks a level with reference_level and passes its tangent point through
 * wgs84_of_geocentric, the same conversion that height_above_wgs84_km uses. The time functions
 * depend on their arguments alone, and input out of range or not finite gives an empty optional.
 */
#include "run/outputs/event_position.hpp"

#include <GeographicLib/Geocentric.hpp>
#include <chrono>
#include <cmath>

#include "common/Mod_Const.hpp"

namespace roedp {

GeodeticPoint wgs84_of_geocentric(double geocentric_lat_deg, double lon_deg, double radius_km) {
  // On a sphere (flattening 0) of the point's radius, geodetic and geocentric coordinates
  // coincide.
  const GeographicLib::Geocentric sphere(radius_km * 1e3, 0.0);
  double x = 0, y = 0, z = 0;
  sphere.Forward(geocentric_lat_deg, lon_deg, 0.0, x, y, z);
  GeodeticPoint p;
  double h = 0;
  GeographicLib::Geocentric::WGS84().Reverse(x, y, z, p.lat_deg, p.lon_deg, h);
  p.height_km = h / 1e3;
  return p;
}

// The search starts from level 0, which stays the answer when hmf2 is absent or fewer than two
// levels are retrieved. The strict comparison keeps the lower index on a tie: with levels at 300
// and 310 km and hmf2 at 305, k stays 0.
std::size_t reference_level(const ExtProfile& e, const std::optional<double>& hmf2) {
  std::size_t k = 0;
  const int nret = retrieved_count(e);
  for (int i = 1; hmf2 && i < nret; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (std::fabs(e.ext_alt[u] - *hmf2) < std::fabs(e.ext_alt[k] - *hmf2)) k = u;
  }
  return k;
}

std::optional<EventPlace> event_place(const EventResult& r) {
  const ExtProfile& e = r.levels;
  if (!r.complete || e.next < 1 || e.ext_alt.empty()) return std::nullopt;
  const std::size_t k = reference_level(e, r.flags.hmf2);
  // A reference level without its own tangent point gives no place; no neighbouring level is tried
  // instead.
  if (k >= r.lat.size() || k >= r.lon.size() || !r.lat[k] || !r.lon[k]) return std::nullopt;
  EventPlace p;
  p.geocentric_lat_deg = *r.lat[k];
  p.lon_deg = *r.lon[k];
  const GeodeticPoint g = wgs84_of_geocentric(p.geocentric_lat_deg, p.lon_deg, RE + e.ext_alt[k]);
  if (!std::isfinite(g.lat_deg)) return std::nullopt;
  p.lat_deg = g.lat_deg;
  return p;
}

double height_above_wgs84_km(double geocentric_lat_deg, double lon_deg, double radius_km) {
  return wgs84_of_geocentric(geocentric_lat_deg, lon_deg, radius_km).height_km;
}

std::optional<double> local_time_hours(double t_unix_s, double lon_deg) {
  if (!std::isfinite(t_unix_s) || !std::isfinite(lon_deg)) return std::nullopt;
  const double utc_hours = std::fmod(t_unix_s / 3600.0, 24.0);
  double t = std::fmod(utc_hours + lon_deg / 15.0, 24.0);
  // fmod keeps the sign of its first argument: 2 h UTC at longitude -75 gives 2 - 5 = -3, which
  // becomes 21.
  if (t < 0) t += 24.0;
  // Adding 24 to a tiny negative value can round to exactly 24.0, which lies outside the promised
  // range.
  if (t >= 24.0) t -= 24.0;
  return t;
}

std::optional<double> labels_time_unix_s(std::int32_t year2, std::int32_t doy, double hour) {
  using namespace std::chrono;
  if (year2 < 0 || year2 > 99 || !std::isfinite(hour) || hour < 0 || hour >= 24) return {};
  const year y{2000 + year2};
  if (doy < 1 || doy > (y.is_leap() ? 366 : 365)) return {};
  // Day 1 is 1 January itself, hence doy - 1: day 60 of 2024 is 1 January plus 59 days, 29
  // February.
  const sys_days day = sys_days{y / January / 1} + days{doy - 1};
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + hour * 3600.0;
}

std::optional<double> civil_time_unix_s(
    int year, int month, int day, int hour, int minute, double second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // The plain int ranges are tested beside date.ok() because the chrono types hold a month or day
  // in a small unsigned field, where a wild value need not survive. date.ok() adds the length of
  // the month and so rejects 30 February.
  if (month < 1 || month > 12 || day < 1 || day > 31 || !date.ok() || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || !std::isfinite(second) || second < 0 || second >= 60)
    return {};
  const double days = static_cast<double>(sys_days{date}.time_since_epoch().count());
  return days * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

}  // namespace roedp
