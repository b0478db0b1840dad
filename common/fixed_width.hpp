#pragma once

// Fixed-width line builder: one call per layout field, as a Fortran FORMAT writes them.
//   line.clear().F(12, 6, alt).X().E(16, 8, ne).X().E(12, 4, sigma);
// Numbers are rounded correctly from their exact binary value (ties to even); a value that
// does not fit its width becomes w asterisks; NaN and infinities are written as gfortran
// writes them. This is the hot path of the side file: no streams, no locale, no allocation
// once the buffer has grown.

#include <cstdint>
#include <string>
#include <string_view>

namespace roedp {

class Line {
 public:
  Line() { buf_.reserve(256); }

  Line& clear() {
    buf_.clear();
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
    buf_.append(static_cast<std::size_t>(n), ' ');
    return *this;
  }
  /// A: the text at its own length.
  Line& A(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  /// Lw: T or F, right-justified.
  Line& L(bool b, int w = 1) {
    X(w - 1);
    buf_.push_back(b ? 'T' : 'F');
    return *this;
  }

  std::string_view str() const { return buf_; }

 private:
  void asterisks(int w) { buf_.append(static_cast<std::size_t>(w), '*'); }
  void not_finite(int w, double v);
  void right(int w, std::string_view text);

  std::string buf_;
};

}  // namespace roedp
