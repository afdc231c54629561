// Tool steps of an assistant answer (`chat_tool_step`): the trace of what ran while the answer
// was produced, written once right after the message and gone with it by cascade.
//
// The store keeps the ordinals, rounds, statuses and reasons the producers assign and returns
// them as stored; it accepts only the four status texts. `insert_chat_tool_steps` is all or
// nothing: its JSON is built before the connection mutex is taken, and its rows commit together.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/store/message_scope.h"
#include "infra/chat/store/message_values.h"
#include "infra/chat/store/row_reading.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_store {

enum class ToolStepStatus : std::uint8_t { ok = 0, degraded = 1, failed = 2, rejected = 3 };

// "ok", "degraded", "failed", "rejected".
std::string_view tool_step_status_text(ToolStepStatus status);

struct ChatToolStep {
  std::uint32_t ordinal = 0;  // position within the message, 0-based
  std::uint32_t round = 0;    // model round of the call; 0 before the first round
  std::string tool;
  ToolStepStatus status = ToolStepStatus::ok;
  std::optional<std::string> reason;  // a short machine code
  std::string label;                  // summary of the call's arguments
  std::uint32_t item_count = 0;
  std::vector<WebSnippet> web_items;
  bool operator==(const ChatToolStep&) const = default;
};

// For each step in order, its `web_items` text, or none (NULL) when it has no snippets.
std::expected<std::vector<std::optional<std::string>>, VaultError> serialize_web_items(
    std::span<const ChatToolStep> steps);

// Stores the steps of a new message in one transaction; nothing on any failure.
std::expected<void, VaultError> insert_chat_tool_steps(vault::Vault& vault,
                                                       std::string_view message_id,
                                                       std::span<const ChatToolStep> steps);

// The steps of every message in scope, ordered by ordinal per message. A scope without a step
// condition (history) gives an empty map without a query.
std::expected<ChildMap<ChatToolStep>, VaultError> load_message_tool_steps(
    vault::Vault& vault, const MessageScope& scope);

}  // namespace lorvex::chat_store
