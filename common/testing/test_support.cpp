/*
 * Gives tests a scratch directory that lives as long as its object, helpers to read and write
 * whole files, and a check that a call ends in the expected StopRun.
 */
#include "common/testing/test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace roedp::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "roedp_test_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner back rights a test may have removed, without which the removal could fail. The
  // error_code overloads keep the destructor from throwing on a file system error.
  std::filesystem::permissions(
      path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
  // lines.
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void write_text(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string TestIo::file(const std::string& name) {
  // Text still in the stream buffers would be missing from the file read below.
  io.log.flush();
  io.side.flush();
  return read_text(dir.path() / name);
}

std::vector<std::string> TestIo::file_lines(const std::string& name) {
  return split_lines(file(name));
}

std::vector<std::string> TestIo::out_lines() const { return split_lines(out.str()); }

void expect_stop(const std::function<void()>& f, const std::string& stderr_line) {
  try {
    f();
    ADD_FAILURE() << "expected the run to stop with: " << stderr_line;
  } catch (const StopRun& s) {
    EXPECT_EQ(s.stderr_line, stderr_line);
    EXPECT_EQ(s.exit_status, 1);
  }
}

}  // namespace roedp::testing
