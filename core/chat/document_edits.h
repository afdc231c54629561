// The edit engine of knowledge-base documents: text edits (replace a unique text), line edits
// (replace a range of numbered lines, each also turned into an equivalent unique text edit for
// storage and replay) and the preview of changed lines.
//
// Every operation works on a copy and is all-or-nothing: the first failing edit aborts the call
// and nothing of that call's edits survives. Line breaks of edit texts are adapted to the
// document's convention (CR LF when the document holds any CR LF pair). Changed ranges are
// half-open byte ranges into the returned text, sorted and merged.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::chat {

inline constexpr std::size_t kEditMaxChars = 32000;

struct TextEdit {
  std::string old_text;
  std::string new_text;
  bool operator==(const TextEdit&) const = default;
};

struct LineEdit {
  std::string new_text;
  std::size_t from_line = 0;  // 1-based
  std::size_t to_line = 0;    // inclusive
};

using ChangedRange = std::pair<std::size_t, std::size_t>;

enum class EditErrorKind {
  EmptyOldText,
  NoChange,
  TooLong,
  NoMatch,
  AmbiguousMatch,
  InvalidLineRange,
  OverlappingLines
};

struct EditError {
  EditErrorKind kind;
  std::size_t edit_number = 0;  // 1-based position in the caller's list
  std::size_t line_count = 0;   // InvalidLineRange only
  bool operator==(const EditError&) const = default;
};

struct DocumentEditResult {
  std::string text;
  std::vector<ChangedRange> changed;
};

struct LineEditResult {
  std::string text;
  std::vector<ChangedRange> changed;
  std::vector<TextEdit> replay;  // one per line edit, in ascending from_line order
};

std::expected<DocumentEditResult, EditError> apply_document_edits(std::string_view document,
                                                                  std::span<const TextEdit> edits,
                                                                  bool limit_length);
std::expected<LineEditResult, EditError> apply_text_edits(std::string_view document,
                                                          std::span<const LineEdit> edits);
std::string preview_changed_lines(std::string_view text, std::span<const ChangedRange> ranges);

inline constexpr std::string_view kPreviewCutNote = "\n（其余改动已写入草稿，未列出）";

// Supporting operations.
std::string match_line_endings(std::string_view text, bool document_uses_crlf);

struct UniqueMatch {
  enum class Kind { None, Unique, Ambiguous };
  Kind kind = Kind::None;
  std::size_t position = 0;
};
UniqueMatch find_unique(std::string_view haystack, std::string_view needle);
std::vector<ChangedRange> merge_changed_ranges(std::vector<ChangedRange> ranges);

}  // namespace lorvex::chat
