// The editor's staging area: images inserted into a document before it is saved, kept in memory
// (AppState::editor_requests->staged) under a new id until the save stores the ones the new text
// uses, or until they are discarded. Vault switches leave them in place; nothing is written to
// disk.
//
// Rules: an image is accepted only when its file name's extension and its first bytes agree
// (png, jpg/jpeg, gif, webp, bmp), at most 8 MiB each; the images of one document (its latest
// version's assets, what is staged for it or for no document, and the new one) stay within
// 48 MiB; a staged name never repeats an asset or staged name of the document ("photo-1.png").
// The area's mutex is held for one pass or one insertion, never across vault work or encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "gui/app_state.h"
#include "gui/command_error.h"

namespace lorvex::vault {
class Vault;
}

namespace lorvex::gui {

inline constexpr std::uint64_t kStagedImageLimit = 8'388'608;
inline constexpr std::uint64_t kDocumentImageLimit = 50'331'648;
inline constexpr std::size_t kStagedBase64Limit = 11'184'812;

// The extension of the final path component, ASCII lower case; empty without one (no dot, a
// leading dot only, "..").
std::string lowercase_extension(std::string_view name);

// `name` when no taken name equals it, else stem + "-" + n + extension for the first free n.
std::string unique_asset_name(std::string_view name, const std::set<std::string>& taken);

// The image type that the name's extension and the content's leading bytes agree on, or nothing.
std::optional<std::string> staged_image_mime(std::string_view name,
                                             std::span<const std::uint8_t> bytes);

struct LatestVersionAssets {
  std::string version_id;
  std::uint64_t bytes = 0;
  std::set<std::string> names;
};
// NO_VERSIONS for a document without versions; vault errors mapped.
std::expected<LatestVersionAssets, CommandError> latest_version_assets(vault::Vault& vault,
                                                                       std::string_view document_id);

struct StagedNames {
  std::set<std::string> names;
  std::uint64_t bytes = 0;
};
// The entries of the document and those of no document.
StagedNames staged_names_for_document(EditorRequestRegistry& area, std::string_view document_id);

// Stores the entry under a new id and answers its record (stagedId, name, mime, size, dataUrl).
nlohmann::json insert_staged_asset(EditorRequestRegistry& area,
                                   std::optional<std::string> document_id, std::string name,
                                   std::string mime, std::string source_location,
                                   std::span<const std::uint8_t> bytes);

// The checks and the staging of one image for a document (editor_stage_asset and its data twin).
std::expected<nlohmann::json, CommandError> stage_editor_asset(EditorRequestRegistry& area,
                                                               vault::Vault& vault,
                                                               const std::string& document_id,
                                                               std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes);

// Removes the entries that match both filters (absent: any); answers how many went.
std::size_t discard_staged(EditorRequestRegistry& area, const std::optional<std::string>& document_id,
                           const std::optional<std::vector<std::string>>& staged_ids);

CommandError editor_invalid_request();
CommandError editor_image_only();
CommandError editor_asset_too_large();

}  // namespace lorvex::gui
