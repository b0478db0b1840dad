#pragma once

// The one CSV reader and writer (RFC 4180) of the system: the summaries, the batch's books,
// the day file's input.

#include <string>
#include <string_view>
#include <vector>

namespace roedp {

/// The rows of a CSV text (RFC 4180: quoted fields may hold commas, doubled quotes and line
/// breaks; a line may end in CR LF). Throws std::runtime_error on an unterminated quote.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

/// A field always quoted, embedded quotes doubled (free text).
std::string csv_quoted(std::string_view s);

/// A field quoted only where it must be: a comma, a quote, a line break, or a blank at either
/// end.
std::string csv_field(std::string_view s);

}  // namespace roedp
