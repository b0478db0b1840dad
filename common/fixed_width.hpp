#pragma once

// Fixed-width line builder: one call per layout field, as a Fortran FORMAT writes them.
//   line.clear().F(12, 6, alt).X().E(16, 8, ne).X().E(12, 4, sigma);
// Numbers are rounded correctly from their exact binary value (ties to even); a value that
// does not fit its width becomes w asterisks; NaN and infinities are written as gfortran
// writes them. This is the hot path of the side file: no streams, no locale, no allocation
// once the buffer has grown.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace roedp {

class Line {
 public:
  Line() { grow(256); }

  Line& clear() {
    len_ = 0;
    return *this;
  }
  /// Iw
  Line& I(int w, std::int64_t v) { return I(w, 1, v); }
  /// Iw.m: at least m digits, zero-filled after the sign.
  Line& I(int w, int m, std::int64_t v);
  /// Fw.d
  Line& F(int w, int d, double v);
  /// Ew.d with the "0." mantissa; exponents of three digits drop the letter E.
  Line& E(int w, int d, double v);
  /// nX
  Line& X(int n = 1) {
    std::memset(room(n), ' ', static_cast<std::size_t>(n));
    len_ += static_cast<std::size_t>(n);
    return *this;
  }
  /// A: the text at its own length.
  Line& A(std::string_view s) {
    const int n = static_cast<int>(s.size());
    if (n > 0) std::memcpy(room(n), s.data(), s.size());
    len_ += s.size();
    return *this;
  }
  /// Lw: T or F, right-justified.
  Line& L(bool b, int w = 1) {
    X(w - 1);
    *room(1) = b ? 'T' : 'F';
    ++len_;
    return *this;
  }

  std::string_view str() const { return std::string_view(buf_.get(), len_); }

 private:
  /// Space for n more characters at the end.
  char* room(int n) {
    const std::size_t need = len_ + static_cast<std::size_t>(n);
    if (need > cap_) grow(need);
    return buf_.get() + len_;
  }
  void grow(std::size_t need);
  void asterisks(int w) {
    std::memset(room(w), '*', static_cast<std::size_t>(w));
    len_ += static_cast<std::size_t>(w);
  }
  void not_finite(int w, double v);
  void right(int w, std::string_view text);
  void fixed_slow(int w, int d, bool neg, double av);

  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace roedp
