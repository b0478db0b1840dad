#pragma once

// Writing observations as ti records that read back to the same values.

#include <string>

#include "obs/mission_file.hpp"

namespace roedp {

/// The record as one ti line (with its '\n'): the 13 values set off by one blank, integers in
/// decimal, reals in their shortest form that reads back as the same double, lab4 without
/// its trailing blanks (quoted when it holds anything but letters, digits and "_.+-").
std::string ti_record_line(const Observation& r);

}  // namespace roedp
