// The slide preview: one slide of a PowerPoint package reduced to positioned shapes that the page
// draws without reading the package itself, and the records one preview collects while the shape
// trees are walked.
//
// Lengths are EMU as signed 64-bit values; colours "#RRGGBB" or "#RRGGBBAA". A preview holds at
// most 500 shapes and 20,000 characters of run text; reaching either limit marks it truncated.
// Nothing stores or caches a preview.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lorvex::slide_preview {

inline constexpr std::size_t kMaxPreviewShapes = 500;
inline constexpr std::uint64_t kPreviewTextBudget = 20'000;
inline constexpr std::int64_t kDefaultSlideWidth = 12'192'000;
inline constexpr std::int64_t kDefaultSlideHeight = 6'858'000;

struct ShapeFrame {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cx = 0;
  std::int64_t cy = 0;
  float rot = 0;  // clockwise degrees of the shape's own transform
};

struct PreviewRun {
  std::string text;  // never empty; a line break is "\n"
  float size_pt = 18;
  bool bold = false;
  bool italic = false;
  std::optional<std::string> color;
  std::optional<std::string> font;
  std::optional<std::string> font_ea;
};

struct PreviewParagraph {
  std::string align = "l";  // l, ctr, r, just
  bool bullet = false;
  std::uint8_t level = 0;
  std::vector<PreviewRun> runs;
};

struct TextShape {
  bool ellipse = false;
  std::optional<std::string> fill;
  std::string anchor = "t";
  std::array<std::int64_t, 4> insets{91440, 45720, 91440, 45720};
  float font_scale = 1;
  std::vector<PreviewParagraph> paragraphs;
};

struct PreviewTableCell {
  std::uint64_t col_span = 1;
  std::optional<std::string> fill;
  std::vector<PreviewParagraph> paragraphs;
};

struct PreviewTableRow {
  std::int64_t height = 0;
  std::vector<PreviewTableCell> cells;
};

struct TableShape {
  std::vector<std::int64_t> columns;
  std::vector<PreviewTableRow> rows;
};

struct ImageCrop {
  float l = 0;
  float t = 0;
  float r = 0;
  float b = 0;
};

struct ImageShape {
  std::string data_url;
  std::optional<ImageCrop> crop;
};

struct PreviewChartSeries {
  std::string name;
  std::vector<double> values;
  std::optional<std::string> color;
};

struct PreviewChart {
  std::string kind;  // bar, stackedBar, line, area, pie
  std::optional<std::string> unit;
  std::vector<std::string> categories;
  std::vector<PreviewChartSeries> series;
  std::vector<std::string> point_colors;
};

struct ChartShape {
  PreviewChart chart;
};

// Content that is not drawn: "image", "chart", "smartart" or "unknown".
struct PlaceholderShape {
  std::string what;
};

struct PreviewShape {
  ShapeFrame frame;
  std::variant<TextShape, TableShape, ImageShape, ChartShape, PlaceholderShape> content;
};

struct SlidePreview {
  std::string key;
  std::uint64_t slide_count = 0;
  std::uint64_t index = 0;
  std::int64_t width = kDefaultSlideWidth;
  std::int64_t height = kDefaultSlideHeight;
  std::string background = "#FFFFFF";
  std::vector<PreviewShape> shapes;
  bool truncated = false;
};

// The JSON the page receives: camelCase keys as in the records above; floats in their shortest
// round-trip form and null when not finite; the chart's `unit`, a series' `color` and an empty
// `pointColors` left out; every other absent value null.
nlohmann::json slide_preview_json(const SlidePreview& preview);

// Maps a shape's own coordinates to slide coordinates: slide = own * scale + offset.
struct GroupTransform {
  double off_x = 0;
  double off_y = 0;
  double scale_x = 1;
  double scale_y = 1;
};

}  // namespace lorvex::slide_preview
