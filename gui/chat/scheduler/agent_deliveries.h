// Agent deliverables on the chat scheduler: the delivery item and task records as the scheduler
// reads them from `agent_task` and `agent_delivery_item`, the open-work rule, the
// lorvex://agent-status payload, and the delivery passes that queue one chat job per item whose
// dependencies have all succeeded.
//
// Every reader takes the vault connection lock itself and releases it before returning; the
// delivery passes hold the scheduler's delivery lock and take the connection and state locks one
// after the other, never two at once.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/event_sinks.h"
#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

struct DeliveryItem {
  std::string id;
  std::string task_id;
  std::uint32_t ordinal = 0;
  std::string kind;  // image, video, pptx, pdf, revise_pptx
  std::string title;
  std::string instructions;
  std::vector<std::string> depends_on;
  std::optional<std::string> source_message_id;
  std::string state;  // pending, queued, running, waiting_input, interrupted, failed, ...
  std::optional<std::string> request_id;
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> attachment_id;
  std::optional<std::string> attachment_kind;
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
};

struct AgentTaskSnapshot {
  std::string id;
  std::string session_id;
  std::string status;
  std::optional<std::string> suspend_reason;
  std::uint32_t current_step = 0;
  std::uint32_t max_steps = 0;
  std::uint64_t progress = 0;  // completed plan items in whole percent
  std::uint64_t usage_prompt = 0;
  std::uint64_t usage_completion = 0;
  std::uint64_t usage_cached = 0;
  std::uint64_t usage_cache_base = 0;
  std::uint64_t token_budget = 0;
  std::optional<std::string> user_message_id;
  std::vector<DeliveryItem> items;  // ascending ordinal
};

// True when an item is queued, running or waiting for input, or pending and not blocked (a
// pending item is blocked when an item it depends on is interrupted, failed, cancelled or itself
// a blocked pending item).
bool has_open_deliveries(const std::vector<DeliveryItem>& items);

std::expected<std::vector<DeliveryItem>, vault::VaultError> load_task_deliveries(
    vault::Vault& vault, std::string_view task_id);
// The task with its items; AGENT_TASK_NOT_FOUND when no row has the id. The caller holds the
// connection lock.
std::expected<AgentTaskSnapshot, vault::VaultError> load_delivery_items(sqlite::Connection& conn,
                                                                        std::string_view task_id);
std::expected<DeliveryItem, vault::VaultError> query_delivery_item(sqlite::Connection& conn,
                                                                   std::string_view item_id);
// Writes the state word and the current time; an unknown id changes nothing.
std::expected<void, vault::VaultError> set_delivery_item_state(vault::Vault& vault,
                                                               std::string_view item_id,
                                                               std::string_view state);

// Whether an agent task of the session still has delivery work open; read failures count as no.
bool session_has_open_deliveries(vault::Vault& vault, std::string_view session_id);

// An image item of a task that keeps a deck draft: its pictures belong to the deck, so its turn
// announces no lorvex://chat-state (the agent status still follows it). False when anything
// cannot be read.
bool deck_image_delivery(vault::Vault& vault, std::string_view task_id,
                         std::string_view delivery_id);

nlohmann::json agent_status_payload(const AgentTaskSnapshot& task);
// Reads the task and emits lorvex://agent-status; nothing when it cannot be read.
void emit_task_agent_status(ChatScheduler& scheduler, std::string_view task_id);

// Queues every pending item of the task whose dependencies have all succeeded. Never fails.
void continue_deliveries(ChatScheduler& scheduler, std::string_view task_id,
                         std::string_view session_id);
// The agent event sink's start of a finished task's deliveries (its `StartDeliveries`):
// `continue_deliveries` on the runtime's chat scheduler for the task.
void start_task_deliveries(WorkerService& chat_scheduler, const AgentTaskRecord& task);
// Packs and submits the delivery job of one item; its new request id.
std::expected<std::string, CommandError> submit_delivery_job(ChatScheduler& scheduler,
                                                             std::string_view session_id,
                                                             std::string_view task_id,
                                                             std::string_view delivery_id);

}  // namespace lorvex::gui
