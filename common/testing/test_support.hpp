#pragma once

// Small fixtures shared by the unit tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "common/stop_run.hpp"

namespace roedp::testing {

/// A fresh empty directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// An Io over two string streams and a fresh working directory.
struct TestIo {
  TempDir dir;
  std::ostringstream out, err;
  Io io{out, err, dir.path()};

  /// Flushes the units and returns the file's content ("" when absent).
  std::string file(const std::string& name);
  std::vector<std::string> file_lines(const std::string& name);
  std::vector<std::string> out_lines() const;
};

std::string read_text(const std::filesystem::path& p);
std::vector<std::string> split_lines(const std::string& s);
void write_text(const std::filesystem::path& p, const std::string& content);

/// Runs f, which must stop the run with exactly this stderr line.
void expect_stop(const std::function<void()>& f, const std::string& stderr_line);

}  // namespace roedp::testing
