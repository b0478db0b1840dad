#pragma once

// The whole retrieval of one event as library calls: preliminary inversion of the full set,
// truncation, inversion of the truncated set, ten topside iterations.

#include <vector>

#include "common/io.hpp"
#include "common/method.hpp"
#include "fit/x_y_sigmay_2_linear_fit_v2.hpp"
#include "inversion/ti2abel_iter_v3.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// A profile as the inversion returns it: highest layer first, nprof layers.
struct Profile {
  std::vector<double> alt = std::vector<double>(maxobs);
  std::vector<double> ne = std::vector<double>(maxobs);
  std::vector<double> ne_sigma = std::vector<double>(maxobs);
  int nprof = 0;
};

/// The extrapolated profile, lowest level first; levels ntop..next are modelled.
struct ExtProfile {
  std::vector<double> ext_alt, ext_ne, ext_sigma;
  int next = 0;
  int ntop = 0;
};

/// The settings of a retrieval that a caller may choose; everything else is fixed
/// (common/method.hpp). The result records them, so the product says what was used.
struct RetrievalSettings {
  InversionSettings inversion;
  LineFitSettings fit;
  int iterations = method::topside_iterations;
};

struct RetrievalResult {
  RetrievalSettings settings;  // as the retrieval used them
  bool complete = false;       // false: the delay correction failed in iteration `iterations`
  int iterations = 0;          // topside iterations run
  int correction_status = 0;   // of the last correction
  ExtProfile ext;              // of the last iteration
  ExtProfile ext_previous;     // of the iteration before the last (convergence check)
  Profile profile;             // the last iteration's inversion
  InversionReport report;      // of the last inversion call
  LineFit fit;                 // the last iteration's fit
  int nhs = 0;                 // the last iteration's scale heights: entries 1..nhs of
  std::vector<double> hs_alt, hs, hs_sigma;  // altitude (km), scale height and sigma (km)
  int n_truncated = 0;
};

/// Runs the topside iterations on sti with the given settings (state.settings is set to
/// settings.inversion). Stops the run (StopRun) where a stage does. A failed delay correction
/// returns with complete = false after its failure line.
RetrievalResult retrieve(const TiData& sti,
                         const RetrievalSettings& settings,
                         Io& io,
                         InversionState& state);

/// One inversion call with the arrays of set s and the given delays.
void invert(
    const TiData& s, std::span<const double> delay, Profile& prof, Io& io, InversionState& state);

}  // namespace roedp
