#pragma once

// Free-form (list-directed) input: the values of a record separated by blanks, tabs or commas,
// read as gfortran's READ(unit, *) reads them, from text held in memory or from a file read
// in blocks (memory bounded by the longest value, not by the file).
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
//
// What is refused at once, because no ti file holds it (binary data, a device such as
// /dev/zero, a wrong file):
// - a value (quoted or not) longer than max_value_length characters;
// - a control byte (NUL and the others below 0x20, and 0x7F) other than tab, CR, line feed
//   and form feed, anywhere: in a value, between values, or in the rest of a record's line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace roedp {

class ListInput {
 public:
  enum class Got { value, end_of_file, error };

  static constexpr std::size_t max_value_length = 4096;

  /// The content must outlive the reader.
  explicit ListInput(std::string_view content) : s_(content), at_eof_(true) {}
  /// Reads the open file descriptor fd in blocks as the values are asked for; fd stays open
  /// and owned by the caller. A read error is reported as an error of the value being read.
  explicit ListInput(int fd) : fd_(fd) {}
  ListInput(const ListInput&) = delete;
  ListInput& operator=(const ListInput&) = delete;

  /// The next value of the current record. end_of_file when the file ends before it (the
  /// record is then incomplete); error when it cannot be read as its kind (see error()).
  Got integer(std::int32_t& v);
  Got real(double& v);
  /// Fills all of v: the first v.size() characters of the text, blank-padded.
  Got text(std::span<char> v);

  /// Ends the current record: the rest of the line of its last value is skipped, and the next
  /// record starts on the next line. error when that rest holds a control byte or cannot be
  /// read; end_of_file when the file ends on that line.
  Got end_record();

  /// The 1-based line of the value last read or refused.
  std::int64_t line() const { return item_line_; }
  /// What was wrong with the value refused, quoting its text, e.g. `cannot read "1.5" as an
  /// integer`.
  const std::string& error() const { return error_; }

 private:
  // What came last before the next value: it decides whether a comma is a null value.
  enum class Sep { record_start, after_value, after_line_end, after_comma };

  Got seek_value();
  Got scan_token(std::string_view& tok);
  bool available(std::size_t n) { return s_.size() - pos_ >= n || refill(n); }
  bool refill(std::size_t n);
  Got end_or_read_error();
  Got refuse(std::string what);
  Got refuse_control(std::string_view text);
  Got refuse_long();
  Got accept(std::size_t length);

  std::string_view s_;         // the text not yet passed over starts at pos_
  std::string block_;          // read from fd_: what s_ views
  int fd_ = -1;                // -1: s_ is the whole text
  bool at_eof_ = false;        // nothing follows s_
  int read_errno_ = 0;         // the read that ended the file early
  bool token_at_eof_ = false;  // the last token scanned ended with the file
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t item_line_ = 1;
  Sep sep_ = Sep::record_start;
  std::string scratch_;  // a real's spelling normalised for conversion, reused
  std::string error_;
};

}  // namespace roedp
