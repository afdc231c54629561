// The agent task and delivery store: reads of agent tasks and their delivery items from the
// vault, and the delivery items' state changes as named transitions.
//
// Each function that takes the vault locks its connection itself and releases it before
// returning; each transition runs in one "BEGIN IMMEDIATE" transaction, so its check of the
// current state and its write cannot be separated by another writer. A stored text that names no
// state, or a dependency list that is no JSON array of texts, is an integrity error. (The work an
// exit cut off is put right when a vault opens by infra/maintenance's interrupted_work.h.)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/agent/agent_records.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::agent {

using vault::VaultError;

inline constexpr std::string_view kAgentTaskNotFound = "AGENT_TASK_NOT_FOUND";
inline constexpr std::string_view kDeliveryItemNotFound = "DELIVERY_ITEM_NOT_FOUND";
inline constexpr std::string_view kDeliveryNotRetryable = "DELIVERY_NOT_RETRYABLE";
inline constexpr std::string_view kDeliveryAlreadyReserved = "DELIVERY_ALREADY_RESERVED";

// ---- reads ----

// The task's items in ascending ordinal; none for a task without items (or no such task).
std::expected<std::vector<DeliveryItem>, VaultError> load_task_deliveries(vault::Vault& vault,
                                                                          std::string_view task_id);
// The task with its items (read under one lock); AGENT_TASK_NOT_FOUND when no row has the id.
std::expected<AgentTask, VaultError> load_agent_task(vault::Vault& vault, std::string_view task_id);
// DELIVERY_ITEM_NOT_FOUND when no row has the id.
std::expected<DeliveryItem, VaultError> load_delivery_item(vault::Vault& vault,
                                                           std::string_view item_id);
// The item of the task whose chat turn is `request_id`, if there is one.
std::expected<std::optional<std::string>, VaultError> delivery_for_request(
    vault::Vault& vault, std::string_view task_id, std::string_view request_id);
// Whether an agent task of the session still has delivery work open (`has_open_deliveries`).
std::expected<bool, VaultError> session_has_open_deliveries(vault::Vault& vault,
                                                            std::string_view session_id);
// The deck document the task's agent wrote page by page (`agent_deck_draft`); none for a task
// without a draft (or no such task).
std::expected<std::optional<std::string>, VaultError> load_deck_draft(vault::Vault& vault,
                                                                      std::string_view task_id);
// An image item of a task that keeps a deck draft: its picture belongs to the deck.
std::expected<bool, VaultError> is_deck_image_delivery(vault::Vault& vault,
                                                       std::string_view task_id,
                                                       std::string_view delivery_id);

// ---- transitions, one transaction each ----

// pending -> queued, before the item's chat job is submitted. False (nothing written) when the
// item is no longer pending.
std::expected<bool, VaultError> queue_delivery(vault::Vault& vault, std::string_view item_id);
// queued -> pending, when the item's chat job could not be submitted. False when the item was
// not queued.
std::expected<bool, VaultError> unqueue_delivery(vault::Vault& vault, std::string_view item_id);
// Every unfinished item of the task (`delivery_cancellable`) -> cancelled. Returns the request
// ids of the items whose turn was under way (`delivery_in_turn`), for the caller to stop them. A
// task without items (or no such task) changes nothing.
std::expected<std::vector<std::string>, VaultError> cancel_task_deliveries(
    vault::Vault& vault, std::string_view task_id);
// A failed, interrupted or pending item -> pending, its error and request cleared; the item as
// it now is. DELIVERY_NOT_RETRYABLE for an item in any other state or no such item.
std::expected<DeliveryItem, VaultError> retry_delivery(vault::Vault& vault,
                                                       std::string_view item_id);

// A pending, queued, interrupted or failed item -> running under `request_id`; the item as it now
// is. DELIVERY_ALREADY_RESERVED for any other state (another job runs it, or it succeeded) or no
// such item. Of two jobs for one item exactly one gets it.
std::expected<DeliveryItem, VaultError> reserve_delivery(vault::Vault& vault,
                                                         std::string_view item_id,
                                                         std::string_view request_id);
// The end of a delivery run: succeeded, or failed with `error_code`. An item that already
// succeeded keeps its state (a late failure never overwrites a finished deliverable); the number
// of rows changed.
std::expected<std::uint64_t, VaultError> finish_delivery(vault::Vault& vault,
                                                         std::string_view item_id, bool succeeded,
                                                         std::string_view error_code);

}  // namespace lorvex::agent
