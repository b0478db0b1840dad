/*
 * Passes the command line and standard streams to convert_main and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "run/commands/convert.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  return roedp::convert_main(args, std::cout, std::cerr);
}
