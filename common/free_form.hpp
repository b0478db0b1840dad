#pragma once

// Free-form lines, as list-directed output writes them: one leading blank, texts joined
// with nothing between them, numbers set off by blanks (reals in their shortest round-trip
// form), logicals as T or F.
//   free_line("ERROR: ele(nobs) = ", ele, "> tol = tolele = ", tolele, " for nobs = ", i)

#include <array>
#include <concepts>
#include <string>
#include <string_view>

namespace roedp {

class FreeLine {
 public:
  FreeLine() : buf_(" ") {}
  void text(std::string_view s) {
    if (after_number_ && !s.empty() && s.front() != ' ') buf_.push_back(' ');
    buf_.append(s);
    after_number_ = false;
  }
  void real(double v);
  void integer(long long v);
  void logical(bool b);
  std::string take() { return std::move(buf_); }

 private:
  void number_start() {
    if (buf_.back() != ' ') buf_.push_back(' ');
  }
  std::string buf_;
  bool after_number_ = false;
};

namespace detail {
template <class T>
void put(FreeLine& l, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    l.logical(v);
  } else if constexpr (std::floating_point<T>) {
    l.real(static_cast<double>(v));
  } else if constexpr (std::integral<T>) {
    l.integer(static_cast<long long>(v));
  } else if constexpr (std::same_as<T, std::array<char, 4>>) {
    l.text(std::string_view(v.data(), v.size()));
  } else {
    l.text(std::string_view(v));
  }
}
}  // namespace detail

template <class... Items>
std::string free_line(const Items&... items) {
  FreeLine l;
  (detail::put(l, items), ...);
  return l.take();
}

/// Shortest round-trip text of a real, always with a decimal point or exponent.
std::string real_text(double v);

}  // namespace roedp
