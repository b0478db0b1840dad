#pragma once

// Free-form (list-directed) input: the values of a record separated by blanks, tabs or commas,
// read as gfortran's READ(unit, *) reads them, from a whole file held in memory.
//
// What is read as gfortran reads it:
// - blanks, tabs and CR separate values (CRLF line ends work); one comma or semicolon, with
//   blanks around it, is one separator; a line end is a blank, so a record may run over lines;
// - integers [+-]digits; reals in every Fortran spelling (1, 1., .5, 1.5e3, 1.5d3, 1.5q3, 1.5+3,
//   15-1), converted correctly rounded, an underflow reading as zero;
// - texts unquoted (up to a separator) or quoted ('..' or "..", a doubled quote is one, a line
//   end inside adds nothing), only the first characters the field holds kept, blank-padded;
// - the end of the file inside a record (or inside a value cut short by it) ends the input.
//
// What is refused, although gfortran accepts it, because each would silently give a value the
// file does not hold (an error with a message, see error()):
// - null values (two separators in a row, or a comma starting a record): gfortran keeps the
//   variable's previous value, that is a value of the previous record;
// - a slash ending a record before its last value: the items left keep old values too;
// - repeat counts (r*c, r*): a short file spelling of values we never expect, and with nulls;
// - NaN and infinities (NaN, nan(..), Inf, Infinity, any case or sign) and reals beyond the
//   range of a double (gfortran reads 1e999 as an infinity): no field can hold them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace roedp {

class ListInput {
 public:
  enum class Got { value, end_of_file, error };

  /// The content must outlive the reader.
  explicit ListInput(std::string_view content) : s_(content) {}

  /// The next value of the current record. end_of_file when the file ends before it (the
  /// record is then incomplete); error when it cannot be read as its kind (see error()).
  Got integer(std::int32_t& v);
  Got real(double& v);
  /// Fills all of v: the first v.size() characters of the text, blank-padded.
  Got text(std::span<char> v);

  /// Ends the current record: the rest of the line of its last value is skipped, and the next
  /// record starts on the next line.
  void end_record();

  /// The 1-based line of the value last read or refused.
  int line() const { return item_line_; }
  /// What was wrong with the value refused, quoting its text, e.g. `cannot read "1.5" as an
  /// integer`.
  const std::string& error() const { return error_; }

 private:
  // What came last before the next value: it decides whether a comma is a null value.
  enum class Sep { record_start, after_value, after_line_end, after_comma };

  Got seek_value();
  std::string_view token() const;
  bool at_end(std::string_view tok) const { return pos_ + tok.size() == s_.size(); }
  Got refuse(std::string what);
  Got accept(std::size_t length);

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int item_line_ = 1;
  Sep sep_ = Sep::record_start;
  std::string scratch_;  // a real's spelling normalised for conversion, reused
  std::string error_;
};

}  // namespace roedp
