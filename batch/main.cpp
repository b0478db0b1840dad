/*
 * Hands the command line and the standard streams to books_main and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "batch/books_main.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  return roedp::batch::books_main(args, std::cin, std::cout, std::cerr);
}
