#pragma once

// The observation set record of one occultation event (module ti).

#include <array>
#include <cstdint>

#include "common/Mod_Par.hpp"

namespace roedp {

using Lab4 = std::array<char, 4>;

/// A count and fourteen parallel lists of maxobs entries; entry i (index i - 1) is epoch i.
/// Only entries 1..count are meaningful; the ones behind keep what they held. A plain value:
/// copying copies everything. Allocate with std::make_unique (it is about 340 kB).
struct TiData {
  std::int32_t count = 0;
  std::array<std::int32_t, maxobs> lab1{};
  std::array<std::int32_t, maxobs> lab2{};
  std::array<double, maxobs> lab3{};
  std::array<Lab4, maxobs> lab4{};
  std::array<std::int32_t, maxobs> lab5{};
  std::array<double, maxobs> ele{};     // deg, elevation of the GPS seen from the LEO
  std::array<double, maxobs> rleo{};    // km
  std::array<double, maxobs> lonleo{};  // deg
  std::array<double, maxobs> latleo{};  // deg
  std::array<double, maxobs> rgps{};    // km
  std::array<double, maxobs> longps{};  // deg
  std::array<double, maxobs> latgps{};  // deg
  std::array<double, maxobs> delay{};   // m, L1-L2 ionospheric delay
  std::array<double, maxobs> p{};       // km, impact parameter rleo * cos(ele)
};

/// Copies entry `from` (0-based) of `in` to entry `to` of `out`, all fourteen lists.
inline void copy_entry(const TiData& in, int from, TiData& out, int to) {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  out.lab1[t] = in.lab1[f];
  out.lab2[t] = in.lab2[f];
  out.lab3[t] = in.lab3[f];
  out.lab4[t] = in.lab4[f];
  out.lab5[t] = in.lab5[f];
  out.ele[t] = in.ele[f];
  out.rleo[t] = in.rleo[f];
  out.lonleo[t] = in.lonleo[f];
  out.latleo[t] = in.latleo[f];
  out.rgps[t] = in.rgps[f];
  out.longps[t] = in.longps[f];
  out.latgps[t] = in.latgps[f];
  out.delay[t] = in.delay[f];
  out.p[t] = in.p[f];
}

}  // namespace roedp
