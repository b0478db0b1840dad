#pragma once

#include <string>

#include "common/io.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// Reads the ti file tiFln (the path exactly as given) into sti: keeps the records with
/// ele < -5 deg whose delay lies within sqrt(25000) m of the first kept delay, computes the
/// impact parameter p, and orders the set by p, highest ray first (stable).
/// status: 0 when read (also with nothing kept), 1 when the file cannot be opened; then one
/// free-form line "Error! Open <path> failed!" goes to io.out and sti is untouched.
/// Stops the run (diagnostic naming file, line and field) on a value that cannot be read as
/// its kind, and on more than maxobs usable records.
void readTiData(const std::string& tiFln, TiData& sti, int& status, Io& io);

}  // namespace roedp
