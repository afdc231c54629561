// Report text measuring and line breaking; see the header. The faces are read with HarfBuzz's
// OpenType tables (character map, horizontal metrics, vertical metrics with variations).
#include "infra/pdf_report/report_text.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "core/base/utf8.h"

namespace lorvex::pdf_report {
namespace {

// Text becomes lines in three steps: tokenize_runs cuts styled runs into measured words, wide
// characters, spaces and newlines, break_lines fills lines with them greedily, and draw_line turns
// a line into page operations at the layout state's y. place_paragraph joins these steps and opens
// a new page when a line would pass the bottom. All widths come from ReportFaces, which adds up
// plain glyph advances from two HarfBuzz faces without shaping, so breaking and drawing must
// measure with the same size and boldness. The faces do not copy the font bytes, which must
// outlive them.
struct Face {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  unsigned glyph_count = 0;
  float units_per_em = 1000;

  Face() = default;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  ~Face() {
    if (font != nullptr) hb_font_destroy(font);
    if (face != nullptr) hb_face_destroy(face);
    if (blob != nullptr) hb_blob_destroy(blob);
  }

  bool open(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
    if (bytes.empty()) return false;
    // The bytes belong to the process-wide font cache, which outlives every face.
    blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                          nullptr);
    // Bytes that are no font have a face count of 0, so they are refused here whatever the index.
    if (index >= hb_face_count(blob)) return false;
    face = hb_face_create(blob, index);
    glyph_count = hb_face_get_glyph_count(face);
    const unsigned upem = hb_face_get_upem(face);
    if (glyph_count == 0 || upem == 0) return false;
    units_per_em = static_cast<float>(upem);
    font = hb_font_create(face);
    // Advances then come out in font units, which measure scales to the wanted size.
    hb_font_set_scale(font, static_cast<int>(upem), static_cast<int>(upem));
    return true;
  }

  float advance_units(char32_t c) const {
    hb_codepoint_t glyph = 0;
    // A character the font lacks is measured as glyph 0, the font's placeholder for missing
    // characters. The result -1 means that no usable advance exists, and measure then puts in its
    // own width.
    if (!hb_font_get_nominal_glyph(font, c, &glyph)) glyph = 0;
    if (glyph >= glyph_count) return -1;
    const hb_position_t advance = hb_font_get_glyph_h_advance(font, glyph);
    if (advance < 0 || advance > 65535) return -1;
    return static_cast<float>(advance);
  }
};

// The range 0x09 to 0x0D includes the newline, and U+3000 also lies inside the wide ranges below.
// tokenize_runs therefore tests for newline first, then white space, then wide characters.
// No-break spaces count too and become ordinary spaces.
bool is_white_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Each of these characters becomes a token of its own, so a line may break on either side of it
// without a space.
bool is_wide_char(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Whole characters are compared, so an empty string or a run of two members is not found, as it
// would be by a plain substring search. The loop relies on utf8_next moving pos forward even on
// bytes it cannot decode.
bool set_contains(std::string_view set, std::string_view character) {
  std::size_t pos = 0;
  while (pos < set.size()) {
    const std::size_t start = pos;
    base::utf8_next(set, pos);
    if (set.substr(start, pos - start) == character) return true;
  }
  return false;
}

// Only a text of exactly one character can match: a closing mark alone may be in the set, but a
// word ending in that mark is not.
bool single_char_in(std::string_view text, std::string_view set) {
  std::size_t pos = 0;
  if (!base::utf8_next(text, pos) || pos != text.size()) return false;
  return set_contains(set, text);
}

// The byte offset where the last character of the text starts.
std::size_t last_char_start(std::string_view text) {
  // Continuation bytes are stepped over backwards: in a text of three three-byte characters the
  // search goes from 9 to 6. An empty text gives 0.
  std::size_t pos = text.size();
  while (pos > 0) {
    --pos;
    if (!base::is_utf8_continuation(static_cast<unsigned char>(text[pos]))) break;
  }
  return pos;
}

void append_token(TextLine& line, const TextToken& token) {
  line.width += token.width;
  // Neighbouring tokens of one style join into one piece, so draw_line emits one text operation
  // for them instead of one for each word.
  if (!line.pieces.empty() && line.pieces.back().style == token.style) {
    line.pieces.back().text += token.text;
  } else {
    line.pieces.push_back(LinePiece{token.text, token.style});
  }
}

void trim_line_end(TextLine& line, const TextStyle& style) {
  while (!line.pieces.empty()) {
    LinePiece& last = line.pieces.back();
    if (last.text.empty() || last.text.back() != ' ') break;
    last.text.pop_back();
    line.width -= measure_text(*style.faces, style.bold || last.style.bold, " ", style.size);
    if (last.text.empty()) line.pieces.pop_back();
  }
}

}  // namespace

struct ReportFaces::Impl {
  Face regular;
  Face bold;
  // Both values are in font units of the regular face and serve bold text too, so regular and bold
  // pieces of a line share one baseline.
  float ascender_units = 0;
  float descender_units = 0;
};

ReportFaces::ReportFaces(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReportFaces::ReportFaces(ReportFaces&&) noexcept = default;
ReportFaces& ReportFaces::operator=(ReportFaces&&) noexcept = default;
// The destructor and the moves are defined here because deleting through the unique_ptr needs the
// complete Impl. A moved-from object has no Impl and must not be measured with.
ReportFaces::~ReportFaces() = default;

std::optional<ReportFaces> ReportFaces::create(const ReportFonts& fonts) {
  auto impl = std::make_unique<Impl>();
  if (!impl->regular.open(fonts.regular, fonts.regular_index) ||
      !impl->bold.open(fonts.bold, fonts.bold_index)) {
    return std::nullopt;
  }
  hb_font_extents_t extents{};
  hb_font_get_h_extents(impl->regular.font, &extents);
  impl->ascender_units = static_cast<float>(extents.ascender);
  impl->descender_units = static_cast<float>(extents.descender);
  return ReportFaces(std::move(impl));
}

float ReportFaces::measure(bool bold, std::string_view text, float size) const {
  const Face& face = bold ? impl_->bold : impl_->regular;
  const float scale = size / face.units_per_em;
  float width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::utf8_next(text, pos);
    const float units = c ? face.advance_units(*c) : -1;
    // Bytes that are not UTF-8 and glyphs without a usable advance count as half the size, 7
    // points at size 14, so the width never shrinks.
    width += units < 0 ? size * 0.5F : units * scale;
  }
  return width;
}

float ReportFaces::ascender(float size) const {
  return impl_->ascender_units * (size / impl_->regular.units_per_em);
}
float ReportFaces::descender(float size) const {
  return impl_->descender_units * (size / impl_->regular.units_per_em);
}

std::string TextLine::text() const {
  std::string out;
  for (const LinePiece& piece : pieces) out += piece.text;
  return out;
}

void LayoutState::new_page() {
  pages.emplace_back();
  y = kPageTop;
}

float measure_text(const ReportFaces& faces, bool bold, std::string_view text, float size) {
  return faces.measure(bold, text, size);
}

float baseline_offset(const ReportFaces& faces, float line_height, float size) {
  const float asc = faces.ascender(size);
  const float desc = faces.descender(size);
  // The text's height is centred in the line. With ascender 12, descender -3 and line height 20,
  // the spare 5 is halved and the baseline lies 12 + 2.5 = 14.5 below the line's top. The
  // descender is negative, hence the subtraction.
  return asc + (line_height - (asc - desc)) / 2;
}

TextToken measure_token(std::string text, const TextStyle& text_style, RunStyle style) {
  TextToken token;
  token.width =
      measure_text(*text_style.faces, text_style.bold || style.bold, text, text_style.size);
  token.is_space = text == " ";
  token.is_newline = text == "\n";
  token.no_line_start = single_char_in(text, kNoLineStart);
  token.style = style;
  // The move comes last because the width and the flags above still read the text.
  token.text = std::move(text);
  return token;
}

std::vector<TextToken> tokenize_runs(const Runs& runs, const TextStyle& style) {
  std::vector<TextToken> tokens;
  for (const StyledRun& run : runs) {
    std::string word;
    // The word also ends with its run, so a change of style inside a word makes two tokens and a
    // line may break between them.
    auto end_word = [&] {
      if (!word.empty()) tokens.push_back(measure_token(std::exchange(word, {}), style, run.style));
    };
    std::size_t pos = 0;
    const std::string_view text = run.text;
    while (pos < text.size()) {
      const std::size_t start = pos;
      auto decoded = base::utf8_next(text, pos);
      if (!decoded) continue;  // not UTF-8: dropped
      const char32_t c = *decoded;
      if (c == U'\n') {
        end_word();
        tokens.push_back(measure_token("\n", style, run.style));
      } else if (is_white_space_char(c)) {
        end_word();
        // The test looks at the last token of any run, so spaces on both sides of a style change
        // still give a single one.
        if (tokens.empty() || !tokens.back().is_space) {
          tokens.push_back(measure_token(" ", style, run.style));
        }
      } else if (is_wide_char(c)) {
        end_word();
        tokens.push_back(
            measure_token(std::string(text.substr(start, pos - start)), style, run.style));
      } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
        // Control characters are dropped without ending the word, so the letters around one stay
        // together.
        word.append(text.substr(start, pos - start));
      }
    }
    end_word();
  }
  return tokens;
}

std::vector<TextLine> break_lines(const Runs& runs, const TextStyle& style, float max_width) {
  std::vector<TextToken> tokens = tokenize_runs(runs, style);
  // A deque lets the characters of a split word go back to the front and pass through the same
  // rules as other tokens.
  std::deque<TextToken> queue(std::make_move_iterator(tokens.begin()),
                              std::make_move_iterator(tokens.end()));
  std::vector<TextLine> lines;
  TextLine current;
  while (!queue.empty()) {
    TextToken token = std::move(queue.front());
    queue.pop_front();
    // The small allowance keeps rounding in the summed widths from pushing out a token that fits
    // exactly.
    const bool fits = current.width + token.width <= max_width + 0.01F;
    if (token.is_newline) {
      // An empty current line is stored as well, so two newlines in a row leave a blank line.
      lines.push_back(std::exchange(current, {}));
      continue;
    }
    if (token.is_space) {
      // A space never starts a line, and one that does not fit ends the line and disappears.
      if (current.pieces.empty()) continue;
      if (fits) {
        append_token(current, token);
      } else {
        lines.push_back(std::exchange(current, {}));
      }
      continue;
    }
    if (fits) {
      append_token(current, token);
      continue;
    }
    // A character that may not start a line is kept on this one, so a line can be wider than
    // max_width.
    if (token.no_line_start && !current.pieces.empty()) {
      append_token(current, token);
      continue;
    }
    // An overlong word is split into characters that first fill the room left. With max_width 100,
    // 30 used and 25 letters of 10, the lines take 7, 10 and 8 letters. Pieces have one character
    // and are not split again, so the loop ends.
    if (token.width > max_width && base::utf8_char_count(token.text) > 1) {
      std::vector<TextToken> pieces;
      std::size_t pos = 0;
      while (pos < token.text.size()) {
        const std::size_t start = pos;
        base::utf8_next(token.text, pos);
        pieces.push_back(measure_token(token.text.substr(start, pos - start), style, token.style));
      }
      queue.insert(queue.begin(), std::make_move_iterator(pieces.begin()),
                   std::make_move_iterator(pieces.end()));
      continue;
    }
    // A single character wider than the box is placed anyway, since no later line would offer more
    // room.
    if (current.pieces.empty()) {
      append_token(current, token);
      continue;
    }
    std::optional<TextToken> carried;
    LinePiece& last = current.pieces.back();
    const std::size_t cut = last_char_start(last.text);
    // A character that may not end a line, such as an opening bracket in the set, moves down in
    // front of the token that follows it. Only one character is carried.
    if (set_contains(kNoLineEnd, std::string_view(last.text).substr(cut))) {
      carried = measure_token(last.text.substr(cut), style, last.style);
      last.text.resize(cut);
      current.width -= carried->width;
      if (last.text.empty()) current.pieces.pop_back();
    }
    lines.push_back(std::exchange(current, {}));
    if (carried) append_token(current, *carried);
    append_token(current, token);
  }
  // Empty input still gives one empty line, while a final newline adds no blank line after it.
  if (!current.pieces.empty() || lines.empty()) lines.push_back(std::move(current));
  for (TextLine& line : lines) trim_line_end(line, style);
  return lines;
}

void draw_line(LayoutState& state, const TextLine& line, const ContentBox& box, std::uint8_t align,
               float size, float line_height, Rgb rgb, bool bold) {
  Page& page = state.page();
  for (float bar : box.bars) {
    // A bar is drawn for one line's height at a time, so the bars of successive lines on a page
    // join into one stroke.
    page.push_back(RectOp{bar, state.y, 2, line_height, Rgb{0x9C, 0xA3, 0xAF}});
  }
  float offset = 0;
  // 0 is left, 1 is centre and other values are right.
  if (align == 1) {
    offset = (box.width - line.width) * 0.5F;
  } else if (align != 0) {
    offset = box.width - line.width;
  }
  // A line wider than the box would get a negative offset; it starts at the left edge and runs
  // over on the right.
  float pen = box.x + std::max(offset, 0.0F);
  const float baseline = baseline_offset(*state.faces, line_height, size);
  for (const LinePiece& piece : line.pieces) {
    const bool piece_bold = bold || piece.style.bold;
    const float w = measure_text(*state.faces, piece_bold, piece.text, size);
    if (piece.style.code) {
      // The band is added before its text because operations are drawn in order and it would
      // otherwise cover the glyphs.
      page.push_back(RectOp{pen, state.y + 1, w, line_height - 2, Rgb{0xF3, 0xF4, 0xF6}});
    }
    page.push_back(TextOp{piece.text, pen, state.y + baseline, size, piece_bold,
                          piece.style.muted ? Rgb{0x6B, 0x72, 0x80} : rgb});
    pen += w;
  }
  state.y += line_height;
}

void place_paragraph(LayoutState& state, const Runs& runs, const ContentBox& box, float size,
                     float line_height, Rgb rgb, bool bold) {
  const TextStyle style{state.faces, size, bold};
  for (const TextLine& line : break_lines(runs, style, box.width)) {
    // Near the top of a page no new one is opened, so a line too tall for the page is drawn there
    // instead of leaving an empty page behind.
    if (state.y > kTopSlack && state.y + line_height > kPageBottom) state.new_page();
    draw_line(state, line, box, 0, size, line_height, rgb, bold);
  }
}

}  // namespace lorvex::pdf_report
