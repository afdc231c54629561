// Text of PDF reports: widths and baselines from the report fonts, the tokens that know where a
// line may break, the line breaker, the line drawer and the paragraph placer.
//
// The rules suit Chinese mixed with Latin words: every CJK character is a unit of its own, Latin
// words break at spaces (or at characters when one word is wider than the line), closing
// punctuation hangs at the end of a line instead of starting the next, and an opening bracket at
// a break moves down with the text it opens. Lengths are points; pages have their origin at the
// top-left corner with y growing downwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/pdf_report/report_fonts.h"
#include "infra/pdf_report/report_markdown.h"

namespace lorvex::pdf_report {

// The regular and bold faces parsed for measuring (a plain per-character table lookup: no
// shaping, no kerning). Vertical metrics always come from the regular face. The faces read the
// font bytes in place: the `ReportFonts` they were made from must outlive them.
class ReportFaces {
 public:
  // None when either face does not parse.
  static std::optional<ReportFaces> create(const ReportFonts& fonts);
  ReportFaces(ReportFaces&&) noexcept;
  ReportFaces& operator=(ReportFaces&&) noexcept;
  ~ReportFaces();

  // Width of a text at a size; a character without a usable advance counts as half the size.
  float measure(bool bold, std::string_view text, float size) const;
  // The regular face's ascender and descender (negative) at a size.
  float ascender(float size) const;
  float descender(float size) const;

 private:
  struct Impl;
  explicit ReportFaces(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using Rgb = std::array<std::uint8_t, 3>;

struct TextStyle {
  const ReportFaces* faces = nullptr;
  float size = 12;
  bool bold = false;  // forces bold for every run
};

struct TextToken {
  std::string text;
  float width = 0;
  RunStyle style;
  bool is_space = false;
  bool is_newline = false;
  bool no_line_start = false;
};

struct LinePiece {
  std::string text;
  RunStyle style;
  bool operator==(const LinePiece&) const = default;
};

struct TextLine {
  std::vector<LinePiece> pieces;  // neighbours never share a style
  float width = 0;
  std::string text() const;
};

// The horizontal frame lines are placed in; `bars` are the x positions of the quote bars drawn
// beside every line.
struct ContentBox {
  std::vector<float> bars;
  float x = 0;
  float width = 0;
};

struct TextOp {
  std::string text;
  float x = 0;
  float y = 0;  // baseline
  float size = 0;
  bool bold = false;
  Rgb rgb{};
};
struct RectOp {
  float x = 0;
  float y = 0;  // top edge
  float width = 0;
  float height = 0;
  Rgb rgb{};
};
using PageOp = std::variant<TextOp, RectOp>;
using Page = std::vector<PageOp>;

inline constexpr float kPageTop = 72.0F;
inline constexpr float kTopSlack = 72.01F;  // a block starting at or above this never moves
inline constexpr float kPageBottom = 769.9F;

struct LayoutState {
  std::vector<Page> pages;  // drawing always goes to the last page
  const ReportFaces* faces = nullptr;
  float y = kPageTop;

  explicit LayoutState(const ReportFaces* f) : pages(1), faces(f) {}
  void new_page();
  Page& page() { return pages.back(); }
};

inline constexpr std::string_view kNoLineStart = "，。、；：？！）》」』】〕…—”’,.;:?!)]}%、";
inline constexpr std::string_view kNoLineEnd = "（《「『【〔“‘([{";

float measure_text(const ReportFaces& faces, bool bold, std::string_view text, float size);
// Distance from the top of a line box to the baseline, the glyph box centred in the line.
float baseline_offset(const ReportFaces& faces, float line_height, float size);
std::vector<TextToken> tokenize_runs(const Runs& runs, const TextStyle& style);
TextToken measure_token(std::string text, const TextStyle& text_style, RunStyle style);
// Never empty.
std::vector<TextLine> break_lines(const Runs& runs, const TextStyle& style, float max_width);
// align: 0 left, 1 centred, anything else right. Adds line_height to y.
void draw_line(LayoutState& state, const TextLine& line, const ContentBox& box, std::uint8_t align,
               float size, float line_height, Rgb rgb, bool bold);
void place_paragraph(LayoutState& state, const Runs& runs, const ContentBox& box, float size,
                     float line_height, Rgb rgb, bool bold);

}  // namespace lorvex::pdf_report
