// The agent deck preview; see agent_deck_preview.h.
#include "infra/chat/deck/agent_deck_preview.h"

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/chat/deck/deck_delivery.h"
#include "infra/chat/pptx/pptx_writer.h"
#include "infra/chat/store/attachments.h"
#include "infra/slide_preview/pptx_slide_reader.h"

namespace lorvex::chat_deck {

// Rebuilds one page of an agent task's unfinished deck on request. The stored draft is parsed as
// JSON, the task's succeeded image deliveries become pictures keyed by their id within the task,
// and both pass through deck validation, the package writer and the slide reader in that order.
// Pictures are collected before validation because validation takes them as input. Store errors
// travel with their cause, while a failure in any later step returns an empty failure.
std::string deck_image_key(std::string_view task_id, std::string_view delivery_id) {
  // The size test comes first so that reading the character after the prefix stays in range. With
  // task "t1", "t1:img_0" gives "img_0", while "t10:img_0" keeps its whole id because '0' stands
  // where the colon should be.
  if (delivery_id.size() > task_id.size() && delivery_id.starts_with(task_id) &&
      delivery_id[task_id.size()] == ':') {
    return std::string(delivery_id.substr(task_id.size() + 1));
  }
  return std::string(delivery_id);
}

std::expected<std::vector<deck::DeckPicture>, vault::VaultError> collect_deck_images(
    vault::Vault& vault, std::string_view task_id) {
  auto items = agent::load_task_deliveries(vault, task_id);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<deck::DeckPicture> out;
  for (const agent::DeliveryItem& item : *items) {
    if (item.kind != agent::DeliveryKind::image || item.state != agent::DeliveryState::succeeded ||
        !item.attachment_id) {
      continue;
    }
    auto image = chat_store::load_chat_image(vault, *item.attachment_id);
    if (!image) continue;
    // The format comes from the bytes, not from the stored MIME type.
    auto picture = deck_picture_of(deck_image_key(task_id, item.id), std::move(image->bytes));
    if (picture) out.push_back(std::move(*picture));
  }
  return out;
}

std::expected<std::optional<slide_preview::SlidePreview>, slide_preview::SlideSourceFailure>
agent_deck_slide_preview(vault::Vault& vault, std::string_view task_id, std::uint64_t index,
                         std::uint64_t slide_limit) {
  using Failure = slide_preview::SlideSourceFailure;
  auto draft = agent::load_deck_draft(vault, task_id);
  if (!draft) return std::unexpected(Failure{std::move(draft.error())});
  // The load gives two layers: the outer one failed or not, the inner one holds a draft or not. A
  // task without a draft is an empty success, not a failure.
  if (!*draft) return std::optional<slide_preview::SlidePreview>();
  const nlohmann::json value = nlohmann::json::parse(**draft, nullptr, false);
  if (value.is_discarded()) return std::unexpected(Failure{});
  auto pictures = collect_deck_images(vault, task_id);
  if (!pictures) return std::unexpected(Failure{std::move(pictures.error())});
  auto deck = deck::parse_deck(value);
  if (!deck) return std::unexpected(Failure{});
  auto resolved = deck::validate_deck(std::move(*deck), *pictures, nullptr, slide_limit);
  if (!resolved) return std::unexpected(Failure{});
  auto package = chat_pptx::write_pptx(*resolved, *resolved->palette, resolved->custom_theme);
  if (!package) return std::unexpected(Failure{});
  auto slide = slide_preview::parse_pptx_slide(std::string(task_id), *package, index);
  if (!slide) return std::unexpected(Failure{});
  return std::optional<slide_preview::SlidePreview>(std::move(*slide));
}

}  // namespace lorvex::chat_deck
