#pragma once

// The one table of the values a run reports: each row is a value with its name, unit, long
// name and where it goes (product variable, product global attribute, summary column, day-file
// variable). The product, the summary row and its header and the day file all read it, so a
// name and a value exist once.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "run/verdict/event_result.hpp"

namespace roedp {

/// Where a reported value goes (bits of ReportedValue::goes).
namespace goes {
inline constexpr unsigned variable = 1;   // a scalar variable of the product
inline constexpr unsigned attribute = 2;  // a global attribute of the product
inline constexpr unsigned summary = 4;    // a column of the summary row
inline constexpr unsigned day_file = 8;   // a variable along `event` of the day file
/// The global attribute NAME_units beside the attribute (for readers of attributes alone).
inline constexpr unsigned attribute_units = 16;
inline constexpr unsigned product = variable | attribute;
inline constexpr unsigned everywhere = variable | attribute | summary | day_file;
}  // namespace goes

/// One reported value. An unknown value (a failed run's, or one the method has not) is
/// written as fill: a real variable or attribute as the fill value, an integer or flag
/// variable as -1 (with that _FillValue), a text variable as ""; an unknown integer, flag or
/// text attribute is not written; its summary field is empty.
struct ReportedValue {
  using Value = std::
      variant<std::optional<double>, std::optional<int>, bool, std::string, std::vector<double>>;
  const char* name = nullptr;       // of the product's variable and attribute
  const char* long_name = nullptr;  // of the variable (and of the day file's)
  const char* units = nullptr;      // nullptr for a flag, a code or a text
  const char* comment = nullptr;    // how it is defined; nullptr when the long name says it all
  Value value{};
  /// Of a flag (false true) or a code (0 1 ...): the meaning of each value, blank-separated.
  const char* flag_meanings = nullptr;
  unsigned goes = 0;
  /// The summary's column name when it is not `name`.
  const char* column = nullptr;
  /// A global attribute that holds the comment beside the value's attribute.
  const char* definition = nullptr;
  /// The variables that hold this value's uncertainty (its ancillary_variables attribute).
  const char* ancillary = nullptr;
  /// Only this method has the value: for the other the product has no attribute of it and
  /// its variable at fill (every product has the same variables), the summary field is empty.
  std::optional<Method> only{};
  /// Known for a failed run too (how the run ended, the settings); others are unknown then.
  bool outcome = false;
  /// The summary field is quoted (free text).
  bool quoted = false;
  bool known = true;  // false: written as fill (see above)
  /// The CF standard name of the variable (nullptr: none).
  const char* standard_name = nullptr;

  bool to(unsigned where) const { return (goes & where) != 0; }
  bool applies_to(Method m) const { return !only || *only == m; }
  /// The summary's name of the value.
  const char* column_name() const { return column != nullptr ? column : name; }
};

/// Every value a run reports, in the order of the product's attributes, its variables and the
/// summary's columns; the rows are the same for every method and outcome, only their values
/// differ. A new reported value is a new row here (run/outputs/reported.cpp).
std::vector<ReportedValue> reported_values(const EventResult& r);

/// The header of the summary file: the column names of the table, comma-separated.
std::string summary_header();

/// The summary row of r (no line end).
std::string summary_row(const EventResult& r);

/// The row of the table named `name`, with the values of a default result; absent for a
/// name the table has not (a product of another version).
std::optional<ReportedValue> reported_row(std::string_view name);

}  // namespace roedp
