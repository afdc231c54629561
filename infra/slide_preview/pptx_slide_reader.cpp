// The slide reader; see pptx_slide_reader.h.
#include "infra/slide_preview/pptx_slide_reader.h"

#include "infra/slide_preview/shape_walk.h"

namespace lorvex::slide_preview {
namespace {

// The solid background of a part's "cSld/bg": its bgPr fill, else its bgRef colour.
std::optional<std::string> background_of(const XmlNode& root, const ColourContext& colours) {
  const XmlNode* bg = find_child_path(root, "cSld/bg");
  if (bg == nullptr) return std::nullopt;
  // A fill whose colour does not resolve falls through to bgRef instead of ending the search.
  if (const XmlNode* fill = find_child_path(*bg, "bgPr/solidFill")) {
    if (auto c = resolve_colour(colours, fill->children)) return c;
  }
  if (const XmlNode* ref = bg->child("bgRef")) return resolve_colour(colours, ref->children);
  return std::nullopt;
}

// Relationship ids mean something only within their own part, so each tree travels with its own
// list.
struct Part {
  std::optional<XmlNode> root;
  std::vector<PartRelationship> relationships;
};

// A null link gives an empty Part, so a missing layout or master passes on as one without a root
// or links.
Part read_part(PackageReader& package, const PartRelationship* link) {
  Part p;
  if (link == nullptr) return p;
  p.root = read_xml_part(package, link->target);
  p.relationships = read_part_relationships(package, link->target);
  return p;
}

void walk_part(ShapeCollector& collector, const Part& part, bool template_tree) {
  if (!part.root) return;
  const XmlNode* tree = find_child_path(*part.root, "cSld/spTree");
  if (tree == nullptr) return;
  walk_shape_tree(collector, tree->children, part.relationships, GroupTransform{}, template_tree,
                  0);
}

}  // namespace

std::expected<SlidePreview, SlidePreviewFailed> parse_pptx_slide(
    std::string key, std::span<const std::uint8_t> bytes, std::uint64_t index) {
  std::optional<PackageReader> package = PackageReader::open(bytes);
  if (!package) return std::unexpected(SlidePreviewFailed{});
  std::optional<XmlNode> presentation = read_xml_part(*package, "ppt/presentation.xml");
  if (!presentation) return std::unexpected(SlidePreviewFailed{});
  const std::vector<PartRelationship> presentation_rels =
      read_part_relationships(*package, "ppt/presentation.xml");

  std::vector<std::string> slides;
  // A list that is present but empty means no slides; only its absence sends the search to the
  // numbered entries. The index counts positions in this vector, not slide numbers.
  if (const XmlNode* list = presentation->child("sldIdLst")) {
    slides = relationship_targets(list->children, "sldId", presentation_rels);
  } else {
    std::vector<SlideEntry> entries = numbered_slide_entries(*package);
    sort_slide_entries(entries);
    for (SlideEntry& e : entries) slides.push_back(std::move(e.name));
  }
  if (index >= slides.size()) return std::unexpected(SlidePreviewFailed{});

  SlidePreview out;
  out.key = std::move(key);
  out.slide_count = slides.size();
  out.index = index;
  if (const XmlNode* size = presentation->child("sldSz")) {
    const auto cx = attr_i64(*size, "cx");
    const auto cy = attr_i64(*size, "cy");
    // One unusable side discards both, so the default size of SlidePreview stays whole.
    if (cx && cy && *cx > 0 && *cy > 0) {
      out.width = *cx;
      out.height = *cy;
    }
  }

  Part slide;
  slide.root = read_xml_part(*package, slides[index]);
  if (!slide.root) return std::unexpected(SlidePreviewFailed{});
  slide.relationships = read_part_relationships(*package, slides[index]);
  // The links form a chain from slide to layout to master to theme, each found only through the
  // one before, so a break loses everything behind it.
  const Part layout = read_part(*package, first_of_kind(slide.relationships, "slideLayout"));
  const Part master = first_of_kind(slide.relationships, "slideLayout") != nullptr
                          ? read_part(*package, first_of_kind(layout.relationships, "slideMaster"))
                          : Part{};

  // Must be filled before the backgrounds and shapes are read, since both resolve colours through
  // it: a name such as bg2 goes through clrMap to a slot such as lt2, then to the theme's value.
  ColourContext colours;
  if (const PartRelationship* theme_link = first_of_kind(master.relationships, "theme")) {
    if (auto theme = read_xml_part(*package, theme_link->target)) {
      if (const XmlNode* scheme = find_child_path(*theme, "themeElements/clrScheme")) {
        for (auto& [slot, value] : theme_colour_entries(*scheme)) {
          colours.theme_colours[slot] = value;
        }
      }
    }
  }
  if (master.root) {
    if (const XmlNode* map = master.root->child("clrMap")) {
      for (const auto& [name, value] : map->attributes) colours.colour_map[name] = value;
    }
  }

  // The part nearest the slide with a background that resolves wins. The cast gives the braced
  // list one element type, because slide is not const and the other two are.
  for (const Part* part : {static_cast<const Part*>(&slide), &layout, &master}) {
    if (!part->root) continue;
    if (auto bg = background_of(*part->root, colours)) {
      out.background = std::move(*bg);
      break;
    }
  }

  ShapeCollector collector;
  // The collector only borrows: these pointers lead to locals of this function, which must stay in
  // place until the last walk.
  collector.package = &*package;
  collector.colours = &colours;
  collector.layout_root = layout.root ? &*layout.root : nullptr;
  collector.master_root = master.root ? &*master.root : nullptr;
  // Later shapes paint over earlier ones, so the slide comes last. A "0" on the slide hides the
  // shapes of both master and layout; a "0" on the layout hides only the master's.
  if (shows_master_shapes(*slide.root)) {
    if (master.root && !(layout.root && !shows_master_shapes(*layout.root))) {
      walk_part(collector, master, true);
    }
    walk_part(collector, layout, true);
  }
  walk_part(collector, slide, false);
  out.shapes = std::move(collector.shapes);
  out.truncated = collector.stopped || collector.text_budget.truncated;
  return out;
}

}  // namespace lorvex::slide_preview
