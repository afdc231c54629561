// The deliverables an agent task registers while it researches (pictures, clips, decks, PDF
// reports and revisions of a deck the user attached): the checks of a list (non-empty texts,
// unique ids, dependencies that exist and form no cycle), its checks against the task's deck
// draft (every picture and clip the draft uses is made by an item of the list, every clip item is
// used, and deck items depend on them), and its registration, which replaces the task's items in
// one transaction while the task still researches.
//
// Ids are trimmed of Unicode white space before they are compared or stored, so the checks, the
// stored rows and the dependency lists always agree.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/agent/agent_records.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::agent {

struct AgentDeliverySpec {
  std::string id;
  DeliveryKind kind = DeliveryKind::image;
  std::string title;
  std::string instructions;
  std::vector<std::string> depends_on;
  std::optional<std::string> source_message_id;
};

// The registered ids (trimmed, in list order) or the first of INVALID_DELIVERY_ITEM,
// DUPLICATE_DELIVERY_ID, MISSING_DELIVERY_DEPENDENCY and DELIVERY_DEPENDENCY_CYCLE.
std::expected<std::vector<std::string>, vault::VaultError> validate_delivery_specs(
    const std::vector<AgentDeliverySpec>& specs);

// Replaces the task's delivery items by the list, each pending; the registered ids. Besides the
// checks above: TASK_NOT_FOUND, AGENT_INVALID_TRANSITION (the task is not planning or running),
// MISSING_REVISE_PPTX_SOURCE and INVALID_REVISE_PPTX_SOURCE (no PowerPoint attached to that
// message of the session). An id another task already uses is stored as "<task id>:<id>".
std::expected<std::vector<std::string>, vault::VaultError> register_delivery_items(
    vault::Vault& vault, std::string_view task_id, std::string_view session_id,
    const std::vector<AgentDeliverySpec>& specs);

// The deck title and slide titles of a draft's outline (empty texts for what is missing).
struct DeckOutlineSummary {
  std::string title;
  std::vector<std::string> slide_titles;
};
DeckOutlineSummary parse_deck_outline(const nlohmann::json& outline);

// The cover's and the slides' picture references, and the slides' clip references, each
// distinct text once in deck order.
std::vector<std::string> deck_picture_refs(const nlohmann::json& outline);
std::vector<std::string> deck_video_refs(const nlohmann::json& outline);

// Passes (appending the picture references to every deck item's dependencies), or the picture
// references no image item makes.
std::expected<void, std::vector<std::string>> check_deck_picture_refs(
    std::vector<AgentDeliverySpec>& specs, const nlohmann::json& outline);

struct DeckRefProblem {
  std::string code;  // "unknown_video_ref" or "unused_video"
  std::vector<std::string> refs;
};
// Passes (appending the clip references to every deck item's dependencies), or the clip
// references no video item makes, or the video items no slide uses. An outline that is not JSON
// passes unchanged.
std::expected<void, DeckRefProblem> check_deck_video_refs(std::vector<AgentDeliverySpec>& specs,
                                                          std::string_view outline_text);

}  // namespace lorvex::agent
