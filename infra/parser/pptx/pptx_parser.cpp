// PowerPoint package parser. Invariants: a slide's position is its place in the sorted slide
// list, not the number in its part name; the sort is stable, so parts with equal keys keep their
// archive order; a picture's location comes before its slide's; the last slide that shows an
// asset decides its source location.
#include "infra/parser/pptx/pptx_parser.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "infra/parser/common/warning_code.h"
#include "infra/parser/office/package_parts.h"
#include "infra/parser/office/xml_events.h"
#include "infra/parser/office/zip_package.h"

namespace lorvex::parser::pptx {
namespace {

using office::XmlEvent;
using office::XmlEventKind;

// Turns a presentation package into Markdown, assets, an outline and source locations. The package
// is opened and its presentation part checked first, then the media are collected, because slides
// can only link pictures that are already assets. Each slide part is reduced to a list of
// paragraphs and pictures in document order, and a picture's relationship id is followed through
// the slide's relationships to a media name and from there to the asset. One budget is passed
// through the reads, and a read error returned by them rejects the whole file.
constexpr std::string_view kKind = "pptx";

struct SlideItem {
  bool picture = false;
  std::string text;  // paragraph text, or the picture's relationship id
  // Unset means that no description was found, and the link then shows the media name; an empty
  // description is kept as it is.
  std::optional<std::string> alt;
};

// Walks the XML once, matching elements by local name so that namespace prefixes do not matter. A
// paragraph or picture is added when its element closes, which keeps the items in document order.
std::vector<SlideItem> read_slide_items(std::string_view xml) {
  std::vector<SlideItem> items;
  std::string paragraph;
  bool in_text = false;
  std::optional<std::string> pending_rel, pending_alt;
  office::XmlEventReader reader(xml, office::XmlReaderOptions{.trim_text = true});
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) {
      if (in_text) {
        // A run whose references cannot be resolved is left out, and the paragraph goes on with
        // the next run.
        if (auto resolved = office::resolve_xml_references(ev.text)) paragraph += *resolved;
      }
      return true;
    }
    const std::string_view name = ev.element.local_name();
    // Elements such as blip are often self-closing, so both forms are searched for attributes.
    // Text and paragraph state is set by Start alone, as it relies on a matching End.
    const bool opens = ev.kind == XmlEventKind::Start || ev.kind == XmlEventKind::Empty;
    if (ev.kind == XmlEventKind::Start) {
      if (name == "t") in_text = true;
      if (name == "p") paragraph.clear();
      if (name == "pic") {
        // Ordinary shapes carry cNvPr too, so a description may be left over from one of them;
        // without the reset, a picture lacking its own would inherit it.
        pending_rel.reset();
        pending_alt.reset();
      }
    }
    if (opens && name == "blip") {
      ev.element.for_each_attribute([&](std::string_view attr, std::string_view raw) {
        if (attr == "embed" || attr == "link" || attr == "id") {
          if (auto v = office::resolve_xml_references(raw)) pending_rel = std::move(*v);
        }
      });
    } else if (opens && (name == "docPr" || name == "cNvPr")) {
      ev.element.for_each_attribute([&](std::string_view attr, std::string_view raw) {
        if (attr != "descr" && attr != "title") return;
        auto v = office::resolve_xml_references(raw);
        if (!v) return;
        // The description beats the title in either order: title "Chart" and descr "Sales by year"
        // give "Sales by year" whichever comes first.
        if (attr == "descr" || !pending_alt) pending_alt = std::move(*v);
      });
    }
    if (ev.kind == XmlEventKind::End) {
      if (name == "t") {
        in_text = false;
      } else if (name == "p") {
        // Blank paragraphs are dropped here, so they can become neither a bullet nor the slide's
        // title.
        const std::string_view trimmed = office::trim_unicode(paragraph);
        if (!trimmed.empty()) items.push_back({false, std::string(trimmed), std::nullopt});
      } else if (name == "pic" && pending_rel) {
        items.push_back({true, std::move(*pending_rel), std::move(pending_alt)});
        pending_rel.reset();
        pending_alt.reset();
      }
    }
    return true;
  });
  return items;
}

}  // namespace

ParseResult parse_pptx(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  auto archive = office::open_package(bytes, kKind);
  if (!archive) return std::unexpected(std::move(archive.error()));
  office::ZipBudget budget;

  auto presentation = archive->open_entry_by_name("ppt/presentation.xml");
  if (!presentation) {
    return std::unexpected(
        ParseRejection::corrupt(std::string(kKind), "missing ppt/presentation.xml in archive"));
  }
  // The text is read only to reject a package whose presentation part is unreadable; the slide
  // order does not come from it.
  if (auto text = office::read_zip_entry_text(*presentation, budget, kKind); !text) {
    return std::unexpected(std::move(text.error()));
  }

  ParsedDocument doc;
  doc.title =
      office::read_core_title(*archive, budget, kKind).value_or(office::file_stem_text(file_name));
  auto media = office::collect_container_media(*archive, "ppt/media/", budget, kKind);
  if (!media) return std::unexpected(std::move(media.error()));
  doc.assets = std::move(*media);

  std::vector<std::string> slides;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto name = archive->entry_name(i);
    if (!name || !archive->can_open(i)) continue;
    // The prefix is exactly 16 characters long. Relationship parts under ppt/slides/_rels/ do not
    // match it.
    if (name->size() >= 16 && name->starts_with("ppt/slides/slide") && name->ends_with(".xml")) {
      slides.push_back(std::move(*name));
    }
  }
  // Comparing the names as plain text would put slide10.xml before slide2.xml.
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slide_number_key(a) < slide_number_key(b);
  });

  // A set, so a picture shown on several slides counts once in the comparison with the assets
  // below.
  std::set<std::string> referenced;
  Json outline = Json::array();
  Json locations = Json::array();
  std::string& md = doc.markdown;
  std::size_t position = 0;
  for (const std::string& slide : slides) {
    ++position;
    std::vector<SlideItem> items;
    std::map<std::string, std::string> targets;
    if (auto entry = archive->open_entry_by_name(slide)) {
      auto text = office::read_zip_entry_text(*entry, budget, kKind);
      if (!text) return std::unexpected(std::move(text.error()));
      items = read_slide_items(*text);
      // For ppt/slides/slide3.xml this gives ppt/slides/_rels/slide3.xml.rels.
      const std::string rels =
          "ppt/slides/_rels/" + std::string(office::final_path_component(slide)) + ".rels";
      targets = office::read_relationship_targets(*archive, rels, budget, kKind);
    }
    std::string title = "Slide " + std::to_string(position);
    // The first paragraph becomes the title even when a picture precedes it; a slide without text
    // keeps the numbered default.
    for (const SlideItem& item : items) {
      if (!item.picture) {
        title = item.text;
        break;
      }
    }
    md += "## Slide " + std::to_string(position) + ": " + title + "\n\n";
    bool skipped_title = false;
    for (const SlideItem& item : items) {
      if (!item.picture) {
        // Only the first match is left out, as it already stands in the heading. Paragraphs Plan,
        // Goals, Plan give the heading Plan and the bullets Goals and Plan.
        if (!skipped_title && item.text == title) {
          skipped_title = true;
        } else {
          md += "- " + item.text + "\n";
        }
        continue;
      }
      const auto target = targets.find(item.text);
      // An id without a target, or a target that is not among the assets, yields no link and no
      // location, and the slide carries on.
      if (target == targets.end()) continue;
      auto asset = std::find_if(doc.assets.begin(), doc.assets.end(),
                                [&](const ParsedAsset& a) { return a.name == target->second; });
      if (asset == doc.assets.end()) continue;
      referenced.insert(target->second);
      const std::string& alt = item.alt ? *item.alt : target->second;
      md += "\n![" + alt + "](" + target->second + ")\n\n";
      // A later slide overwrites this value, while the locations list below gains an entry for
      // every showing.
      asset->source_location = Json{{"binding", "in_slide"},
                                    {"rel_id", item.text},
                                    {"slide", position},
                                    {"zip_entry", "ppt/media/" + target->second}};
      locations.push_back(Json{{"asset", target->second}, {"kind", "image"}, {"slide", position}});
    }
    md += "\n";
    outline.push_back(Json{{"level", 2}, {"slide", position}, {"title", title}});
    locations.push_back(
        Json{{"kind", "slide"}, {"slide", position}, {"slide_file", slide}, {"title", title}});
  }

  // Only names found among the assets enter the set, so the subtraction cannot wrap: three assets
  // with two shown report one.
  if (doc.assets.size() != referenced.size()) {
    doc.warnings.push_back(warning_code_text(ParserWarningCode::unlinked_media_extracted(
        MediaContainer::Ppt, doc.assets.size() - referenced.size())));
  }
  // Removes the blank lines left after the last slide. The trimmed text is copied into a new
  // string before md is replaced.
  md = std::string(office::trim_unicode(md));
  doc.outline = std::move(outline);
  doc.source_location = std::move(locations);
  doc.structure =
      Json{{"asset_count", doc.assets.size()}, {"format", "pptx"}, {"slide_count", slides.size()}};
  doc.pending_ocr = false;
  return doc;
}

}  // namespace lorvex::parser::pptx
