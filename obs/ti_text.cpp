/*
 * Builds one text line per observation: small helpers each append a value and a blank to the same
 * string, and ti_record_line calls them in field order.
 */
#include "obs/ti_text.hpp"

#include <algorithm>
#include <charconv>

namespace roedp {

namespace {

void real(std::string& s, double v) {
  // The shortest form of a double takes at most 24 characters, so the result of to_chars is not
  // checked.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr).push_back(' ');
}

void integer(std::string& s, std::int32_t v) { s.append(std::to_string(v)).push_back(' '); }

bool plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}

void text(std::string& s, const Lab4& l) {
  std::string t(l.begin(), l.end());
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  // An all-blank label is quoted too, as '', so that the field keeps its place in the line.
  if (!t.empty() && std::all_of(t.begin(), t.end(), plain)) {
    s.append(t).push_back(' ');
    return;
  }
  s.push_back('\'');
  for (const char c : t) {
    // A quote inside is doubled: it's becomes 'it''s'.
    if (c == '\'') s.push_back('\'');
    s.push_back(c);
  }
  s.append("' ");
}

}  // namespace

std::string ti_record_line(const Observation& r) {
  std::string s;
  integer(s, r.lab1);
  integer(s, r.lab2);
  real(s, r.lab3);
  text(s, r.lab4);
  integer(s, r.lab5);
  for (const double v : {r.ele, r.rleo, r.lonleo, r.latleo, r.rgps, r.longps, r.latgps, r.delay})
    real(s, v);
  // Turns the blank after the last value into the line end.
  s.back() = '\n';
  return s;
}

}  // namespace roedp
