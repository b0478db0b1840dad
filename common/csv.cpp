/*
 * Turns CSV text into rows of fields, and single fields back into CSV text. The parser makes one
 * pass over the characters: inside a quoted part commas and line breaks are plain data, outside it
 * they end a field or a row.
 */
#include "common/csv.hpp"

#include <stdexcept>

namespace roedp {

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // any marks a row that has begun even if its field is empty: a, gives two fields and "" alone
  // gives one, while a blank line gives no row.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      // Moved-from objects hold unspecified contents, so both are cleared before reuse.
      field.clear();
      row.clear();
      any = false;
    } else {
      field.push_back(c);
    }
  }
  if (quoted) throw std::runtime_error("a quoted field is not closed");
  // Text that ends without a line break still yields its last row.
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string csv_quoted(std::string_view s) {
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

std::string csv_field(std::string_view s) {
  const bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  return quote ? csv_quoted(s) : std::string(s);
}

}  // namespace roedp
