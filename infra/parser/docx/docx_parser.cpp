// Word package parser. Invariants: a rejection returns nothing gathered; the structure counts
// body paragraphs outside table cells and table starts; the pending-OCR placeholder replaces the
// Markdown only when there are media and the body produced no text at all.
#include "infra/parser/docx/docx_parser.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/parser/common/warning_code.h"
#include "infra/parser/docx/word_body.h"
#include "infra/parser/office/office_text.h"
#include "infra/parser/office/package_parts.h"
#include "infra/parser/office/xml_events.h"
#include "infra/parser/office/zip_package.h"

namespace lorvex::parser::docx {
namespace {

// Turns a Word package held in memory into a ParsedDocument or a rejection. parse_docx gathers the
// parts it needs from the archive, passes them to convert_word_body and fills the document from
// the result. Failures in the document part or the media end the call, while a missing or
// unreadable styles part only leaves the set of code styles empty. That set comes from
// scan_code_styles, which walks the styles XML once.
constexpr std::string_view kKind = "docx";

}  // namespace

office::CodeStyleSet scan_code_styles(std::string_view styles_xml) {
  office::CodeStyleSet set;
  // Id of the style element seen last. It is empty before the first style, so monospace fonts
  // under docDefaults mark nothing, and it is replaced at the next style rather than cleared when
  // one ends.
  std::optional<std::string> current;
  office::XmlEventReader reader(styles_xml, {});
  // The outcome of the walk is not examined, so XML that breaks off midway still yields the styles
  // found before the break.
  reader.walk([&](const office::XmlEvent& ev) {
    // Self-closed elements arrive as Empty, and name and rFonts are usually written that way, so
    // handling Start alone would miss them.
    if (ev.kind != office::XmlEventKind::Start && ev.kind != office::XmlEventKind::Empty) {
      return true;
    }
    const std::string_view name = ev.element.local_name();
    if (name == "style") {
      current = ev.element.attribute_value("styleId");
      // Dropping an invalid id also stops the name and fonts inside that style from adding
      // anything.
      if (current && !base::is_valid_utf8(*current)) current.reset();
      if (current && office::is_code_style_name(*current)) set.insert(*current);
    } else if (name == "name") {
      const auto value = ev.element.attribute_value("val");
      if (value && current && base::is_valid_utf8(*value) && office::is_code_style_name(*value)) {
        set.insert(*current);
      }
    } else if (name == "rFonts") {
      if (current && office::fonts_are_monospace(ev.element)) set.insert(*current);
    }
    return true;
  });
  return set;
}

ParseResult parse_docx(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  auto archive = office::open_package(bytes, kKind);
  if (!archive) return std::unexpected(std::move(archive.error()));
  office::ZipBudget budget;

  auto document_entry = archive->open_entry_by_name("word/document.xml");
  if (!document_entry) {
    return std::unexpected(
        ParseRejection::corrupt(std::string(kKind), "missing word/document.xml in archive"));
  }
  auto document = office::read_zip_entry_text(*document_entry, budget, kKind);
  if (!document) return std::unexpected(std::move(document.error()));

  const std::string stem = office::file_stem_text(file_name);
  ParsedDocument doc;
  // Without a core title the file stem stands in, so "Report.final.docx" starts out as
  // "Report.final".
  doc.title = office::read_core_title(*archive, budget, kKind).value_or(stem);

  auto media = office::collect_container_media(*archive, "word/media/", budget, kKind);
  if (!media) return std::unexpected(std::move(media.error()));
  doc.assets = std::move(*media);

  const auto targets =
      office::read_relationship_targets(*archive, "word/_rels/document.xml.rels", budget, kKind);

  office::CodeStyleSet code_styles;
  if (auto styles_entry = archive->open_entry_by_name("word/styles.xml")) {
    if (auto styles = office::read_zip_entry_text(*styles_entry, budget, kKind)) {
      code_styles = scan_code_styles(*styles);
    }
  }

  // Works on doc.assets and doc.title in place: it records where each picture is bound and may
  // replace a title that is only the stem. Both must therefore be filled before this call.
  auto body = convert_word_body(*document, code_styles, targets, doc.assets, doc.title, stem);
  if (!body) {
    return std::unexpected(
        ParseRejection::corrupt(std::string(kKind), "XML parsing error: " + body.error()));
  }
  if (body->over_structure_limit)
    return std::unexpected(structure_limit_rejection(std::string(kKind)));
  // Three assets of which the body shows two give "UNLINKED_MEDIA_EXTRACTED:1:word". The
  // subtraction is unsigned and relies on the referenced set never being larger than the assets.
  if (doc.assets.size() != body->referenced_assets.size()) {
    doc.warnings.push_back(warning_code_text(ParserWarningCode::unlinked_media_extracted(
        MediaContainer::Word, doc.assets.size() - body->referenced_assets.size())));
  }
  // An empty body without media is not image-only; it stays a document with empty Markdown.
  const bool image_only = !doc.assets.empty() && !body->has_content;
  if (image_only) {
    doc.markdown = "<!-- pending OCR: embedded image-only document -->";
  } else {
    doc.markdown = std::string(office::trim_unicode(body->markdown));
  }
  doc.pending_ocr = image_only;
  doc.outline = std::move(body->outline);
  doc.source_location = std::move(body->locations);
  doc.structure = Json{{"asset_count", doc.assets.size()},
                       {"format", "docx"},
                       {"image_only", image_only},
                       {"paragraph_count", body->last_body_paragraph},
                       {"table_count", body->table_count}};
  return doc;
}

}  // namespace lorvex::parser::docx
