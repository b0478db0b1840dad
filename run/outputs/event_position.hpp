#pragma once

// Where and when an event is, in the terms of the product: the time of its labels and the
// height of a tangent point above the WGS84 ellipsoid.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "run/verdict/event_result.hpp"

namespace roedp {

/// A point in WGS84 geodetic coordinates: latitude and longitude (deg), height (km).
struct GeodeticPoint {
  double lat_deg = 0, lon_deg = 0, height_km = 0;
};

/// The point at geocentric latitude and longitude (deg) and geocentric radius (km) in WGS84
/// geodetic coordinates: the sphere's point turned into Earth-centred Cartesian coordinates
/// and back into geodetic ones, both by GeographicLib.
GeodeticPoint wgs84_of_geocentric(double geocentric_lat_deg, double lon_deg, double radius_km);

/// Index (0-based) of the level that places the event: the retrieved level nearest hmF2 (the
/// peak level itself, or next to a peak between levels), else the lowest.
std::size_t reference_level(const ExtProfile& e, const std::optional<double>& hmf2);

/// The event's place: the tangent point of its reference level, geocentric (as the levels
/// give it) and WGS84 geodetic. Absent without levels or without that level's tangent point.
struct EventPlace {
  double geocentric_lat_deg = 0, lon_deg = 0;
  double lat_deg = 0;  // geodetic (the longitude is the same)
};
std::optional<EventPlace> event_place(const EventResult& r);

/// Height (km) above the WGS84 ellipsoid of the point at geocentric latitude and longitude
/// (deg) and geocentric radius (km): the sphere's point turned into Earth-centred Cartesian
/// coordinates and back into geodetic ones, both by GeographicLib.
double height_above_wgs84_km(double geocentric_lat_deg, double lon_deg, double radius_km);

/// Seconds since 1970-01-01T00:00:00Z of the labels of a ti file: two-digit year (+ 2000),
/// day of year (1 .. 365 or 366), hour of day (0 <= hour < 24). Absent when a label is out
/// of range or not finite.
std::optional<double> labels_time_unix_s(std::int32_t year2, std::int32_t doy, double hour);

/// Seconds since 1970-01-01T00:00:00Z of a civil date and time of day (UTC). Absent when a
/// field is out of range (a second of 60 or more included) or not finite.
std::optional<double> civil_time_unix_s(
    int year, int month, int day, int hour, int minute, double second);

/// Local mean solar time (hours, 0 <= t < 24) at longitude lon_deg of the instant t_unix_s
/// (s since 1970-01-01T00:00:00Z): the UTC hour of day plus lon / 15. Absent when either is
/// not finite.
std::optional<double> local_time_hours(double t_unix_s, double lon_deg);

}  // namespace roedp
