#pragma once

// One-based (or Lo-based) views over contiguous storage: the only place that turns the
// one-based indices of the algorithms into C++ offsets. `()` takes such an index; never
// mix with `[]`.

#include <cassert>
#include <cstddef>
#include <span>

namespace roedp {

template <class T, int Lo = 1>
class F1 {
 public:
  F1() = default;
  explicit F1(std::span<T> s) : s_(s) {}
  T& operator()(int i) const {
    assert(i >= Lo && i - Lo < static_cast<int>(s_.size()));
    return s_[static_cast<std::size_t>(i - Lo)];
  }
  std::span<T> span() const { return s_; }
  int size() const { return static_cast<int>(s_.size()); }

 private:
  std::span<T> s_;
};

/// Column-major a(i, j), i = 1..ld, j = 1..cols.
template <class T>
class F2 {
 public:
  F2(std::span<T> s, int ld) : s_(s), ld_(ld) {}
  T& operator()(int i, int j) const {
    assert(i >= 1 && i <= ld_ && j >= 1);
    const std::size_t k = static_cast<std::size_t>(i - 1) +
                          static_cast<std::size_t>(ld_) * static_cast<std::size_t>(j - 1);
    assert(k < s_.size());
    return s_[k];
  }
  int ld() const { return ld_; }

 private:
  std::span<T> s_;
  int ld_;
};

/// Column-major x(c, k, j) with extents n1 x n2 x any.
template <class T>
class F3 {
 public:
  F3(std::span<T> s, int n1, int n2) : s_(s), n1_(n1), n2_(n2) {}
  T& operator()(int c, int k, int j) const {
    assert(c >= 1 && c <= n1_ && k >= 1 && k <= n2_ && j >= 1);
    const std::size_t off = static_cast<std::size_t>(c - 1) +
                            static_cast<std::size_t>(n1_) *
                                (static_cast<std::size_t>(k - 1) +
                                 static_cast<std::size_t>(n2_) * static_cast<std::size_t>(j - 1));
    assert(off < s_.size());
    return s_[off];
  }

 private:
  std::span<T> s_;
  int n1_, n2_;
};

/// Position (1-based) of element (i, j), i <= j, of a packed upper triangle.
inline constexpr std::size_t packed(int i, int j) {
  return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(j) / 2 +
         static_cast<std::size_t>(i);
}

}  // namespace roedp
