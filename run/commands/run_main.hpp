#pragma once

#include <span>
#include <string>

#include "common/io.hpp"

namespace roedp {

/// The command `roedp TI`: args[0] is the invocation name. Runs the whole retrieval in
/// io.dir and returns the exit status: 0 for a complete run, 2 for a wrong argument count,
/// 1 for every failure (after its message and everything written so far is in the files).
int run_main(std::span<const std::string> args, Io& io);

}  // namespace roedp
