// Errors of the SQLite layer, as plain values.
//
// A failure reported by SQLite itself keeps its result codes and SQLite's own message unchanged;
// the layer adds a few kinds of its own (a query that expected a row found none, a statement
// given the wrong number of parameters, a column of an unexpected type, a text that holds more
// than one statement, a query refused by the caller's own checks). Callers wrap this value whole
// in their own error records, so nothing here may depend on more than the standard library.
#pragma once

#include <string>

namespace lorvex::sqlite {

enum class ErrorKind {
  Sqlite,               // a failure reported by SQLite: `code`, `extended_code`, `message`
  NoRows,               // a single-row query found nothing
  InvalidQuery,         // refused by the layer or its caller; `message` says why
  WrongParameterCount,  // `message` names the counts
  InvalidColumnType,    // a column read as a type it does not hold (NULL read as text, ...)
  MultipleStatements,   // prepare() was given more than one statement
};

struct Error {
  ErrorKind kind = ErrorKind::Sqlite;
  int code = 0;           // primary result code (SQLITE_*); 0 for the layer's own kinds
  int extended_code = 0;  // extended result code; 0 for the layer's own kinds
  std::string message;

  // The display text: SQLite's message for its own failures ("UNIQUE constraint failed: ..."),
  // "Query returned no rows" for NoRows, and the layer's message for the other kinds.
  std::string to_string() const;

  static Error no_rows();
  static Error invalid_query(std::string message);
  static Error wrong_parameter_count(int given, int needed);
};

}  // namespace lorvex::sqlite
