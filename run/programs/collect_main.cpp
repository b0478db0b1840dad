#include <iostream>
#include <string>
#include <vector>

#include "run/outputs/collect.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  return roedp::collect_main(args, std::cout, std::cerr);
}
