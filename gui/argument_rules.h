// The argument declarations of the command table: the JSON type each key must have, the rules
// its value is checked against before a handler runs, and the error record a broken rule
// answers. Constant data only; gui/command_list.def names these in its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvex::gui {

// The JSON type an argument must have.
enum class ArgType : std::uint8_t {
  text,       // a string
  boolean,    // true or false
  integer,    // a whole number that fits in 64 signed bits
  number,     // any number
  text_list,  // an array of strings
  json,       // any value
};

// The record a broken rule answers: a CommandError with these keys (rendered when it is sent).
struct ArgError {
  std::string_view code;
  std::string_view message_key;
  std::string_view next_step_key;
  bool retryable = false;
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::json;
  bool optional = false;
  bool trimmed = false;                // text, or each item of a list, loses surrounding blanks
  std::optional<ArgError> blank;       // a text (each item of a list) blank after trimming
  std::optional<ArgError> empty;       // a list without items
  std::size_t max = 0;                 // most characters of a text / items of a list (0: any)
  std::optional<ArgError> over_limit;  // answered above `max`
};

// The rules a row may name for an argument (see gui/command_list.def).
namespace arg_rules {

struct Rule {
  enum class Kind : std::uint8_t { trim, not_blank, not_empty, max_size } kind;
  ArgError error{};
  std::size_t max = 0;
  constexpr void apply(ArgSpec& spec) const {
    switch (kind) {
      case Kind::trim:
        spec.trimmed = true;
        break;
      case Kind::not_blank:
        spec.blank = error;
        break;
      case Kind::not_empty:
        spec.empty = error;
        break;
      case Kind::max_size:
        spec.max = max;
        spec.over_limit = error;
        break;
    }
  }
};

inline constexpr Rule trimmed{Rule::Kind::trim};
constexpr Rule not_blank(ArgError error) { return {Rule::Kind::not_blank, error}; }
constexpr Rule not_empty(ArgError error) { return {Rule::Kind::not_empty, error}; }
// Unicode scalar values of a text (after trimming when the text is trimmed).
constexpr Rule max_chars(std::size_t n, ArgError error) { return {Rule::Kind::max_size, error, n}; }
constexpr Rule max_items(std::size_t n, ArgError error) { return {Rule::Kind::max_size, error, n}; }

}  // namespace arg_rules

}  // namespace lorvex::gui
