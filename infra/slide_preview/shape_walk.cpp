// The shape tree walk, pictures, tables and charts; see shape_walk.h.
#include "infra/slide_preview/shape_walk.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::slide_preview {
namespace {

struct PlaceholderRef {
  std::string type;
  std::optional<std::string> idx;
};

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3) and clamps to the 64-bit range,
// because casting an out-of-range double to an integer is undefined behaviour. NaN gives 0.
std::int64_t round_saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The literal is 2^63, one more than the largest int64, which a double cannot hold exactly. The
  // comparison must therefore be >=, or 2^63 itself would reach the cast.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Tries the property paths of a shape, a picture and a graphic frame in turn; an element with a ph
// under none of them is not a placeholder and gives nullopt.
std::optional<PlaceholderRef> placeholder_of(const XmlNode& shape) {
  const XmlNode* ph = nullptr;
  for (const char* path : {"nvSpPr/nvPr/ph", "nvPicPr/nvPr/ph", "nvGraphicFramePr/nvPr/ph"}) {
    ph = find_child_path(shape, path);
    if (ph) break;
  }
  if (ph == nullptr) return std::nullopt;
  PlaceholderRef ref;
  const std::string* type = ph->attribute("type");
  // A ph without a type counts as "body", while a missing idx stays empty so that callers can tell
  // it from a real index.
  ref.type = type ? *type : "body";
  if (const std::string* idx = ph->attribute("idx")) ref.idx = *idx;
  return ref;
}

// Folds the types into three groups for matching against the master and for choosing a text style.
// Anything not listed, such as "subTitle", falls into "body".
std::string_view placeholder_category(std::string_view type) {
  if (type == "title" || type == "ctrTitle") return "title";
  if (type == "dt" || type == "ftr" || type == "sldNum") return "footer";
  return "body";
}

// Looks for the counterpart of a placeholder among the direct sp children of a layout or master;
// shapes inside groups are not searched. The result points into root's tree and is valid only as
// long as that tree. A null root gives null, so callers need not check for a missing layout or
// master.
const XmlNode* find_placeholder(const XmlNode* root, std::string_view type,
                                const std::optional<std::string>& idx, bool by_category) {
  if (root == nullptr) return nullptr;
  const XmlNode* tree = find_child_path(*root, "cSld/spTree");
  if (tree == nullptr) return nullptr;
  std::vector<std::pair<const XmlNode*, PlaceholderRef>> candidates;
  for (const XmlNode& c : tree->children) {
    if (c.name != "sp") continue;
    if (auto ref = placeholder_of(c)) candidates.emplace_back(&c, std::move(*ref));
  }
  // In category mode idx is ignored and the first candidate in document order wins.
  if (by_category) {
    for (const auto& [node, ref] : candidates) {
      if (placeholder_category(ref.type) == placeholder_category(type)) return node;
    }
    return nullptr;
  }
  // An index match beats a type match even when the types differ; the exact type is tried only
  // after no candidate has this idx.
  if (idx) {
    for (const auto& [node, ref] : candidates) {
      if (ref.idx && *ref.idx == *idx) return node;
    }
  }
  for (const auto& [node, ref] : candidates) {
    if (ref.type == type) return node;
  }
  return nullptr;
}

const XmlNode* shape_xfrm(const XmlNode* shape) {
  if (shape == nullptr) return nullptr;
  for (const char* path : {"spPr/xfrm", "xfrm", "grpSpPr/xfrm"}) {
    if (const XmlNode* x = find_child_path(*shape, path)) return x;
  }
  return nullptr;
}

// Builds a text shape from an sp, filling gaps from the matching layout and master placeholders.
// Nothing is pushed when no usable position is found or when the shape would have neither a fill
// nor any text.
void text_shape(ShapeCollector& collector, const XmlNode& sp, const GroupTransform& transform) {
  const XmlNode* layout_match = nullptr;
  const XmlNode* master_match = nullptr;
  const std::optional<PlaceholderRef> ph = placeholder_of(sp);
  if (ph) {
    if (ph->idx) layout_match = find_placeholder(collector.layout_root, ph->type, ph->idx, false);
    // Covers a placeholder that has no idx, which can be matched by type alone.
    if (layout_match == nullptr) {
      layout_match = find_placeholder(collector.layout_root, ph->type, std::nullopt, false);
    }
    // The master is matched by category, so a slide's "ctrTitle" finds a master's "title", which
    // an exact comparison would miss.
    master_match = find_placeholder(collector.master_root, ph->type, std::nullopt, true);
  }
  // The nearest xfrm wins: the shape's own, then the layout's, then the master's. The choice
  // depends on the element being present, so an own xfrm that lacks an offset or extent drops the
  // shape and does not fall through to the layout.
  const XmlNode* xfrm = shape_xfrm(&sp);
  if (xfrm == nullptr) xfrm = shape_xfrm(layout_match);
  if (xfrm == nullptr) xfrm = shape_xfrm(master_match);
  if (xfrm == nullptr) return;
  std::optional<ShapeFrame> frame = frame_from_xfrm(transform, *xfrm);
  if (!frame) return;
  TextShape text;
  if (const XmlNode* sppr = sp.child("spPr")) {
    // The fill is read from the shape itself only, unlike the position and the body properties,
    // which may come from the layout or master.
    if (const XmlNode* fill = sppr->child("solidFill")) {
      text.fill = resolve_colour(*collector.colours, fill->children);
    }
    if (const XmlNode* geom = sppr->child("prstGeom")) {
      const std::string* prst = geom->attribute("prst");
      text.ellipse = prst != nullptr && *prst == "ellipse";
    }
  }
  // List styles are collected from the most specific to the most general: shape, layout, master,
  // then the master's text styles. Keep this order, as the position in the chain is all that tells
  // the levels apart.
  std::vector<const XmlNode*> chain;
  for (const XmlNode* s : {&sp, layout_match, master_match}) {
    if (s == nullptr) continue;
    if (const XmlNode* l = find_child_path(*s, "txBody/lstStyle")) chain.push_back(l);
  }
  if (collector.master_root) {
    if (const XmlNode* styles = collector.master_root->child("txStyles")) {
      // A shape that is no placeholder uses otherStyle; titles use titleStyle, and all other
      // placeholders, footers included, use bodyStyle.
      const char* which = !ph                                         ? "otherStyle"
                          : placeholder_category(ph->type) == "title" ? "titleStyle"
                                                                      : "bodyStyle";
      if (const XmlNode* s = styles->child(which)) chain.push_back(s);
    }
  }
  if (const XmlNode* body = sp.child("txBody")) {
    text.paragraphs =
        read_text_body(body->children, chain, *collector.colours, collector.text_budget);
  }
  bool any_run = false;
  for (const PreviewParagraph& p : text.paragraphs) any_run = any_run || !p.runs.empty();
  // Without this, empty placeholders would use up places under the shape limit although they show
  // nothing.
  if (!text.fill && !any_run) return;
  const XmlNode* body_pr = nullptr;
  // The first bodyPr found supplies all the settings below. An attribute missing from it takes the
  // default and is not looked up further along, so a shape with a bare bodyPr does not inherit the
  // layout's anchor.
  for (const XmlNode* s : {&sp, layout_match, master_match}) {
    if (s == nullptr) continue;
    body_pr = find_child_path(*s, "txBody/bodyPr");
    if (body_pr) break;
  }
  if (body_pr) {
    const std::string* anchor = body_pr->attribute("anchor");
    // Only "b" and "ctr" are passed on; a missing or different value becomes "t".
    text.anchor = anchor && *anchor == "b" ? "b" : anchor && *anchor == "ctr" ? "ctr" : "t";
    const char* names[] = {"lIns", "tIns", "rIns", "bIns"};
    for (std::size_t i = 0; i < 4; ++i) {
      // A side without its attribute keeps the default from TextShape, 91440 for left and right
      // and 45720 for top and bottom.
      if (auto v = attr_i64(*body_pr, names[i])) text.insets[i] = *v;
    }
    if (const XmlNode* fit = body_pr->child("normAutofit")) {
      if (auto scale = attr_i64(*fit, "fontScale")) {
        // The attribute counts thousandths of a percent, so 62500 gives 0.625.
        text.font_scale = static_cast<float>(static_cast<double>(*scale) / 100000.0);
      }
    }
  }
  push_shape(collector, {*frame, std::move(text)});
}

std::string lower_ascii(std::string_view s) { return helpers::ascii_lower(s); }

// Decides by the file extension alone, ignoring case, so "media/image1.JPG" gives image/jpeg. A
// target without a dot is compared whole. Other formats give nullopt, which picture turns into a
// placeholder.
std::optional<std::string_view> picture_media_type(std::string_view target) {
  const std::size_t dot = target.rfind('.');
  const std::string ext =
      lower_ascii(dot == std::string_view::npos ? target : target.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// Turns a crop side given in thousandths of a percent into a fraction from 0 to 1: 25000 gives
// 0.25, -5000 gives 0 and 150000 gives 1. A missing side or text that is not wholly a number, such
// as "25%", counts as no crop.
float crop_fraction(const XmlNode& rect, std::string_view side) {
  const std::string* v = rect.attribute(side);
  if (v == nullptr) return 0;
  float value = 0;
  const auto r = std::from_chars(v->data(), v->data() + v->size(), value);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size() || !std::isfinite(value)) return 0;
  return std::clamp(value, 0.0f, 100000.0f) / 100000.0f;
}

// Embeds a picture as a data URL. Once the frame is known, each failure to get the image pushes an
// "image" placeholder, so the page still shows where it belongs; without a frame nothing is
// pushed.
void picture(ShapeCollector& collector, const XmlNode& pic,
             const std::vector<PartRelationship>& relationships, const GroupTransform& transform) {
  const XmlNode* xfrm = find_child_path(pic, "spPr/xfrm");
  if (xfrm == nullptr) return;
  std::optional<ShapeFrame> frame = frame_from_xfrm(transform, *xfrm);
  if (!frame) return;
  // Dereferences frame, so it may be called only after the check above.
  auto placeholder = [&] { push_shape(collector, {*frame, PlaceholderShape{"image"}}); };
  const XmlNode* blip = find_child_path(pic, "blipFill/blip");
  const std::string* embed = blip ? blip->attribute("r:embed") : nullptr;
  const PartRelationship* r = embed ? find_relationship(relationships, *embed) : nullptr;
  if (r == nullptr) return placeholder();
  const std::optional<std::string_view> media = picture_media_type(r->target);
  if (!media) return placeholder();
  const std::optional<std::uint64_t> declared = collector.package->declared_size(r->target);
  // The declared size is tested before the part is read, so an oversized picture is turned down
  // without loading its bytes.
  if (!declared || *declared > kMaxPictureBytes) return placeholder();
  std::optional<std::vector<std::uint8_t>> bytes = collector.package->read_bytes(r->target);
  if (!bytes) return placeholder();
  ImageShape image;
  image.data_url =
      "data:" + std::string(*media) + ";base64," +
      helpers::base64_encode(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
          helpers::Base64Alphabet::Standard, true);
  if (const XmlNode* rect = find_child_path(pic, "blipFill/srcRect")) {
    ImageCrop crop{crop_fraction(*rect, "l"), crop_fraction(*rect, "t"), crop_fraction(*rect, "r"),
                   crop_fraction(*rect, "b")};
    // A crop is kept only if it cuts something and leaves more than 0.1% of both width and height.
    // With l = 0.6 and r = 0.4 nothing would remain, so the crop is dropped and the whole picture
    // is shown.
    if (1 - crop.l - crop.r > 0.001f && crop.l + crop.t + crop.r + crop.b > 0 &&
        1 - crop.t - crop.b > 0.001f) {
      image.crop = crop;
    }
  }
  push_shape(collector, {*frame, std::move(image)});
}

// A point without a value gives an empty string, so a blank category still takes its place in the
// list.
std::string point_text(const XmlNode& pt) {
  const XmlNode* v = pt.child("v");
  return v ? std::string(helpers::trim_white_space(v->text)) : std::string();
}

// Reads a chart from the values cached in its own part; the embedded workbook is not opened.
// Returns nullopt when the part, a supported plot or a series with numbers is missing, and
// graphic_frame then draws a "chart" placeholder.
std::optional<PreviewChart> read_chart(ShapeCollector& collector, const XmlNode& graphic_data,
                                       const std::vector<PartRelationship>& relationships) {
  const XmlNode* ref = graphic_data.child("chart");
  const std::string* id = ref ? ref->attribute("r:id") : nullptr;
  const PartRelationship* r = id ? find_relationship(relationships, *id) : nullptr;
  if (r == nullptr) return std::nullopt;
  // The parsed tree lives in this local and the node pointers below point into it, so everything
  // put into chart has to be a copy.
  std::optional<XmlNode> part = read_xml_part(*collector.package, r->target);
  if (!part) return std::nullopt;
  const XmlNode* plot = find_child_path(*part, "chart/plotArea");
  if (plot == nullptr || plot->children.empty()) return std::nullopt;
  PreviewChart chart;
  const XmlNode* group = nullptr;
  // Only one plot group is read, chosen in the order bar, line, area, pie whatever their order in
  // the document. A chart combining bars and a line is therefore shown as its bars.
  if ((group = plot->child("barChart")) != nullptr) {
    const XmlNode* grouping = group->child("grouping");
    const std::string* val = grouping ? grouping->attribute("val") : nullptr;
    // Only "stacked" is told apart; any other grouping, "percentStacked" included, is reported as
    // a plain "bar".
    chart.kind = val && *val == "stacked" ? "stackedBar" : "bar";
  } else if ((group = plot->child("lineChart")) != nullptr) {
    chart.kind = "line";
  } else if ((group = plot->child("areaChart")) != nullptr) {
    chart.kind = "area";
  } else if ((group = plot->child("pieChart")) != nullptr) {
    chart.kind = "pie";
  } else {
    return std::nullopt;
  }
  // The first series supplies the categories and the point colours for the whole chart.
  const XmlNode* first = group->child("ser");
  if (first) {
    // Categories as cached text; a multi-level cache (as pptxgenjs writes even one level of
    // labels) gives its first level.
    const XmlNode* cache = find_child_path(*first, "cat/strRef/strCache");
    if (cache == nullptr)
      cache = find_child_path(*first, "cat/multiLvlStrRef/multiLvlStrCache/lvl");
    if (cache != nullptr) {
      for (const XmlNode& pt : cache->children) {
        if (pt.name != "pt") continue;
        // Stops after 64 labels, the same limit that the values and point colours have.
        if (chart.categories.size() == 64) break;
        chart.categories.push_back(point_text(pt));
      }
    }
  }
  std::size_t examined = 0;
  for (const XmlNode& ser : group->children) {
    if (ser.name != "ser") continue;
    // Lets four ser elements through and stops at the fifth. Series later dropped for having no
    // numbers count as well, which bounds the work and not just the output.
    if (examined++ == 4) break;
    PreviewChartSeries series;
    if (const XmlNode* cache = find_child_path(ser, "tx/strRef/strCache")) {
      if (const XmlNode* pt = cache->child("pt")) series.name = point_text(*pt);
    }
    if (const XmlNode* cache = find_child_path(ser, "val/numRef/numCache")) {
      std::size_t points = 0;
      for (const XmlNode& pt : cache->children) {
        if (pt.name != "pt") continue;
        // Counts every pt, including those whose text is not a number, so at most 64 are parsed
        // per series.
        if (points++ == 64) break;
        const XmlNode* v = pt.child("v");
        if (v == nullptr) continue;
        const std::string_view t = helpers::trim_white_space(v->text);
        double value = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), value);
        // The whole trimmed text must be a number: "12.5" is kept, "12abc" and an empty value are
        // skipped. from_chars also accepts "nan" and "inf", which double_json later writes as
        // null.
        if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) continue;
        series.values.push_back(value);
      }
    }
    if (series.values.empty()) continue;
    if (const XmlNode* rgb = find_child_path(ser, "spPr/solidFill/srgbClr")) {
      // Only a literal RGB colour is taken; a series coloured through the theme leaves color
      // unset, and its key is then left out of the JSON.
      if (const std::string* val = rgb->attribute("val")) series.color = "#" + *val;
    }
    chart.series.push_back(std::move(series));
  }
  if (chart.series.empty()) return std::nullopt;
  if (first) {
    std::size_t points = 0;
    for (const XmlNode& dpt : first->children) {
      if (dpt.name != "dPt") continue;
      if (points++ == 64) break;
      const XmlNode* rgb = find_child_path(dpt, "spPr/solidFill/srgbClr");
      const std::string* val = rgb ? rgb->attribute("val") : nullptr;
      if (val) chart.point_colors.push_back("#" + *val);
    }
  }
  // The title text of the value axis is used as the unit; blank text leaves it unset.
  if (const XmlNode* unit = find_child_path(*part, "chart/plotArea/valAx/title/tx/rich/p/r/t")) {
    const std::string_view t = helpers::trim_white_space(unit->text);
    if (!t.empty()) chart.unit = std::string(t);
  }
  return chart;
}

// Reads the grid, rows and cells in document order. Column widths and row heights pass through the
// group's scale, as the frame's size does: under a scale of 0.5, a width of 914400 becomes 457200.
TableShape read_table(ShapeCollector& collector, const XmlNode& tbl, const GroupTransform& t) {
  TableShape table;
  if (const XmlNode* grid = tbl.child("tblGrid")) {
    for (const XmlNode& col : grid->children) {
      if (col.name != "gridCol") continue;
      if (auto w = attr_i64(col, "w")) table.columns.push_back(round_saturate(*w * t.scale_x));
    }
  }
  // Table cells have no layout or master chain here, so their text is read with an empty list of
  // styles.
  const std::vector<const XmlNode*> no_styles;
  for (const XmlNode& tr : tbl.children) {
    if (tr.name != "tr") continue;
    PreviewTableRow row;
    // A row without a readable height gets 370840 EMU before scaling.
    row.height =
        round_saturate(static_cast<double>(attr_i64(tr, "h").value_or(370840)) * t.scale_y);
    for (const XmlNode& tc : tr.children) {
      if (tc.name != "tc") continue;
      // A cell marked hMerge is covered by the gridSpan of the cell to its left. Emitting it too
      // would shift the rest of the row: with gridSpan 2, the row would take up three columns
      // where it has two.
      if (const std::string* merge = tc.attribute("hMerge");
          merge && (*merge == "true" || *merge == "1")) {
        continue;
      }
      PreviewTableCell cell;
      if (const XmlNode* body = tc.child("txBody")) {
        cell.paragraphs =
            read_text_body(body->children, no_styles, *collector.colours, collector.text_budget);
      }
      const std::int64_t span = attr_i64(tc, "gridSpan").value_or(1);
      // Zero and negative spans become 1, which also keeps a negative number from wrapping to a
      // huge unsigned one.
      cell.col_span = span < 2 ? 1 : static_cast<std::uint64_t>(span);
      if (const XmlNode* pr = tc.child("tcPr")) {
        if (const XmlNode* fill = pr->child("solidFill")) {
          cell.fill = resolve_colour(*collector.colours, fill->children);
        }
      }
      row.cells.push_back(std::move(cell));
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

// Sorts a graphic frame into table, chart or placeholder. A table is recognised by its tbl child
// and charts and diagrams by the end of the uri. A chart that cannot be read still reaches the
// placeholder at the end, so a frame with a valid position is never silently lost.
void graphic_frame(ShapeCollector& collector, const XmlNode& frame_node,
                   const std::vector<PartRelationship>& relationships,
                   const GroupTransform& transform) {
  // In a graphicFrame the xfrm is a direct child, not inside spPr as for shapes and pictures.
  const XmlNode* xfrm = frame_node.child("xfrm");
  if (xfrm == nullptr) return;
  std::optional<ShapeFrame> frame = frame_from_xfrm(transform, *xfrm);
  if (!frame) return;
  const XmlNode* data = find_child_path(frame_node, "graphic/graphicData");
  if (data) {
    if (const XmlNode* tbl = data->child("tbl")) {
      push_shape(collector, {*frame, read_table(collector, *tbl, transform)});
      return;
    }
  }
  const std::string* uri = data ? data->attribute("uri") : nullptr;
  if (uri && uri->ends_with("/chart") && !data->children.empty()) {
    if (auto chart = read_chart(collector, *data, relationships)) {
      push_shape(collector, {*frame, ChartShape{std::move(*chart)}});
      return;
    }
  }
  std::string what = "unknown";
  if (uri && uri->ends_with("/chart")) what = "chart";
  if (uri && uri->ends_with("/diagram")) what = "smartart";
  push_shape(collector, {*frame, PlaceholderShape{std::move(what)}});
}

// The transform of a group's children; the parent's when the group's own is incomplete.
GroupTransform group_transform(const XmlNode& group, const GroupTransform& p) {
  const XmlNode* xfrm = find_child_path(group, "grpSpPr/xfrm");
  if (xfrm == nullptr) return p;
  const XmlNode* off = xfrm->child("off");
  const XmlNode* ext = xfrm->child("ext");
  const XmlNode* ch_off = xfrm->child("chOff");
  const XmlNode* ch_ext = xfrm->child("chExt");
  if (!off || !ext || !ch_off || !ch_ext) return p;
  const auto ox = attr_i64(*off, "x"), oy = attr_i64(*off, "y");
  const auto ex = attr_i64(*ext, "cx"), ey = attr_i64(*ext, "cy");
  const auto cox = attr_i64(*ch_off, "x"), coy = attr_i64(*ch_off, "y");
  const auto cex = attr_i64(*ch_ext, "cx"), cey = attr_i64(*ch_ext, "cy");
  if (!ox || !oy || !ex || !ey || !cox || !coy || !cex || !cey) return p;
  // A child extent of zero would divide by zero, so that axis keeps a scale of 1.
  const double sx = *cex == 0 ? 1.0 : static_cast<double>(*ex) / static_cast<double>(*cex);
  const double sy = *cey == 0 ? 1.0 : static_cast<double>(*ey) / static_cast<double>(*cey);
  GroupTransform out;
  // Places the child origin on the group's offset, then applies the parent's transform. With off
  // 1000, ext 2000, chOff 500, chExt 1000 and an identity parent, the scale is 2 and off_x is 1000
  // - 500 * 2 = 0; a child at 500 lands on 1000, the group's left edge, and one at 600 on 1200.
  out.off_x = (static_cast<double>(*ox) - static_cast<double>(*cox) * sx) * p.scale_x + p.off_x;
  out.off_y = (static_cast<double>(*oy) - static_cast<double>(*coy) * sy) * p.scale_y + p.off_y;
  out.scale_x = sx * p.scale_x;
  out.scale_y = sy * p.scale_y;
  return out;
}

}  // namespace

// The one place where shapes are added, so the limit holds for all kinds. The flag is set by the
// first shape that does not fit: exactly 500 shapes leave it unset, and the 501st is discarded and
// sets it.
void push_shape(ShapeCollector& collector, PreviewShape shape) {
  if (collector.shapes.size() >= kMaxPreviewShapes) {
    collector.stopped = true;
    return;
  }
  collector.shapes.push_back(std::move(shape));
}

// Maps an xfrm to slide coordinates. All four numbers of off and ext must be readable, otherwise
// there is no frame and callers skip the shape. The group offset moves only the position; width
// and height are just scaled.
std::optional<ShapeFrame> frame_from_xfrm(const GroupTransform& t, const XmlNode& xfrm) {
  const XmlNode* off = xfrm.child("off");
  const XmlNode* ext = xfrm.child("ext");
  if (off == nullptr || ext == nullptr) return std::nullopt;
  const auto x = attr_i64(*off, "x"), y = attr_i64(*off, "y");
  const auto cx = attr_i64(*ext, "cx"), cy = attr_i64(*ext, "cy");
  if (!x || !y || !cx || !cy) return std::nullopt;
  ShapeFrame f;
  f.x = round_saturate(static_cast<double>(*x) * t.scale_x + t.off_x);
  f.y = round_saturate(static_cast<double>(*y) * t.scale_y + t.off_y);
  f.cx = round_saturate(static_cast<double>(*cx) * t.scale_x);
  f.cy = round_saturate(static_cast<double>(*cy) * t.scale_y);
  // Angles are stored in 60000ths of a degree, so 5400000 gives 90. The rotation of an enclosing
  // group is not added.
  if (auto rot = attr_i64(xfrm, "rot"))
    f.rot = static_cast<float>(static_cast<double>(*rot) / 60000.0);
  return f;
}

// Visits the elements in document order and pushes shapes in that order, recursing into groups
// with a combined transform. Callers set skip_placeholders to leave out placeholder elements, at
// any depth. Elements with other names are passed over, including a group's own property nodes.
void walk_shape_tree(ShapeCollector& collector, const std::vector<XmlNode>& elements,
                     const std::vector<PartRelationship>& relationships,
                     const GroupTransform& transform, bool skip_placeholders, std::size_t depth) {
  // Bounds the recursion on deeply nested input; content below the limit is left out without
  // setting stopped. An AlternateContent wrapper uses up a level just as a group does.
  if (depth > kMaxGroupDepth) return;
  for (const XmlNode& e : elements) {
    // Tested before each element, so once the limit is hit inside a nested group, every enclosing
    // loop ends as well.
    if (collector.stopped) return;
    if (e.name == "AlternateContent") {
      // Fallback is preferred over Choice, and only one branch is walked, since walking both would
      // draw the same content twice.
      const XmlNode* chosen = e.child("Fallback");
      if (chosen == nullptr) chosen = e.child("Choice");
      if (chosen) {
        walk_shape_tree(collector, chosen->children, relationships, transform, skip_placeholders,
                        depth + 1);
      }
      continue;
    }
    if (e.name == "grpSp") {
      walk_shape_tree(collector, e.children, relationships, group_transform(e, transform),
                      skip_placeholders, depth + 1);
      continue;
    }
    // Comes after the group case, so a group is always entered and its members are tested one by
    // one in the nested call.
    if (skip_placeholders && placeholder_of(e)) continue;
    if (e.name == "pic") {
      picture(collector, e, relationships, transform);
    } else if (e.name == "sp") {
      text_shape(collector, e, transform);
    } else if (e.name == "graphicFrame") {
      graphic_frame(collector, e, relationships, transform);
    }
  }
}

}  // namespace lorvex::slide_preview
