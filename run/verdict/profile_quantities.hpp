#pragma once

// Quantities of a retrieved profile that users look for besides the F2 peak: the E-region
// peak, the vertical electron content, and the levels a sporadic-E layer spoils.

#include <optional>
#include <vector>

#include "common/profile.hpp"

namespace roedp {

/// The E region searched for its peak (km).
inline constexpr double e_region_min_km = 90.0;
inline constexpr double e_region_max_km = 150.0;

/// Electrons per m^2 in one TEC unit.
inline constexpr double el_m2_per_tecu = 1e16;

struct EPeak {
  double nme = 0;  // m-3
  double hme = 0;  // km
};

/// The E-region peak of the retrieved levels (1 .. ntop-1) of e: the largest positive density
/// of the levels from e_region_min_km to e_region_max_km that is larger than both neighbouring
/// levels (which may lie outside the region). None when no level is such a maximum: a density
/// that only grows through the region is the F layer's bottomside, not an E layer. With
/// at_vertex, the peak is the vertex of the parabola through the level and its neighbours (as
/// the joint method places the F2 peak), else the level itself.
std::optional<EPeak> e_peak(const ExtProfile& e, bool at_vertex);

/// Vertical electron content of every level of e (retrieved and modelled), lowest to highest,
/// by the trapezoidal rule in altitude, in TEC units; densities as they are (not clipped).
/// Absent with fewer than two levels or a value that is not finite.
std::optional<double> vertical_tec(const ExtProfile& e);
/// The part of it from the highest retrieved level up: the topside model's.
std::optional<double> vertical_tec_model(const ExtProfile& e);

/// Per level of e: 1 where a sporadic-E layer at es_altitude_km spoils the retrieved density
/// (retrieved levels within half_width_km of it), 0 elsewhere; all 0 without a layer.
std::vector<signed char> sporadic_e_levels(const ExtProfile& e,
                                           const std::optional<double>& es_altitude_km,
                                           double half_width_km);

}  // namespace roedp
