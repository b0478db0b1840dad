#pragma once

#include <span>

namespace roedp {

/// Scale heights (km) between consecutive profile levels (highest first), for each level
/// strictly inside 380 < alt < 440 km that has a predecessor; hs_alt is the level's altitude.
void calScaleHeight(std::span<const double> alt,
                    std::span<const double> ne,
                    std::span<const double> ne_sigma,
                    int nprof,
                    std::span<double> hs_alt,
                    std::span<double> hs,
                    std::span<double> hs_sigma,
                    int& nhs);

}  // namespace roedp
