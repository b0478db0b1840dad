/*
 * Checks the conversion of geocentric positions to WGS84 and of calendar dates to Unix time
 * against numbers that can be worked by hand. Positions go in as latitude and longitude in degrees
 * and distance from the Earth's centre in km. Times are UTC seconds, and a date or hour out of
 * range must give no value instead of rolling over into the next day or month.
 */
#include "run/outputs/event_position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace roedp {
namespace {

TEST(height_above_wgs84_km, OnTheAxesAndAtMidLatitude) {
  constexpr double a = 6378.137, b = 6356.752314245179;  // WGS84 semi-axes, km
  EXPECT_NEAR(height_above_wgs84_km(0, 0, a + 300), 300, 1e-9);
  EXPECT_NEAR(height_above_wgs84_km(0, 123.4, a), 0, 1e-9);
  EXPECT_NEAR(height_above_wgs84_km(90, 0, b + 300), 300, 1e-9);
  EXPECT_NEAR(height_above_wgs84_km(-90, 10, b), 0, 1e-9);
  // 300 km above the 6370 km sphere at -61 deg lies about 8 km higher above the ellipsoid,
  // whose radius there is 6361.76 km; the normal and the radius differ by a fraction of a km.
  const double h = height_above_wgs84_km(-61, 30, 6670);
  EXPECT_NEAR(h, 308.24, 0.1);
  EXPECT_NEAR(height_above_wgs84_km(61, -150, 6670), h, 1e-9) << "symmetric in latitude";
}

// The normal of a flattened ellipsoid is steeper than the line to the centre, so geodetic latitude
// exceeds geocentric in size between equator and pole, and equals it on the equator.
TEST(wgs84_of_geocentric, GeodeticLatitudeLiesPoleward) {
  constexpr double a = 6378.137;
  const GeodeticPoint equator = wgs84_of_geocentric(0, -75.5, a + 250);
  EXPECT_NEAR(equator.lat_deg, 0, 1e-12);
  EXPECT_NEAR(equator.lon_deg, -75.5, 1e-12);
  EXPECT_NEAR(equator.height_km, 250, 1e-9);
  // 34.29 deg geocentric, 300 km above the 6370 km sphere: 34.46 deg geodetic; the
  // longitude is the same and the southern hemisphere mirrors it.
  const GeodeticPoint p = wgs84_of_geocentric(34.29, 10, 6670);
  EXPECT_NEAR(p.lat_deg, 34.46, 0.01);
  EXPECT_NEAR(p.lon_deg, 10, 1e-12);
  EXPECT_NEAR(wgs84_of_geocentric(-34.29, 10, 6670).lat_deg, -p.lat_deg, 1e-12);
  EXPECT_DOUBLE_EQ(p.height_km, height_above_wgs84_km(34.29, 10, 6670));
}

// The result is wrapped into one day, from 0 up to but not including 24. At noon UTC, 180 deg
// gives 12 + 12 = 24, which becomes 0, and 359 deg gives 12 + 23.93 = 35.93, which becomes 11.93,
// the same as for -1 deg.
TEST(local_time_hours, UtcHourPlusLongitudeOverFifteen) {
  const double noon = 1775822400.0;  // 2026-04-10T12:00:00Z
  for (const auto& [lon, hours] : {std::pair{0.0, 12.0},
                                   {10.0, 12.0 + 2.0 / 3.0},
                                   {-90.0, 6.0},
                                   {180.0, 0.0},
                                   {-180.0, 0.0},
                                   {-170.0, 2.0 / 3.0},
                                   {359.0, 12.0 - 1.0 / 15.0}})
    EXPECT_NEAR(*local_time_hours(noon, lon), hours, 1e-9) << lon;
  EXPECT_NEAR(*local_time_hours(noon + 11.5 * 3600, 15), 0.5, 1e-9);  // the next day
  EXPECT_NEAR(*local_time_hours(noon - 10 * 3600, -90), 20.0, 1e-9);  // the day before
  EXPECT_FALSE(local_time_hours(std::numeric_limits<double>::quiet_NaN(), 0));
}

// The year is counted from 2000 and the day of the year from 1: in 2026 the first three months
// have 90 days, so day 100 is 10 April.
TEST(labels_time_unix_s, YearDayHour) {
  EXPECT_EQ(labels_time_unix_s(26, 100, 12.0), 1775822400.0);  // 2026-04-10T12:00:00Z
  EXPECT_EQ(labels_time_unix_s(24, 366, 23.5), 1735687800.0);  // leap year, last day
  EXPECT_EQ(labels_time_unix_s(0, 1, 0.0), 946684800.0);       // 2000-01-01T00:00:00Z
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Day 366 fails because 2025 is not a leap year, and hour 24 because it already belongs to the
  // next day. Years 100 and -1 are just outside the two-digit range.
  for (const auto& [y, d, h] : {std::tuple{25, 366, 0.0},
                                {26, 0, 1.0},
                                {26, 100, 24.0},
                                {26, 100, -0.5},
                                {26, 100, nan},
                                {100, 1, 0.0},
                                {-1, 1, 0.0}})
    EXPECT_FALSE(labels_time_unix_s(y, d, h)) << y << " " << d << " " << h;
}

// Fractions of a second are kept: 59.5 s on 29 February 2020 ends half a second before 1 March.
TEST(civil_time_unix_s, DateAndTimeOfDay) {
  EXPECT_EQ(civil_time_unix_s(2001, 9, 9, 1, 46, 40), 1e9);
  EXPECT_EQ(civil_time_unix_s(2020, 2, 29, 23, 59, 59.5), 1583020799.5);
  // Each row breaks one field and leaves the others valid. Second 60 is refused, so a leap second
  // has no value here.
  for (const auto& [y, mo, d, h, mi, s] : {std::tuple{2021, 2, 29, 0, 0, 0.0},
                                           {2020, 0, 1, 0, 0, 0.0},
                                           {2020, 1, 1, 24, 0, 0.0},
                                           {2020, 1, 1, 0, 60, 0.0},
                                           {2020, 1, 1, 0, 0, 60.0},
                                           {2020, 1, 1, 0, 0, -1.0}})
    EXPECT_FALSE(civil_time_unix_s(y, mo, d, h, mi, s)) << y << "-" << mo << "-" << d;
}

}  // namespace
}  // namespace roedp
