// Images staged for a chat message: staging one image into the application's staged-attachment
// map, the `StagedAttachment` record the page shows, and the two steps of a sending command:
// `check_chat_attachment_budget` (copies of the named images, checked against the per-message
// image limit and the 64 MiB budget) and `drop_staged_attachments` (after the message or task
// was stored).
//
// Locking: the map's mutex is held only across the count and budget checks and the insert (or
// the lookups, or the removals); preparing an image and loading the configuration happen before
// it is taken, and nothing under it touches the vault. A failed call leaves the map as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/chat/store/message_writing.h"

namespace lorvex::gui {

// The most bytes all images of one message (and all staged images together) may take.
inline constexpr std::uint64_t kChatAttachmentBudget = 67'108'864;
// The largest image or document file the staging commands take.
inline constexpr std::uint64_t kChatStagingFileLimit = 10'485'760;

// The staged image as the page shows it: id, MIME type, size, pixel size and the thumbnail's
// data URL, in that key order.
struct StagedAttachment {
  std::string attachment_id;
  std::string mime;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumbnail_data_url;
};
StagedAttachment staged_attachment_view(const StagedImage& image);
nlohmann::json staged_attachment_json(const StagedAttachment& attachment);

// The chat error record of a preparation failure kind (unsupported, too large, over the count,
// invalid, over the budget).
CommandError chat_image_error(chat_images::ChatImageErrorKind kind);

// Prepares the image and stages it: VAULT_NOT_OPEN, the preparation's chat image errors,
// CONFIG_LOAD_FAILED, CHAT_IMAGE_LIMIT (the map already holds `chat.max_attachment_images`
// entries), CHAT_ATTACHMENT_BUDGET (all staged sizes plus this one above 64 MiB).
std::expected<StagedAttachment, CommandError> stage_chat_image(const AppState& state,
                                                               std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes);

// Copies of the staged images the ids name, in the ids' order; the map keeps them. An empty list
// reads nothing. CHAT_IMAGE_LIMIT for more ids than the limit (repeats and unknown ids counted),
// INVALID_INPUT for a repeated or unstaged id, CHAT_ATTACHMENT_BUDGET above 64 MiB in total.
std::expected<std::vector<StagedImage>, CommandError> check_chat_attachment_budget(
    const AppState& state, std::span<const std::string> attachment_ids);

// The bytes of an image attachment: the staged image (a copy; it stays staged, and no vault is
// needed), else the stored one (VAULT_NOT_OPEN without a vault; NOT_FOUND for an id that names
// neither). The map's mutex is held only for the lookup and the copy.
struct AttachmentImage {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
std::expected<AttachmentImage, CommandError> load_attachment_image(const AppState& state,
                                                                   const std::string& id);

// The stored-message form of images that passed the budget check (the copies are moved).
std::vector<chat_store::ImageAttachmentRecord> image_attachment_records(
    std::vector<StagedImage> images);

// Removes the ids from the map; unknown ids are ignored.
void drop_staged_attachments(const AppState& state, std::span<const std::string> attachment_ids);

}  // namespace lorvex::gui
