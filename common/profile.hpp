#pragma once

// The profiles that travel between the stages, as values sized to their levels.

#include <vector>

namespace roedp {

/// A profile as the inversion returns it: one entry per layer, highest layer first.
struct Profile {
  std::vector<double> alt;       // km: the layer's node radius minus RE
  std::vector<double> ne;        // electrons per m^3
  std::vector<double> ne_sigma;  // its standard deviation, per m^3
  int nprof() const { return static_cast<int>(alt.size()); }
};

/// The extrapolated profile, lowest level first; levels ntop..next (1-based) are modelled.
struct ExtProfile {
  std::vector<double> ext_alt, ext_ne, ext_sigma;  // km, per m^3, per m^3
  int next = 0;                                    // levels
  int ntop = 0;                                    // the first model level
};

}  // namespace roedp
