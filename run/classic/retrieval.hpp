#pragma once

// The whole retrieval of one event as library calls: preliminary inversion of the full set,
// truncation, inversion of the truncated set, ten topside iterations.

#include <span>
#include <vector>

#include "common/io.hpp"
#include "common/method.hpp"
#include "common/profile.hpp"
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"
#include "inversion/ti2abel_iter_v3.hpp"
#include "obs/Mod_Ti.hpp"
#include "topside/calScaleHeight.hpp"

namespace roedp {

namespace maps {
class VtecMaps;
}

/// The settings of a retrieval that a caller may choose; everything else is fixed
/// (common/method.hpp). The result records them, so the product says what was used.
struct RetrievalSettings {
  InversionSettings inversion;
  LineFitSettings fit;
  int iterations = method::topside_iterations;
  /// The VTEC maps of the map-aided retrieval (run control runs it for either method when
  /// set); retrieve() itself ignores them.
  const maps::VtecMaps* vtec_maps = nullptr;
};

struct RetrievalResult {
  RetrievalSettings settings;  // as the retrieval used them
  bool complete = false;       // false: the delay correction failed in iteration `iterations`
  int iterations = 0;          // topside iterations run
  ExtProfile ext;              // of the last iteration
  ExtProfile ext_previous;     // of the iteration before the last (convergence check)
  InversionResult inversion;   // the last inversion call: profile, report, tangent points
  ScaleHeights scale_heights;  // of the last iteration
  LineFit fit;                 // the last iteration's fit of them
  int n_truncated = 0;         // observations of the truncated set
  TiData truncated;            // that set
  /// The truncated set the iterations invert, in reader order: its uncorrected delays (m)
  /// and the tangent altitude of each ray (impact parameter - RE, km).
  std::vector<double> delay_m, tangent_alt_km;
  /// Iterations whose extrapolation fell back to a constant scale height (the fitted
  /// gradient was not positive) and printed its warning.
  std::vector<int> fallback_iterations;
};

/// The delays of the set's observations, in order (m).
std::vector<double> delays_of(const TiData& s);

/// Runs the topside iterations on sti with the given settings; cache is the inversion's
/// state across its calls. Each iteration inverts the truncated set with the delays that the
/// previous one corrected (the uncorrected delays first), each correction starts from the
/// uncorrected delays. Stops the run (StopRun) where a stage does. A failed delay correction
/// returns with complete = false after its failure line.
RetrievalResult retrieve(const TiData& sti,
                         const RetrievalSettings& settings,
                         Io& io,
                         InversionCache& cache);

}  // namespace roedp
