// See editor_staging.h.
#include "gui/editor_staging.h"

#include <nlohmann/json.hpp>

#include "core/helpers/image_signature.h"
#include "gui/editor_files.h"
#include "infra/common/ids.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"

namespace lorvex::gui {

using json = nlohmann::json;

CommandError editor_invalid_request() {
  return command_error("INVALID_INPUT",
                       i18n::keys::backend::error::editor_invalid_request_1d5378973b,
                       i18n::keys::backend::next::editor_invalid_request_ad025afe03, false);
}

CommandError editor_image_only() {
  return command_error("EDITOR_IMAGE_ONLY", i18n::keys::backend::error::editor_image_only_f06adbfe69,
                       i18n::keys::backend::next::editor_image_only_f29154d2d5, false);
}

CommandError editor_asset_too_large() {
  return command_error("EDITOR_ASSET_TOO_LARGE",
                       i18n::keys::backend::error::editor_asset_too_large_834c66e72a,
                       i18n::keys::backend::next::editor_asset_too_large_2c4c3cfd3e, false);
}

std::string lowercase_extension(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "..") return {};
  const std::size_t dot = last.find_last_of('.');
  // A leading dot marks a hidden name, not an extension, so ".png" has none, while "a.b/photo" has
  // none because only the part after the slash is searched.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) {
    // Plain ASCII arithmetic keeps the result independent of the locale: "PHOTO.JPG" gives "jpg".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string unique_asset_name(std::string_view name, const std::set<std::string>& taken) {
  if (!taken.contains(std::string(name))) return std::string(name);
  const std::size_t slash = name.find_last_of('/');
  const std::size_t final_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.find_last_of('.');
  std::string stem(name);
  std::string ext;
  // The dot must lie inside the final component and not at its start. Otherwise the number goes at
  // the very end: "a.b/photo" becomes "a.b/photo-1" and ".png" becomes ".png-1".
  if (dot != std::string_view::npos && dot > final_start) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot));
  }
  // Every candidate starts from the original stem, so suffixes do not pile up. With "photo.png"
  // and "photo-1.png" taken, n = 1 fails and n = 2 gives "photo-2.png". The set is finite, so a
  // free number is found.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ext;
    if (!taken.contains(candidate)) return candidate;
  }
}

std::optional<std::string> staged_image_mime(std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
  const std::string ext = lowercase_extension(name);
  const auto type = helpers::sniff_image_type(bytes);
  if (!type) return std::nullopt;
  using helpers::ImageType;
  // Both sides must name the same type: JPEG bytes called "photo.png" are refused, as is a name
  // without an extension. A new image type needs its own line here, even when the sniffer already
  // knows it.
  const bool agree = ((ext == "jpg" || ext == "jpeg") && *type == ImageType::Jpeg) ||
                     (ext == "png" && *type == ImageType::Png) ||
                     (ext == "gif" && *type == ImageType::Gif) ||
                     (ext == "webp" && *type == ImageType::WebP) ||
                     (ext == "bmp" && *type == ImageType::Bmp);
  if (!agree) return std::nullopt;
  return std::string(helpers::image_type_mime(*type));
}

std::expected<LatestVersionAssets, CommandError> latest_version_assets(
    vault::Vault& vault, std::string_view document_id) {
  auto versions = library::list_document_versions(vault, std::string(document_id));
  if (!versions) return std::unexpected(map_vault_error(versions.error()));
  // An empty list has to be turned away here, since back() below needs at least one element.
  if (versions->empty()) {
    return std::unexpected(command_error("NO_VERSIONS",
                                         i18n::keys::backend::error::no_versions_0818bd3438,
                                         i18n::keys::backend::next::no_versions_daa8946617, false));
  }
  LatestVersionAssets out;
  // Relies on the list ending with the newest version; the byte total and the names below are both
  // read for this id.
  out.version_id = versions->back().id;
  auto bytes = library::version_asset_bytes(vault, out.version_id);
  if (!bytes) return std::unexpected(map_vault_error(bytes.error()));
  out.bytes = *bytes;
  auto names = library::list_asset_names(vault, out.version_id);
  if (!names) return std::unexpected(map_vault_error(names.error()));
  for (const auto& n : *names) out.names.insert(n.name);
  return out;
}

// Collects copies under the lock, so the caller can use the result after the mutex is released.
StagedNames staged_names_for_document(EditorRequestRegistry& area, std::string_view document_id) {
  StagedNames out;
  std::lock_guard lock(area.staged_mutex);
  for (const auto& [id, entry] : area.staged) {
    // An entry without a document counts for every document, because it may still end up in any of
    // them. One staged for another document is skipped, so its name and size do not matter here.
    if (entry.document_id && *entry.document_id != document_id) continue;
    out.names.insert(entry.name);
    out.bytes += entry.data.size();
  }
  return out;
}

json insert_staged_asset(EditorRequestRegistry& area, std::optional<std::string> document_id,
                         std::string name, std::string mime, std::string source_location,
                         std::span<const std::uint8_t> bytes) {
  std::string id = common::new_uuid_v4();
  // The record copies name, mime and id before they are moved into the entry and the map below;
  // building it later would read moved-from strings. The Base64 encoding also happens here, ahead
  // of the lock, so other users of the area do not wait for it.
  json record{{"stagedId", id},
              {"name", name},
              {"mime", mime},
              {"size", bytes.size()},
              {"dataUrl", make_data_url(mime, bytes)}};
  // Keeps its own copy of the raw bytes, so the caller's buffer may go away after the call.
  StagedEditorAsset entry{std::move(name), std::move(mime), std::move(source_location),
                          std::string(bytes.begin(), bytes.end()), std::move(document_id)};
  std::lock_guard lock(area.staged_mutex);
  area.staged.insert_or_assign(std::move(id), std::move(entry));
  return record;
}

// Runs the checks from cheap to costly: the type from name and bytes, then the vault reads, then
// the total with what is staged. Nothing is inserted until all have passed. Only the document's
// total is judged here; the size of the single image is left to the caller.
std::expected<json, CommandError> stage_editor_asset(EditorRequestRegistry& area,
                                                     vault::Vault& vault,
                                                     const std::string& document_id,
                                                     std::string_view file_name,
                                                     std::span<const std::uint8_t> bytes) {
  auto mime = staged_image_mime(file_name, bytes);
  if (!mime) return std::unexpected(editor_image_only());
  auto existing = latest_version_assets(vault, document_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  StagedNames staged = staged_names_for_document(area, document_id);
  // Raw byte counts are added, not Base64 lengths, and reaching the limit exactly is allowed. With
  // 40,000,000 bytes stored and 8,000,000 staged, a new image may have up to 2,331,648.
  if (existing->bytes + bytes.size() + staged.bytes > kDocumentImageLimit) {
    return std::unexpected(command_error(
        "EDITOR_ASSET_LIMIT_EXCEEDED",
        i18n::keys::backend::error::editor_asset_limit_exceeded_e26fbe4e84,
        i18n::keys::backend::next::editor_asset_limit_exceeded_8dcbe0ffd4, false));
  }
  // Takes the names out of existing, which must not be asked for them afterwards. Merging in the
  // staged names makes the new name avoid both groups.
  std::set<std::string> taken = std::move(existing->names);
  taken.insert(staged.names.begin(), staged.names.end());
  std::string name = unique_asset_name(file_name, taken);
  // Records the name after numbering, so it matches the staged entry even when it differs from the
  // uploaded one.
  const std::string location =
      json{{"byteSize", bytes.size()}, {"file", name}, {"source", "editor upload"}}.dump();
  return insert_staged_asset(area, document_id, std::move(name), std::move(*mime), location, bytes);
}

std::size_t discard_staged(EditorRequestRegistry& area, const std::optional<std::string>& document_id,
                           const std::optional<std::vector<std::string>>& staged_ids) {
  std::lock_guard lock(area.staged_mutex);
  return std::erase_if(area.staged, [&](const auto& item) {
    const auto& [id, entry] = item;
    // An entry without a document passes any document filter, so discarding for one document also
    // removes the unassigned entries unless the id list narrows it.
    const bool doc_match = !document_id || !entry.document_id || *entry.document_id == *document_id;
    // An absent list starts as a match and lets every id through, while a list that is present
    // starts as no match. An empty list therefore removes nothing, and ids that are not staged are
    // simply ignored.
    bool id_match = !staged_ids;
    if (staged_ids) {
      for (const auto& s : *staged_ids) id_match = id_match || s == id;
    }
    return doc_match && id_match;
  });
}

}  // namespace lorvex::gui
