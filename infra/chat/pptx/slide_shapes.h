// The shape primitives every generated slide is composed of: one-paragraph text boxes, bullet
// lists, text runs in the theme's typefaces, filled preset shapes, pictures that fill or fit
// their frame, the video element, the footer with its page number, and table rows; and the two
// measures the layouts use, the display width of a text and the estimated height of wrapped text.
//
// Each primitive appends XML to a `SlideWriter` and takes the next shape id from it (the footer
// takes two). Deck text is always escaped. Frames are EMU; sizes whole points.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/pptx/part_texts.h"

namespace lorvex::chat_pptx {

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cx = 0;
  std::int64_t cy = 0;
};

struct SlideWriter {
  explicit SlideWriter(const ThemeSpec& theme) : theme(theme) {}
  std::string xml;
  const ThemeSpec& theme;
  std::uint32_t next_id = 2;  // id 1 is the slide's group shape
};

struct TableStyle {
  std::vector<bool> numeric;  // per column: right-aligned
  std::size_t columns = 0;
  std::int64_t row_height = 0;
  int font_size = 16;
};

void add_run(SlideWriter& w, std::string_view text, int size, bool bold, std::string_view colour);
void add_text_box(SlideWriter& w, std::string_view name, const Rect& frame, std::string_view anchor,
                  std::string_view alignment, std::string_view text, int size, bool bold,
                  std::string_view colour);
void add_bullet_list(SlideWriter& w, const Rect& frame, std::span<const std::string> items,
                     int size, std::string_view colour);
void add_shape(SlideWriter& w, std::string_view name, std::string_view geometry, const Rect& frame,
               std::string_view colour, int opacity);
void add_fill_picture(SlideWriter& w, std::uint32_t pixel_width, std::uint32_t pixel_height,
                      std::string_view description, const Rect& frame);
void add_picture(SlideWriter& w, std::string_view description, const Rect& frame);
void add_video(SlideWriter& w, std::string_view description, const Rect& frame);
void add_footer(SlideWriter& w, std::string_view deck_title, std::uint64_t page_number);
void add_table_row(SlideWriter& w, std::span<const std::string> cells, const TableStyle& style,
                   bool body_row, std::size_t body_row_index);

// At least one ASCII digit and only digits, spaces and $ % + , - . € ¥ once trimmed.
bool is_numeric_text(std::string_view text);
// One unit per character, two for a wide (East Asian) one.
std::uint64_t display_width(std::string_view text);
// The tallest of the texts wrapped at `size` points in `width` EMU; none for no texts.
std::optional<std::int64_t> max_text_height(std::span<const std::string_view> texts, int size,
                                            std::int64_t width);

}  // namespace lorvex::chat_pptx
