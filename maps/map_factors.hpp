#pragma once

// The factors of the map-aided retrieval: v(P) = V(P at the ray's time) / V_ref, with V the
// VTEC of the maps at the point's ground location and V_ref the VTEC at the tangent point of
// one reference ray of the event (the ray whose tangent altitude is nearest 300 km). The
// unknowns of a retrieval then stay the densities of the vertical column through the
// reference tangent point, and every other part of the method keeps its meaning.

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "inversion/ray_factors.hpp"
#include "maps/ionex.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp::maps {

/// Whether the map-aided profile was delivered, or why the spherical one was.
enum class Separability {
  applied,
  map_time_not_covered,  // a ray's time is outside the maps
  map_missing_values,    // a point needed has a missing grid value
  map_value_too_small,   // V_ref is below min_reference_tecu (or not finite)
  record_time_invalid,   // the labels of a record do not form a time
  rejected_residual,     // the map-aided fit of the delays is not better than the spherical
  failed,                // the map-aided run stopped, or its profile is implausible
};

/// The product's name of a value ("applied", "map_time_not_covered", ...,
/// "separability_rejected_residual", "separability_failed").
const char* separability_name(Separability s);

/// TECU: the smallest V_ref the factors are formed with.
inline constexpr double min_reference_tecu = 0.5;
/// km: the reference ray is the one whose tangent altitude is nearest this.
inline constexpr double reference_altitude_km = 300.0;

/// The factors cannot be formed: the retrieval gives the spherical profile instead.
class NotApplied : public std::runtime_error {
 public:
  NotApplied(Separability why, const std::string& what) : std::runtime_error(what), reason(why) {}
  Separability reason;
};

/// s: the resolution of the hour label of a ti file (6 decimals of an hour).
inline constexpr double label_resolution_s = 3600e-6;

/// s since 1970-01-01 UTC of a record's labels: year lab1 (2000 + lab1 when below 100), day
/// of year lab2, hour of that day lab3 (0 <= lab3 < 48: a record just after midnight may
/// carry 24 or more), taken as the whole second it lies within label_resolution_s / 2 of.
/// Absent when they do not form a time.
std::optional<double> record_time_s(const Observation& o);

/// A ray as a line: P(s) = tangent + s u, s < 0 towards the LEO.
struct RayLine {
  std::array<double, 3> tangent{}, u{};  // km, unit vector
  double q_km = 0;                       // tangent radius, as the inversion computes it
  double time_s = 0;
  struct LatLon {
    double lat_deg = 0, lon_deg = 0;
  };
  /// Geocentric latitude and longitude of P(s).
  LatLon at(double s_km) const;
};

/// The lines of a set's rays, with their times. Throws NotApplied (record_time_invalid).
std::vector<RayLine> ray_lines(std::span<const Observation> obs);

/// Where the factors are 1.
struct Reference {
  std::size_t ray = 0;  // in the set that fixed it
  double lat_deg = 0, lon_deg = 0, time_s = 0;
  double vtec_tecu = 0;  // V_ref
};

/// What the factors of a retrieval covered.
struct FactorStats {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double first_time_s = std::numeric_limits<double>::infinity();
  double last_time_s = -std::numeric_limits<double>::infinity();
  std::size_t lookups = 0;
};

/// The factors of the maps for every retrieval call of one event. The reference is fixed by
/// the first call (its set: the full set of the classic run, the truncated set of the joint
/// method) and kept for the later ones. Not thread-safe: one event, one thread.
class MapFactorSource final : public RayFactorSource {
 public:
  explicit MapFactorSource(const VtecMaps& maps) : maps_(maps) {}
  /// Throws NotApplied when a ray's time is invalid or outside the maps, or the reference
  /// VTEC cannot be formed; the factors it returns throw NotApplied at a missing point.
  std::unique_ptr<RayFactors> for_rays(std::span<const Observation> obs) const override;

  /// The VTEC (TECU) at P(s) of a ray at its time; throws NotApplied where there is none.
  double vtec(const RayLine& ray, double s_km) const;

  const std::optional<Reference>& reference() const { return reference_; }
  const FactorStats& stats() const { return stats_; }
  const VtecMaps& maps() const { return maps_; }

 private:
  friend class MapRayFactors;
  const VtecMaps& maps_;
  mutable std::optional<Reference> reference_;
  mutable FactorStats stats_;
};

}  // namespace roedp::maps
