// The Markdown events the quality gate reads, with the byte range of each in the source.
//
// CommonMark with exactly two extensions, tables and math ($...$ inline, $$...$$ display), parsed
// by md4c. md4c hands text pointers into the source buffer, from which each event's byte range is
// derived; text it synthesises (line breaks, the replacement of NUL) has no range. Event texts are
// views into the source (or into static storage) and live as long as the source does.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::quality {

enum class MdTextKind { Text, Entity, Code, Math, Html };

struct MdTextEvent {
  MdTextKind kind;
  std::string_view text;
  std::optional<std::pair<std::size_t, std::size_t>> range;  // [start, end) in the source
};

struct MdTableShape {
  unsigned columns = 0;                 // column alignments of the delimiter row
  std::vector<unsigned> cells_per_row;  // head row first, then body rows
};

struct MarkdownScan {
  std::vector<MdTextEvent> texts;  // document order
  std::vector<MdTableShape> tables;
};

MarkdownScan scan_markdown(std::string_view markdown);

}  // namespace lorvex::quality
