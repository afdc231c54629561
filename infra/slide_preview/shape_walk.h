// The shape trees of one slide preview walked into preview shapes: the master's, the layout's
// and the slide's, in that order, through group transforms and alternate content, with the
// placeholder inheritance of positions, text styles and text body settings from the layout and
// master; text bodies with their style chains; pictures inline as data URLs; tables and the
// cached values of charts.
//
// Nothing fails here: shapes without a usable position, unreadable pictures and charts and
// anything beyond the limits are left out or become placeholder shapes. The collector belongs
// to one preview on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/slide_preview/package_reader.h"
#include "infra/slide_preview/preview_records.h"
#include "infra/slide_preview/theme_colours.h"

namespace lorvex::slide_preview {

inline constexpr std::size_t kMaxGroupDepth = 16;
inline constexpr std::uint64_t kMaxPictureBytes = 4'194'304;

struct TextBudget {
  std::uint64_t remaining = kPreviewTextBudget;
  bool truncated = false;
};

struct ShapeCollector {
  std::vector<PreviewShape> shapes;
  TextBudget text_budget;
  PackageReader* package = nullptr;
  const ColourContext* colours = nullptr;
  const XmlNode* layout_root = nullptr;
  const XmlNode* master_root = nullptr;
  bool stopped = false;
};

// Appends under the 500-shape cap; the 501st sets `stopped` and is dropped.
void push_shape(ShapeCollector& collector, PreviewShape shape);

std::optional<ShapeFrame> frame_from_xfrm(const GroupTransform& transform, const XmlNode& xfrm);

// `skip_placeholders` is set for the master's and layout's trees.
void walk_shape_tree(ShapeCollector& collector, const std::vector<XmlNode>& elements,
                     const std::vector<PartRelationship>& relationships,
                     const GroupTransform& transform, bool skip_placeholders, std::size_t depth);

// One paragraph record per "p" child of a text body, looked up along the style chain (list
// styles and text styles, nearest first).
std::vector<PreviewParagraph> read_text_body(const std::vector<XmlNode>& body,
                                             const std::vector<const XmlNode*>& style_chain,
                                             const ColourContext& colours, TextBudget& budget);

}  // namespace lorvex::slide_preview
