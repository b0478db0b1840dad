/*
 * Turns an event's records into straight ray lines and gives, for a point on a ray, the map VTEC
 * there divided by the VTEC at one reference tangent point. The time labels and ray geometry are
 * converted first. for_rays then tests each ray's time against the map epochs, fixes the reference
 * if none is set, and returns the object that computes the factors. Its look-ups go through
 * MapFactorSource::vtec, which turns an absent value into NotApplied. The reference and statistics
 * live in the source, which the returned objects hold by reference, so it must outlive them.
 */
#include "maps/map_factors.hpp"

#include <chrono>
#include <cmath>

#include "common/Mod_Const.hpp"
#include "inversion/ray_geometry.hpp"

namespace roedp::maps {

const char* separability_name(Separability s) {
  switch (s) {
    case Separability::applied:
      return "applied";
    case Separability::map_time_not_covered:
      return "map_time_not_covered";
    case Separability::map_missing_values:
      return "map_missing_values";
    case Separability::map_value_too_small:
      return "map_value_too_small";
    case Separability::record_time_invalid:
      return "record_time_invalid";
    case Separability::rejected_residual:
      return "separability_rejected_residual";
    case Separability::failed:
      return "separability_failed";
  }
  return "";
}

std::optional<double> record_time_s(const Observation& o) {
  using namespace std::chrono;
  // isfinite is needed because NaN would pass both range comparisons.
  if (o.lab1 < 0 || !std::isfinite(o.lab3) || o.lab3 < 0 || o.lab3 >= 48) return {};
  const int y = o.lab1 < 100 ? 2000 + o.lab1 : o.lab1;
  if (y > 9999) return {};
  const year yr{y};
  if (o.lab2 < 1 || o.lab2 > (yr.is_leap() ? 366 : 365)) return {};
  // lab2 counts from 1, so day 60 of 2007 is January 1 plus 59 days, March 1. Hours of 24 or more
  // need no carry: they add over 86400 s to this day.
  const sys_days day = sys_days{yr / January / 1} + days{o.lab2 - 1};
  // A ti file writes the hour with 6 decimals (3.6 ms): a label within that of a whole
  // second is taken as that second, the time the record was made at.
  double sod = o.lab3 * 3600.0;
  // One second is written as 0.000278 h, which gives 1.0008 s; that is within 1.8 ms of 1, so it
  // becomes 1.
  if (std::abs(sod - std::round(sod)) <= label_resolution_s / 2) sod = std::round(sod);
  return static_cast<double>(day.time_since_epoch().count()) * 86400.0 + sod;
}

RayLine::LatLon RayLine::at(double s_km) const {
  const double x = tangent[0] + s_km * u[0];
  const double y = tangent[1] + s_km * u[1];
  const double z = tangent[2] + s_km * u[2];
  const double r = std::sqrt(x * x + y * y + z * z);
  return {std::asin(z / r) / deg, std::atan2(y, x) / deg};
}

std::vector<RayLine> ray_lines(std::span<const Observation> obs) {
  const RayGeometry g = ray_geometry(obs);
  std::vector<RayLine> lines;
  lines.reserve(obs.size());
  for (std::size_t i = 0; i < static_cast<std::size_t>(g.count); ++i) {
    const std::optional<double> t = record_time_s(obs[i]);
    if (!t)
      throw NotApplied(Separability::record_time_invalid,
                       "record " + std::to_string(i + 1) + ": labels " +
                           std::to_string(obs[i].lab1) + " " + std::to_string(obs[i].lab2) + " " +
                           std::to_string(obs[i].lab3) + " do not form a time");
    RayLine l;
    const std::array<double, 3>& a = g.xleo[i];
    const std::array<double, 3>& b = g.xgps[i];
    double len = 0;
    // u points from the LEO to the GPS end, so s grows in that direction.
    for (std::size_t c = 0; c < 3; ++c) {
      l.u[c] = b[c] - a[c];
      len += l.u[c] * l.u[c];
    }
    len = std::sqrt(len);
    double au = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      l.u[c] /= len;
      au += a[c] * l.u[c];
    }
    // Removing the part of a along u leaves the point of the line nearest the Earth's centre. With
    // a = (-3, 4, 0) and u = (1, 0, 0), au is -3, the tangent point is (0, 4, 0) and the LEO lies
    // at s = -3.
    for (std::size_t c = 0; c < 3; ++c) l.tangent[c] = a[c] - au * l.u[c];
    l.q_km = g.tangent_radius_km[i];
    l.time_s = *t;
    lines.push_back(l);
  }
  return lines;
}

namespace {

std::string place(const RayLine& ray, double s_km) {
  const RayLine::LatLon p = ray.at(s_km);
  return "latitude " + std::to_string(p.lat_deg) + ", longitude " + std::to_string(p.lon_deg);
}

}  // namespace

double MapFactorSource::vtec(const RayLine& ray, double s_km) const {
  const RayLine::LatLon p = ray.at(s_km);
  const Lookup l = maps_.vtec(ray.time_s, p.lat_deg, p.lon_deg);
  if (l.status == LookupStatus::not_covered)
    throw NotApplied(Separability::map_time_not_covered,
                     "the maps do not cover " + place(ray, s_km) + " at the ray's time");
  if (l.status == LookupStatus::missing)
    throw NotApplied(Separability::map_missing_values,
                     "a map value is missing at " + place(ray, s_km));
  // Counts successful look-ups only, including the one that fixes the reference.
  ++stats_.lookups;
  return l.tecu;
}

class MapRayFactors final : public RayFactors {
 public:
  MapRayFactors(const MapFactorSource& source, std::vector<RayLine> lines)
      : source_(source), lines_(std::move(lines)) {}
  double at(std::size_t ray, double s_km) const override {
    // for_rays sets the reference before it returns factors for a non-empty set, so it exists for
    // any valid ray index.
    const double v = source_.vtec(lines_[ray], s_km) / source_.reference_->vtec_tecu;
    FactorStats& s = source_.stats_;
    // Two separate tests, because the first factor must replace both infinite starting values.
    if (v < s.min) s.min = v;
    if (v > s.max) s.max = v;
    return v;
  }

 private:
  const MapFactorSource& source_;
  std::vector<RayLine> lines_;
};

std::unique_ptr<RayFactors> MapFactorSource::for_rays(std::span<const Observation> obs) const {
  std::vector<RayLine> lines = ray_lines(obs);
  const std::vector<TecMap>& m = maps_.maps();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double t = lines[i].time_s;
    // Both end epochs count as covered. The empty test must come first, as front() and back() need
    // an element.
    if (m.empty() || t < m.front().epoch_s || t > m.back().epoch_s)
      throw NotApplied(Separability::map_time_not_covered,
                       "the time of record " + std::to_string(i + 1) + " is outside the maps");
    stats_.first_time_s = std::min(stats_.first_time_s, t);
    stats_.last_time_s = std::max(stats_.last_time_s, t);
  }
  if (!reference_ && !lines.empty()) {
    std::size_t best = 0;
    // The strict comparison keeps the earlier ray on a tie: altitudes of 280, 310 and 290 km
    // select the second.
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (std::abs(lines[i].q_km - RE - reference_altitude_km) <
          std::abs(lines[best].q_km - RE - reference_altitude_km))
        best = i;
    const RayLine& r = lines[best];
    const double v = vtec(r, 0);
    // Written as a negation so that a NaN is refused too.
    if (!(v >= min_reference_tecu))
      throw NotApplied(Separability::map_value_too_small,
                       "the VTEC at the reference tangent point is " + std::to_string(v) +
                           " TECU, below " + std::to_string(min_reference_tecu));
    const RayLine::LatLon p = r.at(0);
    // Stored only after the check, so a refused value leaves the reference unset for a later call.
    reference_ = Reference{best, p.lat_deg, p.lon_deg, r.time_s, v};
  }
  return std::make_unique<MapRayFactors>(*this, std::move(lines));
}

}  // namespace roedp::maps
