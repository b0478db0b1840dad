#pragma once

// The map-aided retrieval of one event, for both methods: the spherical run and the run with
// the factors of the VTEC maps, the checks that choose between them, and the profile moved
// from the reference column to the vertical above its location L (the tangent point of the
// ray nearest hmF2).

#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "maps/ionex.hpp"
#include "maps/map_factors.hpp"
#include "maps/map_report.hpp"
#include "obs/Mod_Ti.hpp"
#include "run/classic/retrieval.hpp"
#include "run/joint/joint_event.hpp"

namespace roedp {

using maps::MapAidedReport;
using maps::ProfileLocation;

/// km: levels at or below this altitude are not candidates for the F2 peak that places L.
inline constexpr double location_peak_min_alt_km = 150.0;
/// The classic map-aided NmF2 must lie within these multiples of the spherical NmF2.
inline constexpr double plausible_nmf2_ratio_min = 0.5;
inline constexpr double plausible_nmf2_ratio_max = 2.0;

/// The classic map-aided NmF2 is plausible: positive and within plausible_nmf2_ratio_min-max
/// times the spherical NmF2.
bool plausible_nmf2(const std::optional<double>& map_aided, const std::optional<double>& spherical);

/// hmF2 (km) of a profile's first n levels (lowest first): the largest level above
/// location_peak_min_alt_km and the vertex of the parabola through it and its neighbours
/// (the level itself at an end or where the three do not bend down). Absent when no level
/// lies above that altitude.
std::optional<double> peak_altitude(const std::vector<double>& alt,
                                    const std::vector<double>& ne,
                                    int n);

struct JointMapAided {
  JointEventResult delivered;  // the map-aided result when applied, else the spherical
  JointEventResult spherical;
  /// The map-aided result above L whenever it was formed, also when the checks rejected it.
  std::optional<JointEventResult> map_aided;
  MapAidedReport report;
};

/// The joint method with the maps: the spherical run, then the map-aided run; the map-aided
/// profile is delivered unless the factors cannot be formed, the run stops, or its residual
/// is not below the spherical one. Both runs' lines go to the joint log. A stop of the
/// spherical run stops the event, as without a map.
JointMapAided retrieve_joint_map_aided(const TiData& sti, const maps::VtecMaps& maps, Io& io);

struct ClassicMapAided {
  RetrievalResult delivered;
  RetrievalResult spherical;
  /// The map-aided result above L whenever it was formed, also when the checks rejected it.
  std::optional<RetrievalResult> map_aided;
  MapAidedReport report;
};

/// The classic retrieval with the maps: the spherical retrieval, then the map-aided one
/// (every inversion call with the factors of its own rays, the topside chain unchanged); the
/// map-aided profile is delivered unless the factors cannot be formed, it stops or does not
/// complete, or its NmF2 is not positive or outside 0.5-2 times the spherical NmF2. The logs
/// hold the last inversion calls. A spherical retrieval that stops or does not complete ends
/// the event as without a map.
ClassicMapAided retrieve_classic_map_aided(const TiData& sti,
                                           const RetrievalSettings& settings,
                                           const maps::VtecMaps& maps,
                                           Io& io);

}  // namespace roedp
