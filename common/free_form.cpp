/*
 * Appends numbers and logicals to the line, each set off by a blank and flagged so that following
 * text is too.
 */
#include "common/free_form.hpp"

#include <charconv>
#include <cmath>

namespace roedp {

std::string real_text(double v) {
  // Left to to_chars, these would come out as "nan" or "inf" and gain ".0" below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char tmp[40];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  std::string s(tmp, res.ptr);
  // 3.0 converts to "3" and becomes "3.0"; "1e+20" stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void FreeLine::real(double v) {
  number_start();
  buf_.append(real_text(v));
  after_number_ = true;
}

void FreeLine::integer(long long v) {
  number_start();
  char tmp[24];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, res.ptr);
  after_number_ = true;
}

void FreeLine::logical(bool b) {
  number_start();
  buf_.push_back(b ? 'T' : 'F');
  after_number_ = true;
}

}  // namespace roedp
