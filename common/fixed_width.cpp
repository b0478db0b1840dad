#include "common/fixed_width.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace roedp {

namespace {

constexpr std::array<std::uint64_t, 20> kPow10 = {1ULL,
                                                   10ULL,
                                                   100ULL,
                                                   1000ULL,
                                                   10000ULL,
                                                   100000ULL,
                                                   1000000ULL,
                                                   10000000ULL,
                                                   100000000ULL,
                                                   1000000000ULL,
                                                   10000000000ULL,
                                                   100000000000ULL,
                                                   1000000000000ULL,
                                                   10000000000000ULL,
                                                   100000000000000ULL,
                                                   1000000000000000ULL,
                                                   10000000000000000ULL,
                                                   100000000000000000ULL,
                                                   1000000000000000000ULL,
                                                   10000000000000000000ULL};

// Digits of v into the end of buf; returns the number written.
int put_digits(char* end, std::uint64_t v) {
  int n = 0;
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
    ++n;
  } while (v != 0);
  return n;
}

// round_half_even(|v| * 10^d) when it is exactly computable in 64 bits; false otherwise.
bool scaled_round(double av, int d, std::uint64_t& q) {
  if (d > 9) return false;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(av);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t m = bits & ((1ULL << 52) - 1);
  int e;
  if (biased == 0) {
    e = -1074;  // subnormal or zero
  } else {
    m |= 1ULL << 52;
    e = biased - 1075;
  }
  __extension__ using u128 = unsigned __int128;
  const u128 n = static_cast<u128>(m) * kPow10[static_cast<std::size_t>(d)];  // < 2^83
  if (e >= 0) {
    if (e > 10) return false;
    const u128 r = n << e;
    if (r >> 64 != 0) return false;
    q = static_cast<std::uint64_t>(r);
    return true;
  }
  const int sh = -e;
  if (sh >= 100) {  // n < 2^83 lies far below half a unit
    q = 0;
    return true;
  }
  const u128 r = n >> sh;
  if (r >> 64 != 0) return false;
  const u128 rem = n - (r << sh);
  const u128 half = static_cast<u128>(1) << (sh - 1);
  q = static_cast<std::uint64_t>(r);
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  return true;
}

}  // namespace

void Line::right(int w, std::string_view text) {
  const int pad = w - static_cast<int>(text.size());
  if (pad < 0) {
    asterisks(w);
    return;
  }
  X(pad);
  buf_.append(text);
}

void Line::not_finite(int w, double v) {
  if (std::isnan(v)) {
    if (w < 3)
      asterisks(w);
    else
      right(w, "NaN");
  } else if (v > 0) {
    if (w < 3)
      asterisks(w);
    else
      right(w, w >= 8 ? "Infinity" : "Inf");
  } else {
    if (w < 4)
      asterisks(w);
    else
      right(w, w >= 9 ? "-Infinity" : "-Inf");
  }
}

Line& Line::I(int w, int m, std::int64_t v) {
  if (m == 0 && v == 0) return X(w);
  char tmp[24];
  char* end = tmp + sizeof tmp;
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int n = put_digits(end, mag);
  while (n < m && n < 20) {
    *(end - n - 1) = '0';
    ++n;
  }
  const int len = n + (v < 0 ? 1 : 0);
  if (len > w || n < m) {
    asterisks(w);
    return *this;
  }
  X(w - len);
  if (v < 0) buf_.push_back('-');
  buf_.append(end - n, static_cast<std::size_t>(n));
  return *this;
}

Line& Line::F(int w, int d, double v) {
  assert(w >= 1 && d >= 0);
  if (!std::isfinite(v)) {
    not_finite(w, v);
    return *this;
  }
  const bool neg = std::signbit(v);
  const double av = std::fabs(v);
  // Integer digits and fraction digits of the correctly rounded value.
  char ibuf[400];
  char* iend = ibuf + sizeof ibuf;
  std::string_view ipart, fpart;
  char fbuf[400];
  std::uint64_t q;
  if (scaled_round(av, d, q)) {
    const std::uint64_t p = kPow10[static_cast<std::size_t>(d)];
    const std::uint64_t ip = q / p;
    std::uint64_t fp = q - ip * p;
    const int ni = put_digits(iend, ip);
    ipart = std::string_view(iend - ni, static_cast<std::size_t>(ni));
    for (int k = d - 1; k >= 0; --k) {
      fbuf[k] = static_cast<char>('0' + fp % 10);
      fp /= 10;
    }
    fpart = std::string_view(fbuf, static_cast<std::size_t>(d));
  } else {
    // Exact slow path: to_chars gives the correctly rounded fixed form.
    static thread_local std::string big;
    big.resize(static_cast<std::size_t>(d) + 400);
    const auto res = std::to_chars(big.data(), big.data() + big.size(), av,
                                   std::chars_format::fixed, d);
    assert(res.ec == std::errc());
    const std::string_view s(big.data(), static_cast<std::size_t>(res.ptr - big.data()));
    const std::size_t dot = s.find('.');
    ipart = s.substr(0, dot);
    fpart = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  const bool zero_int = ipart == "0";
  int len = (neg ? 1 : 0) + static_cast<int>(ipart.size()) + 1 + d;
  bool drop_zero = false;
  if (len > w && zero_int && d > 0 && len - 1 <= w) {
    drop_zero = true;  // the optional leading zero goes only when that makes it fit
    --len;
  }
  if (len > w) {
    asterisks(w);
    return *this;
  }
  X(w - len);
  if (neg) buf_.push_back('-');
  if (!drop_zero) buf_.append(ipart);
  buf_.push_back('.');
  buf_.append(fpart);
  return *this;
}

Line& Line::E(int w, int d, double v) {
  assert(w >= 1 && d >= 1);
  if (!std::isfinite(v)) {
    not_finite(w, v);
    return *this;
  }
  const bool neg = std::signbit(v);
  const double av = std::fabs(v);
  char digits[40];
  int exp10 = 0;
  if (av == 0) {
    std::memset(digits, '0', static_cast<std::size_t>(d));
  } else {
    // d significant digits, correctly rounded: "D.DDDDe+XX".
    char tmp[64];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, av, std::chars_format::scientific, d - 1);
    assert(res.ec == std::errc());
    const std::string_view s(tmp, static_cast<std::size_t>(res.ptr - tmp));
    const std::size_t epos = s.find('e');
    int k = 0;
    for (std::size_t i = 0; i < epos; ++i)
      if (s[i] != '.') digits[k++] = s[i];
    int e = 0;
    std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), e);
    exp10 = e + 1;
  }
  char ebuf[5];
  const int ae = exp10 < 0 ? -exp10 : exp10;
  if (ae <= 99) {
    ebuf[0] = 'E';
    ebuf[1] = exp10 < 0 ? '-' : '+';
    ebuf[2] = static_cast<char>('0' + ae / 10);
    ebuf[3] = static_cast<char>('0' + ae % 10);
  } else {
    ebuf[0] = exp10 < 0 ? '-' : '+';
    ebuf[1] = static_cast<char>('0' + ae / 100);
    ebuf[2] = static_cast<char>('0' + ae / 10 % 10);
    ebuf[3] = static_cast<char>('0' + ae % 10);
  }
  int len = (neg ? 1 : 0) + 2 + d + 4;
  bool drop_zero = false;
  if (len > w && len - 1 <= w) {
    drop_zero = true;
    --len;
  }
  if (len > w) {
    asterisks(w);
    return *this;
  }
  X(w - len);
  if (neg) buf_.push_back('-');
  if (!drop_zero) buf_.push_back('0');
  buf_.push_back('.');
  buf_.append(digits, static_cast<std::size_t>(d));
  buf_.append(ebuf, 4);
  return *this;
}

}  // namespace roedp
