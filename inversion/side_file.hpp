#pragma once

// Blocks of text formatted on worker threads and handed, strictly in order, to the calling
// thread: the ray-point side file is the bulk of the inversion's output, and formatting it is
// what costs, while only one thread may write it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace roedp::side_file {

/// A growable character buffer that keeps its storage across blocks and never zero-fills.
class TextBuffer {
 public:
  void clear() { size_ = 0; }
  /// Room for n more characters at the end, which the caller fills.
  char* extend(std::size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  /// Room for n characters in all, so that filling them never moves the text.
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  void grow(std::size_t need);
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

/// One block of text.
struct Block {
  TextBuffer text;
};

/// produce(worker, k, block) fills block k (0..count-1); consume(k, block) takes it on the
/// calling thread, in order of k, and returns false to end early. With workers > 1 and more
/// than one block, produce runs on `workers` threads, worker index 0..workers-1 owning its
/// scratch, and at most `depth` blocks are in flight. Otherwise everything runs on the calling
/// thread and no thread is created. An exception from consume (a failed write) or produce
/// ends the work: every thread is joined before it propagates from this call.
void ordered_blocks(int count,
                    int workers,
                    int depth,
                    const std::function<void(int worker, int k, Block& block)>& produce,
                    const std::function<bool(int k, const Block& block)>& consume);

}  // namespace roedp::side_file
