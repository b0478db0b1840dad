#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "run/outputs/collect.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  const int status = roedp::collect_main(args, std::cout, std::cerr);
  // Every file is closed or aborted by now: the exit skips the libraries' own clean-up, which
  // can fault after a failed write (HDF5 on a full disk).
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
