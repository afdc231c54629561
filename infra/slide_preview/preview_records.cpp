// The preview's JSON form; see preview_records.h.
#include "infra/slide_preview/preview_records.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace lorvex::slide_preview {
namespace {

using json = nlohmann::json;

// A 32-bit float as the double whose shortest text is the float's shortest text, so 0.1f is
// written 0.1 and not 0.10000000149011612.
json float_json(float v) {
  // JSON has no notation for NaN or infinity, so a non-finite float becomes null before any text
  // is made.
  if (!std::isfinite(v)) return nullptr;
  char buffer[64];
  // Without a precision argument, to_chars writes the fewest digits that still read back as the
  // same float. 64 bytes is far more than that needs.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  double out = v;
  // The buffer has no terminating zero, so r.ptr marks the end of the digits. Reading them as a
  // double gives the nearest double to that short text, and this is what the serialiser later
  // prints.
  std::from_chars(buffer, r.ptr, out);
  return out;
}

// A double needs no detour through text, since its own shortest form is what gets printed; only
// the non-finite case is turned into null.
json double_json(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

json optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// Serves both text shapes and table cells, so a change to the run or paragraph keys shows up in
// both.
json paragraphs_json(const std::vector<PreviewParagraph>& paragraphs) {
  // Starting from an explicit array makes an empty list serialise as [] and not null; the other
  // arrays built here do the same.
  json out = json::array();
  for (const PreviewParagraph& p : paragraphs) {
    json runs = json::array();
    for (const PreviewRun& r : p.runs) {
      runs.push_back({{"text", r.text},
                      {"sizePt", float_json(r.size_pt)},
                      {"bold", r.bold},
                      {"italic", r.italic},
                      {"color", optional_text(r.color)},
                      {"font", optional_text(r.font)},
                      {"fontEa", optional_text(r.font_ea)}});
    }
    out.push_back(
        {{"align", p.align}, {"bullet", p.bullet}, {"level", p.level}, {"runs", std::move(runs)}});
  }
  return out;
}

// Writes the frame for every shape, then the fields of whichever alternative the variant holds,
// with "kind" telling the reader which set follows.
json shape_json(const PreviewShape& shape) {
  json out;
  out["frame"] = {{"x", shape.frame.x},
                  {"y", shape.frame.y},
                  {"cx", shape.frame.cx},
                  {"cy", shape.frame.cy},
                  {"rot", float_json(shape.frame.rot)}};
  if (const auto* t = std::get_if<TextShape>(&shape.content)) {
    out["kind"] = "text";
    out["ellipse"] = t->ellipse;
    out["fill"] = optional_text(t->fill);
    out["anchor"] = t->anchor;
    // Written as a four-element array in the order left, top, right, bottom, the order in which
    // text_shape fills it.
    out["insets"] = t->insets;
    out["fontScale"] = float_json(t->font_scale);
    out["paragraphs"] = paragraphs_json(t->paragraphs);
  } else if (const auto* tb = std::get_if<TableShape>(&shape.content)) {
    out["kind"] = "table";
    out["columns"] = tb->columns;
    json rows = json::array();
    for (const PreviewTableRow& r : tb->rows) {
      json cells = json::array();
      for (const PreviewTableCell& c : r.cells) {
        cells.push_back({{"colSpan", c.col_span},
                         {"fill", optional_text(c.fill)},
                         {"paragraphs", paragraphs_json(c.paragraphs)}});
      }
      rows.push_back({{"height", r.height}, {"cells", std::move(cells)}});
    }
    out["rows"] = std::move(rows);
  } else if (const auto* i = std::get_if<ImageShape>(&shape.content)) {
    out["kind"] = "image";
    out["dataUrl"] = i->data_url;
    if (i->crop) {
      out["crop"] = {{"l", float_json(i->crop->l)},
                     {"t", float_json(i->crop->t)},
                     {"r", float_json(i->crop->r)},
                     {"b", float_json(i->crop->b)}};
    } else {
      out["crop"] = nullptr;
    }
  } else if (const auto* c = std::get_if<ChartShape>(&shape.content)) {
    out["kind"] = "chart";
    json chart{{"kind", c->chart.kind}, {"categories", c->chart.categories}};
    if (c->chart.unit) chart["unit"] = *c->chart.unit;
    json series = json::array();
    for (const PreviewChartSeries& s : c->chart.series) {
      json values = json::array();
      // A non-finite point becomes null instead of being dropped, so later values keep their
      // positions in the array.
      for (double v : s.values) values.push_back(double_json(v));
      json one{{"name", s.name}, {"values", std::move(values)}};
      if (s.color) one["color"] = *s.color;
      series.push_back(std::move(one));
    }
    chart["series"] = std::move(series);
    if (!c->chart.point_colors.empty()) chart["pointColors"] = c->chart.point_colors;
    out["chart"] = std::move(chart);
  } else {
    out["kind"] = "placeholder";
    // std::get throws when the variant holds another type, so a new alternative in PreviewShape
    // needs its own branch above this one.
    out["what"] = std::get<PlaceholderShape>(shape.content).what;
  }
  return out;
}

}  // namespace

json slide_preview_json(const SlidePreview& preview) {
  json shapes = json::array();
  for (const PreviewShape& s : preview.shapes) shapes.push_back(shape_json(s));
  return {{"key", preview.key},          {"slideCount", preview.slide_count},
          {"index", preview.index},      {"width", preview.width},
          {"height", preview.height},    {"background", preview.background},
          {"shapes", std::move(shapes)}, {"truncated", preview.truncated}};
}

}  // namespace lorvex::slide_preview
