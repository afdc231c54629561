// Display texts of the SQLite layer's errors.
#include "infra/sqlite/error.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace lorvex::sqlite {

// SQLite's own message wins; without one the text comes from the more specific code that is set.
std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::Sqlite:
      if (!message.empty()) return message;
      return sqlite3_errstr(extended_code != 0 ? extended_code : code);
    case ErrorKind::NoRows:
      return "Query returned no rows";
    case ErrorKind::InvalidQuery:
    case ErrorKind::WrongParameterCount:
    case ErrorKind::InvalidColumnType:
    case ErrorKind::MultipleStatements:
      return message;
  }
  // Each enumerator returns inside the switch, so only a value outside the enumeration gets here.
  return message;
}

Error Error::no_rows() { return Error{ErrorKind::NoRows, 0, 0, "Query returned no rows"}; }

Error Error::invalid_query(std::string msg) {
  return Error{ErrorKind::InvalidQuery, 0, 0, std::move(msg)};
}

// Both result codes stay 0 because this is the layer's own finding, not a SQLite result; the
// counts survive only in the text.
Error Error::wrong_parameter_count(int given, int needed) {
  return Error{
      ErrorKind::WrongParameterCount, 0, 0,
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed)};
}

}  // namespace lorvex::sqlite
