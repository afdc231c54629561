// See attachment_staging.h.
#include "gui/chat/attachment_staging.h"

#include <nlohmann/json.hpp>
#include <set>

#include "gui/chat/chat_error_map.h"
#include "gui/editor_files.h"
#include "gui/vault_access.h"
#include "infra/chat/store/attachments.h"

namespace lorvex::gui {

using chat_images::ChatImageErrorKind;

// Keeps prepared images in a shared in-memory map until a message is sent, and answers reads for
// both staged and stored images. Staging checks the new image against the count and byte limits,
// then inserts it. A send first takes checked copies, turns them into store records, and drops the
// staged entries last, so a send that fails in between still finds its images in the map. Each
// access to the map takes the attachments mutex, because the checks hold only while no other
// thread can change the map.
StagedAttachment staged_attachment_view(const StagedImage& image) {
  return StagedAttachment{image.id,    image.mime,   image.size,
                          image.width, image.height, make_data_url(image.mime, image.thumbnail)};
}

nlohmann::json staged_attachment_json(const StagedAttachment& a) {
  // nlohmann's object sorts its keys; the page reads members by name, never by position.
  return nlohmann::json{{"attachmentId", a.attachment_id},
                        {"mime", a.mime},
                        {"size", a.size},
                        {"width", a.width},
                        {"height", a.height},
                        {"thumbnailDataUrl", a.thumbnail_data_url}};
}

CommandError chat_image_error(ChatImageErrorKind kind) {
  switch (kind) {
    case ChatImageErrorKind::unsupported:
      return map_chat_error("CHAT_IMAGE_UNSUPPORTED", false);
    case ChatImageErrorKind::too_large:
      return map_chat_error("CHAT_IMAGE_TOO_LARGE", false);
    case ChatImageErrorKind::over_count:
      return map_chat_error("CHAT_IMAGE_LIMIT", false);
    case ChatImageErrorKind::invalid:
      // Leaves the switch for the shared return below, which also answers a value that matches no
      // enumerator.
      break;
    case ChatImageErrorKind::over_budget:
      return map_chat_error("CHAT_ATTACHMENT_BUDGET", false);
  }
  return map_chat_error("CHAT_IMAGE_INVALID", false);
}

std::expected<StagedAttachment, CommandError> stage_chat_image(
    const AppState& state, std::string_view file_name, std::span<const std::uint8_t> bytes) {
  // The vault is only tested for being open, not read; doing this first avoids preparing an image
  // when there is no vault.
  if (auto vault = require_open_vault(*state.vault_slot); !vault) {
    return std::unexpected(std::move(vault.error()));
  }
  auto prepared = chat_images::sniff_image_type(file_name, bytes);
  if (!prepared) return std::unexpected(chat_image_error(prepared.error()));
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::uint64_t limit = config->chat.max_attachment_images;

  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.attachments_mutex);
  // The new image is counted in: with a limit of 4, three staged images let a fourth in (3 + 1 =
  // 4), and a fifth is refused. The check and the insert share one lock, so two concurrent calls
  // cannot both take the last place.
  if (staging.attachments.size() + 1 > limit) {
    return std::unexpected(map_chat_error("CHAT_IMAGE_LIMIT", false));
  }
  // The sum starts from the new image and adds those already staged. With images of 10,485,760
  // bytes, six total 62,914,560 and fit; a seventh makes 73,400,320 and exceeds the 67,108,864
  // budget. A total exactly equal to the budget passes.
  std::uint64_t total = prepared->size;
  for (const auto& [id, image] : staging.attachments) total += image.size;
  if (total > kChatAttachmentBudget) {
    return std::unexpected(map_chat_error("CHAT_ATTACHMENT_BUDGET", false));
  }
  // The view and the id must be taken before the image is moved into the map, since the moved-from
  // record can no longer supply them.
  StagedAttachment view = staged_attachment_view(*prepared);
  const std::string id = prepared->id;
  staging.attachments.insert_or_assign(id, std::move(*prepared));
  return view;
}

std::expected<std::vector<StagedImage>, CommandError> check_chat_attachment_budget(
    const AppState& state, std::span<const std::string> attachment_ids) {
  if (attachment_ids.empty()) return std::vector<StagedImage>{};
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  if (attachment_ids.size() > config->chat.max_attachment_images) {
    return std::unexpected(map_chat_error("CHAT_IMAGE_LIMIT", false));
  }
  ChatStaging& staging = *state.chat_staging;
  std::vector<StagedImage> copies;
  // The views point into the caller's id strings, which outlive this set, so no id is copied.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  std::lock_guard lock(staging.attachments_mutex);
  for (const std::string& id : attachment_ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(invalid_input_error("error.invalid_input"));
    }
    auto it = staging.attachments.find(id);
    if (it == staging.attachments.end()) {
      return std::unexpected(invalid_input_error("error.invalid_input"));
    }
    total += it->second.size;
    // A full copy, so that the caller's images stay usable after the lock is released, even if
    // another call drops the entry.
    copies.push_back(it->second);
  }
  if (total > kChatAttachmentBudget) {
    return std::unexpected(map_chat_error("CHAT_ATTACHMENT_BUDGET", false));
  }
  return copies;
}

std::expected<AttachmentImage, CommandError> load_attachment_image(const AppState& state,
                                                                   const std::string& id) {
  {
    // The staged map is asked first, so a preview works before anything is stored. The lock ends
    // with this block and is not held during the vault read that follows for an id that is not
    // staged.
    ChatStaging& staging = *state.chat_staging;
    std::lock_guard lock(staging.attachments_mutex);
    if (auto it = staging.attachments.find(id); it != staging.attachments.end()) {
      return AttachmentImage{it->second.mime, it->second.data};
    }
  }
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto image = chat_store::load_chat_image(**vault, id);
  if (!image) return std::unexpected(map_chat_store_error(image.error()));
  return AttachmentImage{std::move(image->mime), std::move(image->bytes)};
}

void drop_staged_attachments(const AppState& state, std::span<const std::string> attachment_ids) {
  ChatStaging& staging = *state.chat_staging;
  std::lock_guard lock(staging.attachments_mutex);
  for (const std::string& id : attachment_ids) staging.attachments.erase(id);
}

// Takes the images by value and moves their buffers out, so the caller should pass its copies with
// std::move to avoid duplicating the bytes. The fields are filled by position and must follow the
// record's declaration order. The staged id goes into the record unchanged.
std::vector<chat_store::ImageAttachmentRecord> image_attachment_records(
    std::vector<StagedImage> images) {
  std::vector<chat_store::ImageAttachmentRecord> out;
  out.reserve(images.size());
  for (StagedImage& i : images) {
    out.push_back({std::move(i.id), std::move(i.mime), std::move(i.content_hash), std::move(i.data),
                   std::move(i.thumbnail), static_cast<std::int64_t>(i.size), i.width, i.height});
  }
  return out;
}

}  // namespace lorvex::gui
