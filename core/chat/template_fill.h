// Operations around the blanks of a document that the fill tools fill: the blank rule, the short
// preview that identifies a blank to the model, the one-line form of a value, matching a
// placeholder name to a dataset field, and applying the chosen values to the text.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorvex::chat {

// Named groups "placeholder" ({{name}}, 1 to 64 characters), "underscore" (three or more,
// optionally backslash-escaped) and "bracket" (an empty full-width bracket pair).
const re2::RE2& blank_rule();

enum class BlankKind { Placeholder, Underscore, Bracket };

struct FillBlank {
  BlankKind kind = BlankKind::Placeholder;
  std::string name;        // placeholder kind only: the text between the braces
  std::size_t number = 0;  // 1 for the first blank
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive byte offset
  bool in_table = false;
};

// Every match of the blank rule, in text order, numbered from 1.
std::vector<FillBlank> scan_fill_blanks(std::string_view text);

std::string blank_context(std::string_view text, const FillBlank& blank);
std::string flatten_fill_value(std::string_view value, bool in_table);

struct FieldChoice {
  std::string code;
  std::string name;
};

struct FieldResolution {
  enum class Kind { Match, Ambiguous, NotFound };
  Kind kind = Kind::NotFound;
  std::size_t index = 0;  // into the choices, for Match
};

FieldResolution resolve_fill_field(std::string_view placeholder,
                                   std::span<const FieldChoice> choices);

struct FillAssignment {
  std::size_t blank_number = 0;
  std::string value;
};

enum class FillApplyErrorKind { UnknownBlankNumber, BlankAssignedTwice, EmptyValue };

struct FillApplyError {
  FillApplyErrorKind kind;
  std::size_t blank_number = 0;
  bool operator==(const FillApplyError&) const = default;
};

std::expected<std::string, FillApplyError> apply_fill_values(
    std::string_view text, std::span<const FillBlank> blanks,
    std::span<const FillAssignment> assignments);

}  // namespace lorvex::chat
