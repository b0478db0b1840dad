#pragma once

#include <span>
#include <string>

#include "common/io.hpp"
#include "run/retrieval.hpp"

namespace roedp {

/// The command `roedp TI`: args[0] is the invocation name. Runs the whole retrieval in
/// io.dir and returns the exit status: 0 for a complete run, 2 for a wrong argument count,
/// 1 for every failure (after its message and everything written so far is in the files).
int run_main(std::span<const std::string> args, Io& io);

/// Writes the extrapolated profile, lowest level first, to neprof_iter9.test in io.dir
/// (F12.6, 1X, E16.8, 1X, E12.4 per level), replacing an earlier file only when complete.
void write_profile(const ExtProfile& e, Io& io);

/// Flushes io and turns a stop into its stderr line; returns the exit status.
int finish_run(Io& io, int status);

}  // namespace roedp
