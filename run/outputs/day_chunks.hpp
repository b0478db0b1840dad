#pragma once

// The day file's large arrays (events x levels, events x altitudes) compressed by several
// threads and written as whole chunks. The library compresses the chunks of a file one after
// another, which was most of the time a day file took; the chunks here are the same bytes its
// filters make (shuffle, then deflate at level 1), so any reader reads them as its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace roedp {

/// The bytes the shuffle and deflate (level 1) filters make of one chunk of elements of
/// element_size bytes.
std::string shuffled_deflated(const std::string& raw, std::size_t element_size);

class DayChunks {
 public:
  explicit DayChunks(unsigned threads);
  DayChunks(const DayChunks&) = delete;
  DayChunks& operator=(const DayChunks&) = delete;
  ~DayChunks();

  /// A whole chunk of variable var (a row-major block of rows x columns starting at row
  /// first_row, rows padded to the chunk's length): compressed by one of the threads.
  void add(const std::string& var,
           std::uint64_t first_row,
           std::string raw,
           std::size_t element_size);

  /// Writes every chunk into the file at path, which the NetCDF library has defined and
  /// closed, its variables chunked with shuffle and deflate at level 1. Throws
  /// std::runtime_error naming what failed.
  void write(const std::filesystem::path& path);

 private:
  struct Job {
    std::string var;
    std::uint64_t first_row = 0;
    std::string raw;
    std::size_t element_size = 1;
  };
  void work();

  std::mutex m_;
  std::condition_variable more_, room_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;  // the first chunk that could not be made or kept
  std::map<std::string, std::map<std::uint64_t, std::string>> done_;  // var -> row -> bytes
  std::map<std::string, std::size_t> sizes_;                          // var -> element size
  std::vector<std::thread> threads_;
};

}  // namespace roedp
