// One delivery item of a finished agent task, produced by one job of the chat scheduler.
//
// `run_delivery_item` checks the item and its dependencies, claims it for the job (of two jobs
// for one item exactly one gets it), then produces it: a picture or clip that a deck draft uses
// is generated directly and attached to the task's result message; every other item is made by
// one chat turn in delivery mode, told to call exactly one tool, which stores the file on an
// assistant message and marks the item succeeded. A run that fails marks the item failed with
// its code, so the user can retry it. Media jobs run under the item's id, so a retried item
// addresses the same platform job instead of paying for a second one.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deck/deck_validation.h"
#include "infra/agent/agent_records.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/turn/chat_turn.h"
#include "infra/media_settings/generation_settings.h"

namespace lorvex::chat_turn {
struct ChatServiceContext;
}

namespace lorvex::chat_delivery {

inline constexpr std::string_view kDeliveryDependencyMissing = "DELIVERY_DEPENDENCY_MISSING";
inline constexpr std::string_view kDeliveryDependencyNotMet = "DELIVERY_DEPENDENCY_NOT_MET";
inline constexpr std::string_view kDeliveryToolUnavailable = "CHAT_DELIVERY_TOOL_UNAVAILABLE";
inline constexpr std::string_view kDeliveryImageFailed = "CHAT_DELIVERY_IMAGE_FAILED";
inline constexpr std::string_view kDeliveryVideoFailed = "CHAT_DELIVERY_VIDEO_FAILED";
inline constexpr std::string_view kDeliveryVideoUnused = "CHAT_DELIVERY_VIDEO_UNUSED";
inline constexpr std::string_view kDeliveryNoContainer = "CHAT_DELIVERY_NO_CONTAINER";

struct DeliveryJob {
  std::string item_id;
  std::string request_id;  // the scheduler job's; the item is claimed under it
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

// The item's id without its task's prefix ("<task id>:"), as the model and the outline know it.
std::string delivery_display_id(std::string_view item_id, std::string_view task_id);

// The pictures a deck item may place (its succeeded image dependencies, prepared) and the
// section of the delivery message that lists them (empty when none).
struct DeliveryImages {
  std::vector<deck::DeckPicture> pictures;
  std::string section;
};
DeliveryImages available_delivery_images(vault::Vault& vault, const agent::DeliveryItem& item,
                                         const std::vector<agent::DeliveryItem>& items);
// The clip a deck item may embed: its first succeeded video dependency that reads.
std::optional<deck::DeckVideo> delivery_video_reference(
    vault::Vault& vault, const agent::DeliveryItem& item,
    const std::vector<agent::DeliveryItem>& items);

// The aspect ratio of a deck picture: "16:9" for the cover of a cinema deck, "4:5" for any other
// cover, "3:2" for every other picture.
std::string deck_image_ratio(std::optional<std::string_view> outline, std::string_view display_id);

std::expected<void, chat::ChatError> run_delivery_item(chat_turn::ChatServiceContext& context,
                                                       const DeliveryJob& job,
                                                       chat_turn::ChatTurnSink& sink);

}  // namespace lorvex::chat_delivery
