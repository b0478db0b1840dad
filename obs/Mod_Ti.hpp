#pragma once

// The observation set of one occultation event (module ti).

#include <array>
#include <cstdint>
#include <vector>

#include "common/Mod_Par.hpp"

namespace roedp {

using Lab4 = std::array<char, 4>;

/// One epoch: its labels, the end points of the ray and its delay.
struct Observation {
  std::int32_t lab1 = 0;  // first label (e.g. two-digit year)
  std::int32_t lab2 = 0;  // second label (e.g. day of year)
  double lab3 = 0;        // third label (e.g. hour of day)
  Lab4 lab4{};            // fourth label (e.g. LEO name), 4 characters
  std::int32_t lab5 = 0;  // fifth label (e.g. GPS PRN)
  double ele = 0;         // deg, elevation of the GPS satellite seen from the LEO
  double rleo = 0;        // km, LEO geocentric radius
  double lonleo = 0;      // deg, LEO longitude
  double latleo = 0;      // deg, LEO latitude
  double rgps = 0;        // km, GPS satellite geocentric radius
  double longps = 0;      // deg
  double latgps = 0;      // deg
  double delay = 0;       // m, L1-L2 ionospheric delay
  /// km, the reader's impact parameter rleo cos(ele), the key the set is ordered by. The
  /// inversion's tangent radius, from the positions, is a different number.
  double p = 0;
};

/// The observation set: the usable epochs, ordered by p, highest ray first; at most maxobs.
struct TiData {
  std::vector<Observation> obs;
  int count() const { return static_cast<int>(obs.size()); }
};

}  // namespace roedp
