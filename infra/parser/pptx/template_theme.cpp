// The deck template theme reader; see template_theme.h.
#include "infra/parser/pptx/template_theme.h"

#include <array>
#include <map>

#include "core/helpers/unicode_text.h"
#include "infra/parser/office/xml_events.h"
#include "infra/parser/office/zip_package.h"

namespace lorvex::parser::pptx {
namespace {

using office::XmlEvent;
using office::XmlEventKind;

// The slots whose colours are collected. A colour under another element, such as hlink or the
// format scheme, finds no open slot and is ignored.
constexpr std::array<std::string_view, 10> kSlots = {
    "dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6"};

bool is_slot(std::string_view name) {
  for (std::string_view s : kSlots) {
    if (s == name) return true;
  }
  return false;
}

// The first package part whose name starts with `prefix` and ends with ".xml", at most the
// per-part byte limit read; none when the archive, the walk or the read fails, or nothing matches.
std::optional<std::string> read_first_part(std::span<const std::uint8_t> bytes,
                                           std::string_view prefix) {
  auto archive = office::ZipArchive::open(bytes);
  if (!archive) return std::nullopt;
  const std::uint64_t count = archive->entry_count();
  // Checked before the walk, so an archive of 4097 entries is refused even if its first entry
  // would match.
  if (count > kTemplateMaxEntries) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive->open_index(i);
    // An entry that cannot be opened ends the search; it is not skipped in favour of a later
    // match.
    if (!entry) return std::nullopt;
    const std::string& name = entry->name();
    // The match is case-sensitive and follows archive order, not name order. Relationship parts
    // under the same prefix end in ".xml.rels" and so are passed over.
    if (!name.starts_with(prefix) || !name.ends_with(".xml")) continue;
    // Asking for one byte above the limit tells a part of exactly 8388608 bytes, which is
    // accepted, from a longer one. The first match decides: if it fails, no later part is tried.
    auto text = entry->read_text_up_to(kTemplatePartMaxBytes + 1);
    if (!text || text->size() > kTemplatePartMaxBytes) return std::nullopt;
    return std::move(*text);
  }
  return std::nullopt;
}

std::optional<std::string> attribute(const office::XmlElement& element, std::string_view name) {
  return element.attribute_value(name);
}

// What one pass over the theme collects. `colours` has a key only for slots that gave a usable
// colour, and the fonts stay unset until a non-blank typeface is met, so absence is what the
// caller tests for.
struct ThemeScan {
  std::map<std::string, std::string, std::less<>> colours;
  std::optional<std::string> latin;
  std::optional<std::string> ea;
};

// The theme's colour table and major fonts; false when the theme XML is not well formed.
bool scan_theme(std::string_view xml, ThemeScan& scan) {
  office::XmlEventReader reader(xml, office::XmlReaderOptions{});
  if (reader.error()) return false;
  bool major_font = false;
  // The slot element now open, if there is one. It ties a colour element to the slot around it.
  std::optional<std::string> slot;
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) return true;
    const std::string_view n = ev.element.local_name();
    if (ev.kind == XmlEventKind::End) {
      if (n == "majorFont") major_font = false;
      // Only the slot's own end tag closes it; the end of the colour element or of its children
      // does not.
      if (slot && n == *slot) slot.reset();
      return true;
    }
    if (n == "majorFont") major_font = true;
    // Clears the flag even if no end of majorFont was seen, as with a self-closing one, so that
    // minor fonts are not taken for major ones.
    if (n == "minorFont") major_font = false;
    if (major_font && (n == "latin" || n == "ea")) {
      std::optional<std::string>& face = n == "latin" ? scan.latin : scan.ea;
      auto value = attribute(ev.element, "typeface");
      // The first non-blank typeface wins and is stored untrimmed. A value of two spaces leaves
      // the face unset, and the caller then fills in its default.
      if (value && !helpers::trim_white_space(*value).empty() && !face) face = std::move(*value);
    }
    // A self-closing slot must not open: with no end tag to reset it, the next colour in the theme
    // would be filed under it.
    if (is_slot(n) && ev.kind == XmlEventKind::Start) slot = std::string(n);
    if (slot && (n == "srgbClr" || n == "sysClr")) {
      // For a system colour `val` is a name such as windowText; the hex digits are in `lastClr`.
      auto value = attribute(ev.element, n == "srgbClr" ? "val" : "lastClr");
      if (value) {
        // An unusable value such as "zzz" adds no key, and a later usable colour in the same slot
        // replaces an earlier one.
        if (auto colour = normalize_hex_color(*value)) scan.colours[*slot] = std::move(*colour);
      }
    }
    return true;
  });
  return true;
}

// The slide master's background, once the theme is read; never fails.
std::optional<std::string> master_background(std::span<const std::uint8_t> bytes,
                                             const ThemeScan& scan) {
  // Reads the archive afresh. A failure here means only that there is no background.
  auto xml = read_first_part(bytes, "ppt/slideMasters/");
  if (!xml) return std::nullopt;
  office::XmlEventReader reader(*xml, office::XmlReaderOptions{});
  bool bg_pr = false;
  bool bg_ref = false;
  std::optional<std::string> background;
  reader.walk([&](const XmlEvent& ev) {
    if (ev.kind == XmlEventKind::Text) return true;
    const std::string_view n = ev.element.local_name();
    if (ev.kind == XmlEventKind::End) {
      if (n == "bgPr") bg_pr = false;
      if (n == "bgRef") bg_ref = false;
      return true;
    }
    const bool start = ev.kind == XmlEventKind::Start;
    // A self-closing element has no content, so it leaves the flag off instead of letting later
    // colours count as background.
    if (n == "bgPr") bg_pr = start;
    if (n == "bgRef") bg_ref = start;
    if (n == "srgbClr" && bg_pr) {
      auto value = attribute(ev.element, "val");
      // The first direct colour inside bgPr settles the matter: if it does not normalise, the
      // background stays empty and no other is looked for.
      if (value) background = normalize_hex_color(*value);
      return false;
    }
    if (n == "schemeClr" && bg_ref) {
      auto value = attribute(ev.element, "val");
      if (!value) return false;
      std::string name = *value;
      // Master names are turned into theme slots by this fixed table: "tx2" looks up dk2. Others,
      // such as "accent6", are looked up as they are, and a name without a collected colour gives
      // no background.
      if (name == "bg1") name = "lt1";
      if (name == "bg2") name = "lt2";
      if (name == "tx1") name = "dk1";
      if (name == "tx2") name = "dk2";
      if (auto it = scan.colours.find(name); it != scan.colours.end()) background = it->second;
      return false;
    }
    return true;
  });
  return background;
}

}  // namespace

std::expected<TemplateTheme, std::string_view> parse_template_theme(
    std::span<const std::uint8_t> bytes) {
  // The theme must come first, because the master's scheme colours are resolved against the
  // colours scanned here.
  auto theme_xml = read_first_part(bytes, "ppt/theme/");
  if (!theme_xml) return std::unexpected(kTemplateInvalid);
  ThemeScan scan;
  if (!scan_theme(*theme_xml, scan)) return std::unexpected(kTemplateInvalid);
  TemplateTheme theme;
  // `fields` and `names` run in parallel, and the loop bound is their length; change the three
  // together.
  std::string* fields[] = {&theme.accent1, &theme.accent2, &theme.accent3, &theme.accent5,
                           &theme.lt2,     &theme.dk1,     &theme.dk2};
  const std::string_view names[] = {"accent1", "accent2", "accent3", "accent5",
                                    "lt2",     "dk1",     "dk2"};
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = scan.colours.find(names[i]);
    // These seven slots are required. lt1, accent4 and accent6 may be missing, as they serve only
    // the background lookup.
    if (it == scan.colours.end()) return std::unexpected(kTemplateInvalid);
    *fields[i] = it->second;
  }
  theme.latin_typeface = scan.latin.value_or("Calibri");
  theme.ea_typeface = scan.ea.value_or("Microsoft YaHei");
  theme.background = master_background(bytes, scan);
  return theme;
}

}  // namespace lorvex::parser::pptx
