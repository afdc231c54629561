// Operations around the blanks of a document that the fill tools fill: the blank rule, the short
// preview that identifies a blank to the model, the one-line form of a value, matching a
// placeholder name to a dataset field, and applying the chosen values to the text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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
  std::size_t line = 0;  // 1-based line of `start` (set by `find_document_blanks`)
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

// The blanks of a document as the fill tools number them: the blank rule run over the text
// outside fenced code blocks (an unclosed fence runs to the end), inline code spans and lines
// that are only underscores (rules), never across such a range; placeholder names trimmed, and a
// placeholder of nothing but white space is no blank. More than 200 blanks is refused.
inline constexpr std::size_t kMaxDocumentBlanks = 200;
struct TooManyBlanks {
  bool operator==(const TooManyBlanks&) const = default;
};
std::expected<std::vector<FillBlank>, TooManyBlanks> find_document_blanks(std::string_view text);

// "[占位符 {{name}}]", "[占位符]", "[下划线]" or "[括号]".
std::string blank_label(const FillBlank& blank);

// Each (blank number, text) pair's blank replaced by the text exactly as given, from the last
// blank to the first; none when a blank's range is not on character boundaries of the text.
std::optional<std::string> replace_blanks(std::string_view text, std::span<const FillBlank> blanks,
                                          std::span<const FillAssignment> values);

}  // namespace lorvex::chat
