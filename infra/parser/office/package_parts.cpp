// Core title, media assets and relationship targets. Invariants: nothing here reads an entry
// except through the budgeted readers, and only media collection reports a failure.
#include "infra/parser/office/package_parts.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/parser/image/image_document.h"
#include "infra/parser/office/office_text.h"
#include "infra/parser/office/xml_events.h"

namespace lorvex::parser::office {

std::string_view final_path_component(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // A path that ends in a separator or in ".." is returned whole, so the result is empty only for
  // an empty path. It is a view into `path` and must not outlive it.
  if (last.empty() || last == "..") return path;
  return last;
}

std::optional<std::string> read_core_title(const ZipArchive& archive, ZipBudget& budget,
                                           std::string_view kind) {
  auto entry = archive.open_entry_by_name("docProps/core.xml");
  // The title is optional: a missing entry or a failed read both give nothing, and the error is
  // dropped.
  if (!entry) return std::nullopt;
  auto text = read_zip_entry_text(*entry, budget, kind);
  if (!text) return std::nullopt;

  XmlEventReader reader(*text, XmlReaderOptions{.trim_text = true});
  std::optional<std::string> title;
  bool in_title = false;
  auto is_title = [](const XmlElement& e) {
    return e.local_name() == "title" || e.name() == "dc:title";
  };
  reader.walk([&](const XmlEvent& ev) {
    switch (ev.kind) {
      case XmlEventKind::Start:
        if (is_title(ev.element)) in_title = true;
        return true;
      case XmlEventKind::End:
        // Stops at the first closing title tag. That is why `in_title` never needs resetting and
        // why text after the title is not picked up.
        return !is_title(ev.element);
      case XmlEventKind::Text:
        if (in_title) {
          if (auto resolved = resolve_xml_references(ev.text)) {
            const std::string_view trimmed = trim_unicode(*resolved);
            // Blank text leaves `title` unset, so a title made of spaces gives nothing instead of
            // an empty string.
            if (!trimmed.empty()) title = std::string(trimmed);
          }
        }
        return true;
      case XmlEventKind::Empty:
        // A self-closed title has no text and no End event, so it neither sets the flag nor stops
        // the walk.
        return true;
    }
    return true;
  });
  return title;
}

std::expected<std::vector<ParsedAsset>, ParseRejection> collect_container_media(
    const ZipArchive& archive, std::string_view prefix, ZipBudget& budget, std::string_view kind) {
  std::vector<std::string> selected;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto name = archive.entry_name(i);
    // Entries whose name cannot be had or that cannot be opened are passed over, not reported.
    if (!name || !archive.can_open(i)) continue;
    // A name ending in "/" stands for a directory and has no content to collect.
    if (name->size() >= prefix.size() && name->starts_with(prefix) && !name->ends_with('/')) {
      selected.push_back(std::move(*name));
    }
  }
  std::vector<ParsedAsset> assets;
  for (const std::string& entry_name : selected) {
    auto entry = archive.open_entry_by_name(entry_name);
    if (!entry) continue;
    auto bytes = read_zip_entry_bytes(*entry, budget, kind);
    // Unlike an entry that does not open, a failed read ends the whole collection, and the assets
    // gathered so far are discarded.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    ParsedAsset asset;
    const std::size_t sep = entry_name.find_last_of("/\\");
    const std::string_view last = sep == std::string::npos
                                      ? std::string_view(entry_name)
                                      : std::string_view(entry_name).substr(sep + 1);
    asset.name = (!last.empty() && base::is_valid_utf8(last)) ? std::string(last) : "asset.bin";
    // Needs the name already set and the bytes still in place, as it looks at both; the next line
    // moves the bytes away.
    asset.mime = image::image_mime_type(*bytes, asset.name);
    asset.bytes = std::move(*bytes);
    // The entry name may not be valid UTF-8, and nlohmann::json throws when it dumps such a
    // string, so a lossy copy is stored.
    asset.source_location = Json{{"binding", "unlinked_container_media"},
                                 {"in_body_position", "unverified"},
                                 {"zip_entry", base::utf8_lossy(entry_name)}};
    assets.push_back(std::move(asset));
  }
  return assets;
}

std::map<std::string, std::string> read_relationship_targets(const ZipArchive& archive,
                                                             std::string_view part_name,
                                                             ZipBudget& budget,
                                                             std::string_view kind) {
  std::map<std::string, std::string> targets;
  auto entry = archive.open_entry_by_name(part_name);
  // A missing or unreadable part gives an empty map, which callers cannot tell from a part without
  // relationships.
  if (!entry) return targets;
  auto text = read_zip_entry_text(*entry, budget, kind);
  if (!text) return targets;
  XmlEventReader reader(*text, XmlReaderOptions{.trim_text = true});
  reader.walk([&](const XmlEvent& ev) {
    // A relationship may be written self-closed or with a separate end tag, so both event kinds
    // are taken and End is left out.
    if ((ev.kind != XmlEventKind::Start && ev.kind != XmlEventKind::Empty) ||
        ev.element.local_name() != "Relationship") {
      return true;
    }
    // Declared per element, so an Id without a Target cannot pair with the Target of another
    // relationship; both are collected first, so their order does not matter.
    std::optional<std::string> id, target;
    ev.element.for_each_attribute([&](std::string_view name, std::string_view raw) {
      if (name != "Id" && name != "Target") return;
      auto value = resolve_xml_references(raw);
      if (name == "Id") {
        id = std::move(value);
      } else {
        target = std::move(value);
      }
    });
    // "../media/image1.png" is stored as "image1.png", the form collect_container_media gives
    // asset names. A repeated Id keeps its last target, and the copy is needed because the view
    // points into `target`.
    if (id && target) targets[*id] = std::string(final_path_component(*target));
    return true;
  });
  return targets;
}

}  // namespace lorvex::parser::office
