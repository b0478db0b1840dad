#include "obs/list_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace roedp {

namespace {

// Ends an unquoted value: the separators, and the slash that ends a record.
constexpr bool is_terminator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '/';
}

// The bytes no ti file holds: the control characters other than tab, line feed, form feed
// and CR.
constexpr bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || u == 0x7f;
}

// Per byte: 1 ends an unquoted value (is_terminator), 2 is a control byte (is_control).
constexpr std::array<unsigned char, 256> byte_class = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (is_terminator(static_cast<char>(c))) t[static_cast<std::size_t>(c)] = 1;
    if (is_control(static_cast<char>(c))) t[static_cast<std::size_t>(c)] = 2;
  }
  return t;
}();

// Bytes asked of the file at a time.
constexpr std::size_t read_block = 1 << 16;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_sign(char c) { return c == '+' || c == '-'; }

constexpr bool is_exponent_letter(char c) {
  return c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q';
}

// The text of a value for a message: at most 40 bytes, with anything unprintable escaped, so
// that a binary file gives a readable one-line diagnostic.
std::string quoted(std::string_view t) {
  constexpr std::size_t max_shown = 40;
  std::string q = "\"";
  for (std::size_t i = 0; i < t.size() && i < max_shown; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      q += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      q += hex;
    }
  }
  if (t.size() > max_shown) q += "...";
  q += '"';
  return q;
}

// Digits followed by '*' start a repeat count (r*c or r*), in every kind of field.
bool is_repeat(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i > 0 && i < t.size() && t[i] == '*';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// The spellings gfortran reads as NaN or an infinity.
bool is_non_finite(std::string_view t) {
  if (!t.empty() && is_sign(t.front())) t.remove_prefix(1);
  if (iequals(t, "nan") || iequals(t, "inf") || iequals(t, "infinity")) return true;
  return t.size() >= 5 && iequals(t.substr(0, 4), "nan(") && t.back() == ')';
}

// The start of "infinity" or "nan" (with an optional sign): what a value cut off by the end of
// the file may be.
bool starts_non_finite(std::string_view t) {
  if (!t.empty() && is_sign(t.front())) t.remove_prefix(1);
  return !t.empty() &&
         ((t.size() <= 8 && iequals(t, std::string_view("infinity").substr(0, t.size()))) ||
          (t.size() <= 3 && iequals(t, std::string_view("nan").substr(0, t.size()))));
}

}  // namespace

ListInput::Got ListInput::refuse(std::string what) {
  error_ = std::move(what);
  return Got::error;
}

ListInput::Got ListInput::refuse_control(std::string_view text) {
  return refuse("cannot read " + quoted(text) +
                ": a control character, which no ti file holds (binary data?)");
}

ListInput::Got ListInput::refuse_long() {
  return refuse("cannot read " + quoted(s_.substr(pos_, max_value_length)) +
                ": a value longer than " + std::to_string(max_value_length) +
                " characters, which no ti file holds");
}

ListInput::Got ListInput::accept(std::size_t length) {
  pos_ += length;
  sep_ = Sep::after_value;
  return Got::value;
}

// Makes at least n characters from pos_ on visible in s_, reading blocks of the file as
// needed; false when the file ends first. Only what is still to be read is kept, so views
// into s_ taken before a call are no longer valid after it.
bool ListInput::refill(std::size_t n) {
  while (s_.size() - pos_ < n) {
    if (at_eof_) return false;
    block_.erase(0, pos_);
    pos_ = 0;
    const std::size_t have = block_.size();
    block_.resize(have + read_block);
    ssize_t k = 0;
    do {
      k = ::read(fd_, block_.data() + have, read_block);
    } while (k < 0 && errno == EINTR);
    if (k < 0) read_errno_ = errno;
    block_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(k, 0)));
    s_ = block_;
    if (k <= 0) at_eof_ = true;
  }
  return true;
}

// The end of the file, or the read error that ended it early.
ListInput::Got ListInput::end_or_read_error() {
  if (read_errno_ == 0) return Got::end_of_file;
  item_line_ = line_;
  return refuse(std::string("cannot read the file: ") + std::strerror(read_errno_));
}

// Skips the separators before the next value. gfortran takes a comma that follows a value, or
// that starts a line after a line end, as the separator after that value; any further comma
// or semicolon (a semicolon is not absorbed after a line end) and a comma that starts the
// record on its first line mark null values.
ListInput::Got ListInput::seek_value() {
  while (available(1)) {
    const char c = s_[pos_];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        ++pos_;
        break;
      case '\n':
        ++pos_;
        ++line_;
        if (sep_ == Sep::record_start || sep_ == Sep::after_value) sep_ = Sep::after_line_end;
        break;
      case ',':
      case ';':
        if (sep_ != Sep::after_value && !(c == ',' && sep_ == Sep::after_line_end)) {
          item_line_ = line_;
          return refuse(std::string("no value before \"") + c +
                        "\" (every value must be written; empty values are not accepted)");
        }
        sep_ = Sep::after_comma;
        ++pos_;
        break;
      case '/':
        item_line_ = line_;
        return refuse("\"/\" ends the record before its last value (not accepted)");
      default:
        item_line_ = line_;
        if (is_control(c)) return refuse_control(s_.substr(pos_, 1));
        return Got::value;
    }
  }
  return end_or_read_error();
}

// The unquoted value at pos_, up to its terminator or the end of the file (token_at_eof_).
ListInput::Got ListInput::scan_token(std::string_view& tok) {
  std::size_t n = 0;
  token_at_eof_ = false;
  for (;;) {
    // Through what is in the buffer, then on after a refill.
    const std::size_t end = std::min(s_.size() - pos_, max_value_length + 1);
    const char* b = s_.data() + pos_;
    while (n < end) {
      const unsigned char k = byte_class[static_cast<unsigned char>(b[n])];
      if (k == 1) {
        tok = s_.substr(pos_, n);
        return Got::value;
      }
      if (k == 2) return refuse_control(s_.substr(pos_, n + 1));
      ++n;
    }
    if (n > max_value_length) return refuse_long();
    if (!available(n + 1)) break;
  }
  if (read_errno_ != 0) return end_or_read_error();
  token_at_eof_ = true;
  tok = s_.substr(pos_, n);
  return Got::value;
}

ListInput::Got ListInput::integer(std::int32_t& v) {
  if (const Got g = seek_value(); g != Got::value) return g;
  std::string_view t;  // not empty: seek_value stopped at a value
  if (const Got g = scan_token(t); g != Got::value) return g;
  if (is_repeat(t)) return refuse("cannot read " + quoted(t) + ": repeat counts are not accepted");
  const auto bad = [&] { return refuse("cannot read " + quoted(t) + " as an integer"); };
  const bool negative = t.front() == '-';
  std::size_t i = is_sign(t.front()) ? 1 : 0;
  if (i == t.size()) return token_at_eof_ ? Got::end_of_file : bad();  // a sign cut off by the end
  constexpr std::int64_t beyond = std::int64_t{1} << 32;
  std::int64_t m = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return bad();
    if (m < beyond) m = m * 10 + (t[i] - '0');  // saturates: any more digits overflow anyway
  }
  if (m > (negative ? std::int64_t{2147483648} : std::int64_t{2147483647}))
    return refuse("cannot read " + quoted(t) + " as an integer: beyond the 32-bit range");
  v = static_cast<std::int32_t>(negative ? -m : m);
  return accept(t.size());
}

// Mantissa [+-] digits [. digits] or [+-] . digits, then an optional exponent: a letter E, D or
// Q with an optional sign, or a sign alone, then digits. std::from_chars converts it (correctly
// rounded, whatever the locale); a spelling it does not take (a leading +, the letters D and Q,
// an exponent without letter) is first rewritten to [-]mantissa[e[-]digits].
ListInput::Got ListInput::real(double& v) {
  if (const Got g = seek_value(); g != Got::value) return g;
  std::string_view t;
  if (const Got g = scan_token(t); g != Got::value) return g;
  const auto bad = [&] {
    // A value cut off by the end of the file ends the input, as in gfortran.
    if (token_at_eof_ && starts_non_finite(t)) return Got::end_of_file;
    return refuse("cannot read " + quoted(t) + " as a real");
  };
  if (is_repeat(t)) return refuse("cannot read " + quoted(t) + ": repeat counts are not accepted");
  if (is_non_finite(t))
    return refuse("cannot read " + quoted(t) + " as a real: not a finite number");

  const std::size_t n = t.size();
  std::size_t i = 0;
  const bool negative = t[0] == '-';
  bool rewrite = t[0] == '+';
  if (is_sign(t[0])) ++i;
  if (i == n) return token_at_eof_ ? Got::end_of_file : bad();  // a sign cut off by the end

  // The decimal position of the first non-zero digit: the value lies in
  // [10^(lead - 1), 10^lead) times 10^exponent. It tells overflow from underflow.
  std::int64_t lead = 0;
  bool nonzero = false;
  std::size_t digits = 0;
  for (; i < n && is_digit(t[i]); ++i, ++digits) {
    if (nonzero) {
      ++lead;
    } else if (t[i] != '0') {
      nonzero = true;
      lead = 1;
    }
  }
  bool point = false;
  if (i < n && t[i] == '.') {
    point = true;
    for (++i; i < n && is_digit(t[i]); ++i, ++digits) {
      if (nonzero) continue;
      if (t[i] != '0') {
        nonzero = true;
      } else {
        --lead;
      }
    }
  }
  const std::size_t mantissa_end = i;

  std::int64_t exponent = 0;
  std::size_t exponent_digits = n;
  if (i < n) {
    if (is_exponent_letter(t[i])) {
      rewrite = rewrite || (t[i] != 'e' && t[i] != 'E');
      ++i;
      if (i < n && is_sign(t[i])) ++i;
    } else if (is_sign(t[i])) {
      rewrite = true;
      ++i;
    } else {
      return bad();
    }
    if (i == n) {
      // An exponent cut off by the end of the file ends the input, as in gfortran.
      return token_at_eof_ && (digits > 0 || point) ? Got::end_of_file : bad();
    }
    exponent_digits = i;
    for (; i < n; ++i) {
      if (!is_digit(t[i])) return bad();
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (t[exponent_digits - 1] == '-') exponent = -exponent;
  }
  if (digits == 0) return bad();

  std::string_view spelling = t;
  if (rewrite) {
    scratch_.clear();
    if (negative) scratch_ += '-';
    scratch_.append(t.substr(is_sign(t[0]) ? 1 : 0, mantissa_end - (is_sign(t[0]) ? 1 : 0)));
    if (exponent_digits < n) {
      scratch_ += t[exponent_digits - 1] == '-' ? "e-" : "e";
      scratch_.append(t.substr(exponent_digits));
    }
    spelling = scratch_;
  }
  const char* last = spelling.data() + spelling.size();
  const auto [end, ec] = std::from_chars(spelling.data(), last, v, std::chars_format::general);
  if (end != last) return bad();  // not reached: the spelling was checked above
  if (ec == std::errc::result_out_of_range) {
    if (nonzero && exponent + lead > 0)
      return refuse("cannot read " + quoted(t) + " as a real: beyond the range of a double");
    v = negative ? -0.0 : 0.0;  // underflow reads as zero, as in gfortran
  } else if (ec != std::errc()) {
    return bad();
  }
  return accept(n);
}

ListInput::Got ListInput::text(std::span<char> v) {
  if (const Got g = seek_value(); g != Got::value) return g;
  std::fill(v.begin(), v.end(), ' ');
  std::size_t k = 0;
  const auto put = [&](char c) {
    if (k < v.size()) v[k] = c;
    ++k;
  };
  const char q = s_[pos_];
  if (q != '\'' && q != '"') {
    std::string_view t;
    if (const Got g = scan_token(t); g != Got::value) return g;
    if (is_repeat(t))
      return refuse("cannot read " + quoted(t) + ": repeat counts are not accepted");
    for (const char c : t) put(c);
    return accept(t.size());
  }
  // Quoted: a doubled quote is one; line ends (and any CR) inside add nothing. A quote left
  // open takes the rest of the file, as gfortran takes it. j counts from the opening quote.
  std::size_t j = 1;
  while (available(j + 1)) {
    if (j > max_value_length) return refuse_long();
    const char c = s_[pos_ + j];
    if (c == q) {
      if (available(j + 2) && s_[pos_ + j + 1] == q) {
        put(q);
        j += 2;
        continue;
      }
      ++j;
      if (available(j + 1) && !is_terminator(s_[pos_ + j])) {
        std::size_t e = j;
        while (e < j + max_value_length && available(e + 1) && !is_terminator(s_[pos_ + e])) ++e;
        return refuse("cannot read " + quoted(s_.substr(pos_, e)) +
                      " as a text: a closing quote must be followed by a separator");
      }
      break;
    }
    if (is_control(c)) return refuse_control(s_.substr(pos_, j + 1));
    ++j;
    if (c == '\n') {
      ++line_;
    } else if (c != '\r') {
      put(c);
    }
  }
  if (read_errno_ != 0) return end_or_read_error();
  return accept(j);
}

ListInput::Got ListInput::end_record() {
  sep_ = Sep::record_start;
  while (available(1)) {
    const char* b = s_.data() + pos_;
    const std::size_t rest = s_.size() - pos_;
    const auto* nl = static_cast<const char*>(std::memchr(b, '\n', rest));
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - b) : rest;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_control(b[i])) {
        pos_ += i;
        item_line_ = line_;
        return refuse_control(s_.substr(pos_, 1));
      }
    }
    pos_ += n;
    if (nl != nullptr) {
      ++pos_;
      ++line_;
      return Got::value;
    }
  }
  return end_or_read_error();
}

}  // namespace roedp
