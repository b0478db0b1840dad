/*
 * Builds text lines from fixed-width fields in the manner of Fortran edit descriptors, appending
 * each to one growing buffer. A number is first measured, then written right-justified in its
 * width, or replaced by asterisks if it does not fit. Fixed-point output tries three conversions
 * in order of cost: a double product, 128-bit integers, then std::to_chars. The first two return
 * false when they cannot vouch for the result, and the next one takes over.
 */
#include "common/fixed_width.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace roedp {

namespace {

// The table ends at 10^19, the largest power of ten that 64 bits hold, so an index must stay below
// 20.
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

// The two digits of a number k below 100 stand at 2k and 2k + 1, so one division by 100 yields two
// characters.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digit_count(std::uint64_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  if (v < 100000) return 5;
  if (v < 1000000) return 6;
  int n = 7;
  while (n < 20 && v >= kPow10[static_cast<std::size_t>(n)]) ++n;
  return n;
}

// Exactly n digits of v (zero-filled) ending just before end.
void put_digits(char* end, std::uint64_t v, int n) {
  // Digits come out lowest first, so the text is filled backwards. With v = 7 and n = 3 the pair
  // 07 is stored, then a 0 before it: 007.
  while (n >= 2) {
    const std::size_t k = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    *--end = kPairs[k + 1];
    *--end = kPairs[k];
    n -= 2;
  }
  if (n == 1) *--end = static_cast<char>('0' + v % 10);
}

// q / 10^d with constant divisors, which compile to multiplications.
std::uint64_t div_pow10(std::uint64_t q, int d) {
  switch (d) {
    case 0:
      return q;
    case 1:
      return q / 10;
    case 2:
      return q / 100;
    case 3:
      return q / 1000;
    case 4:
      return q / 10000;
    case 5:
      return q / 100000;
    case 6:
      return q / 1000000;
    case 7:
      return q / 10000000;
    case 8:
      return q / 100000000;
    default:
      return q / kPow10[static_cast<std::size_t>(d)];
  }
}

constexpr int kBlankRun = 16;
constexpr char kBlanks[kBlankRun + 1] = "                ";

constexpr std::array<double, 10> kPow10d = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// round_half_even(av * 10^d) from the rounded double product, when no half-integer can lie
// between it and the exact product (their distance is at most half an ulp, below
// x * 2^-52); false sends the caller to the exact integer path. Below 2^52, x - floor(x) is
// exact.
bool quick_scaled_round(double av, int d, std::uint64_t& q) {
  // Larger d would leave the table of powers; the negated comparison also turns away a NaN.
  if (d > 9 || !(av < 1e9)) return false;
  const double x = av * kPow10d[static_cast<std::size_t>(d)];
  if (!(x < 4503599627370496.0)) return false;
  const auto fl = static_cast<std::int64_t>(x);  // truncation is floor for x >= 0
  const double frac = x - static_cast<double>(fl);
  // Too close to a tie to trust the rounded product. 0.125 with d = 2 gives exactly 12.5 and is
  // left to the integer path, which rounds to the even 12.
  if (std::fabs(frac - 0.5) <= x * 0x1p-51) return false;
  q = static_cast<std::uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
  return true;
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
    // From here on the value is exactly m * 2^e; 1075 is the exponent bias 1023 plus the 52
    // fraction bits.
    e = biased - 1075;
  }
  __extension__ using u128 = unsigned __int128;
  const u128 n = static_cast<u128>(m) * kPow10[static_cast<std::size_t>(d)];  // < 2^83
  if (e >= 0) {
    // With e at most 10 the shifted product stays below 2^93 and cannot overflow 128 bits. A
    // larger e means a value of at least 2^63, which goes to the slow path.
    if (e > 10) return false;
    const u128 r = n << e;
    if (r >> 64 != 0) return false;
    q = static_cast<std::uint64_t>(r);
    return true;
  }
  const int sh = -e;
  // This exit also keeps the shifts below in range: sh can reach 1074, and shifting a 128-bit
  // integer by 128 or more is undefined.
  if (sh >= 100) {  // n < 2^83 lies far below half a unit
    q = 0;
    return true;
  }
  const u128 r = n >> sh;
  if (r >> 64 != 0) return false;
  const u128 rem = n - (r << sh);
  const u128 half = static_cast<u128>(1) << (sh - 1);
  q = static_cast<std::uint64_t>(r);
  // The remainder is exact, so a true tie is recognised: 2.5 with d = 0 leaves rem == half and an
  // even q, and stays 2, while 3.5 goes up to 4.
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  return true;
}

}  // namespace

// Capacity doubles from 256 until it covers need, so 600 gives 1024. Only the len_ characters in
// use are copied, and pointers into the old buffer are invalid afterwards.
void Line::grow(std::size_t need) {
  std::size_t cap = cap_ == 0 ? 256 : cap_;
  while (cap < need) cap *= 2;
  auto nb = std::make_unique<char[]>(cap);
  if (len_ > 0) std::memcpy(nb.get(), buf_.get(), len_);
  buf_ = std::move(nb);
  cap_ = cap;
}

void Line::right(int w, std::string_view text) {
  const int pad = w - static_cast<int>(text.size());
  if (pad < 0) {
    asterisks(w);
    return;
  }
  X(pad);
  A(text);
}

// The long word is used only where it fits with its sign, from width 8 for plus and 9 for minus
// infinity. A NaN is written without a sign.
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

// At least m digits are written, zero-filled, and the sign needs a column of its own: with w = m =
// 6, 1234 becomes 001234, but -5 needs seven columns and gives asterisks.
Line& Line::I(int w, int m, std::int64_t v) {
  if (m == 0 && v == 0) return X(w);
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64, whose
  // negative does not fit the signed type.
  const std::uint64_t mag =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const int nd = digit_count(mag);
  const int n = nd > m ? nd : m;
  const int len = n + (v < 0 ? 1 : 0);
  if (len > w) {
    asterisks(w);
    return *this;
  }
  char* p = room(w);
  char* e = p + w;
  put_digits(e, mag, nd);
  e -= nd;
  for (int k = nd; k < n; ++k) *--e = '0';
  if (v < 0) *--e = '-';
  std::memset(p, ' ', static_cast<std::size_t>(e - p));
  len_ += static_cast<std::size_t>(w);
  return *this;
}

void Line::fixed_slow(int w, int d, bool neg, double av) {
  // Exact: to_chars gives the correctly rounded fixed form of any double.
  std::unique_ptr<char[]> big(new char[static_cast<std::size_t>(d) + 400]);
  // The largest double has 309 digits before the point, so 400 characters beyond the d decimals
  // are enough.
  const auto res = std::to_chars(big.get(), big.get() + d + 400, av, std::chars_format::fixed, d);
  assert(res.ec == std::errc());
  const std::string_view s(big.get(), static_cast<std::size_t>(res.ptr - big.get()));
  const std::size_t dot = s.find('.');
  const std::string_view ipart = s.substr(0, dot);
  const std::string_view fpart =
      dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // The point is counted and written even for d = 0, where to_chars produces none.
  int len = (neg ? 1 : 0) + static_cast<int>(ipart.size()) + 1 + d;
  bool drop_zero = false;
  if (len > w && ipart == "0" && d > 0 && len - 1 <= w) {
    drop_zero = true;
    --len;
  }
  if (len > w) {
    asterisks(w);
    return;
  }
  X(w - len);
  if (neg) A("-");
  if (!drop_zero) A(ipart);
  A(".");
  A(fpart);
}

Line& Line::F(int w, int d, double v) {
  assert(w >= 1 && d >= 0);
  if (!std::isfinite(v)) {
    not_finite(w, v);
    return *this;
  }
  // The sign bit is read rather than v < 0, so negative zero and small negatives that round to
  // zero keep their minus.
  const bool neg = std::signbit(v);
  const double av = std::fabs(v);
  std::uint64_t q;
  // Both fast paths refuse d above 9, so the code after this branch can index the powers of ten by
  // d.
  if (!quick_scaled_round(av, d, q) && !scaled_round(av, d, q)) {
    fixed_slow(w, d, neg, av);
    return *this;
  }
  // The scaled integer splits at the point: 13.372312 with d = 6 gives q = 13372312, ip = 13 and
  // fp = 372312, nine characters with the point.
  const std::uint64_t ip = div_pow10(q, d);
  const std::uint64_t fp = q - ip * kPow10[static_cast<std::size_t>(d)];
  const int ni = digit_count(ip);
  int len = (neg ? 1 : 0) + ni + 1 + d;
  // The optional zero before the point goes only when that alone makes the value fit.
  const bool drop_zero = len > w && ip == 0 && d > 0 && len - 1 <= w;
  // For example, 0.25 with w = 3 and d = 2 is written as .25.
  if (drop_zero) --len;
  if (len > w) {
    asterisks(w);
    return *this;
  }
  // Blanks first (one fixed-size copy for the usual widths), then the digits from the right.
  char* p = room(w + kBlankRun);
  // The copy writes 16 characters even for a smaller w. The extra room requested above holds the
  // excess, and len_ advances by w only, so the next field overwrites it.
  if (w <= kBlankRun)
    std::memcpy(p, kBlanks, kBlankRun);
  else
    std::memset(p, ' ', static_cast<std::size_t>(w));
  char* e = p + w;
  put_digits(e, fp, d);
  e -= d;
  *--e = '.';
  if (!drop_zero) {
    put_digits(e, ip, ni);
    e -= ni;
  }
  if (neg) *--e = '-';
  len_ += static_cast<std::size_t>(w);
  return *this;
}

// The mantissa has the form 0.ddd, so the exponent is one above the scientific one: 1500 with w =
// 10 and d = 3 becomes 0.150E+04 after one blank.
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
    // from_chars accepts a minus but no plus, so a plus is skipped together with the e.
    std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), e);
    exp10 = e + 1;
  }
  char ebuf[5];
  const int ae = exp10 < 0 ? -exp10 : exp10;
  // The exponent part stays four characters wide: a three-digit exponent takes the place of the E,
  // so 1e99, whose exponent becomes 100, ends in +100.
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
  if (neg) A("-");
  A(drop_zero ? "." : "0.");
  A(std::string_view(digits, static_cast<std::size_t>(d)));
  A(std::string_view(ebuf, 4));
  return *this;
}

}  // namespace roedp
