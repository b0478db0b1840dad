/*
 * Runs run_main with an Io built on the standard streams and the current directory; its result is
 * the exit status.
 */
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "run/commands/run_main.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  roedp::Io io(std::cout, std::cerr, std::filesystem::path("."));
  return roedp::run_main(args, io);
}
