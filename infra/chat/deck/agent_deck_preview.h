// A slide of the deck an agent task is writing, before the deck exists as a file: the task's
// draft is read, checked with the task's delivered pictures (each under its delivery id, the
// task id prefix dropped), written as a whole package in memory and the one slide read out of
// it. Every call builds everything again; nothing is written or kept. The draft alone decides
// the design (no deck template is read).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deck/deck_validation.h"
#include "infra/slide_preview/slide_sources.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_deck {

// None for a task without a draft (or no such task). A store failure carries its error; a
// draft that is not JSON, not a deck, breaks a deck rule, cannot be written, or an index past
// the last page is the preview failure.
std::expected<std::optional<slide_preview::SlidePreview>, slide_preview::SlideSourceFailure>
agent_deck_slide_preview(vault::Vault& vault, std::string_view task_id, std::uint64_t index,
                         std::uint64_t slide_limit);

// The key a delivery item's picture is named by in the deck: the item id after "<task id>:",
// else the whole id.
std::string deck_image_key(std::string_view task_id, std::string_view delivery_id);

// The pictures of the task's succeeded image deliveries, in delivery order; one that cannot be
// read or prepared is left out.
std::expected<std::vector<deck::DeckPicture>, vault::VaultError> collect_deck_images(
    vault::Vault& vault, std::string_view task_id);

}  // namespace lorvex::chat_deck
