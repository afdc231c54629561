// The structured values an agent task keeps in its row: the plan (`plan_json`), the pending
// question (`ask_payload`) and the whole conversation with the model (`messages_json`).
//
// Writers produce compact JSON with the keys in field order; they never fail on these records.
// Readers take exactly one JSON value (white space around it allowed), skip keys a record does
// not have, and refuse duplicate keys, values of the wrong type and trailing text; a failed read
// returns nothing, never a partial record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"

namespace lorvex::agent {

enum class PlanItemStatus : std::uint8_t { pending, running, completed, failed };

std::string_view plan_item_status_text(PlanItemStatus status);
std::optional<PlanItemStatus> plan_item_status_from_text(std::string_view text);

struct AgentPlanItem {
  std::string title;
  PlanItemStatus status = PlanItemStatus::pending;
  std::optional<std::string> summary;
  bool operator==(const AgentPlanItem&) const = default;
};

struct AgentPhase {
  std::string name;
  std::vector<AgentPlanItem> items;
  bool operator==(const AgentPhase&) const = default;
};

struct AgentPlan {
  std::vector<AgentPhase> phases;
  bool operator==(const AgentPlan&) const = default;
};

// The question `ask_user` put to the user while the task waits for the answer.
struct AgentAskPayload {
  std::string tool_call_id;
  std::string question;
  std::vector<std::string> options;
  std::optional<std::uint64_t> recommended_index;
  bool operator==(const AgentAskPayload&) const = default;
};

// {"phases":[{"name":..,"items":[{"title":..,"status":..,"summary":..|null}]}]}
std::string serialize_agent_plan(const AgentPlan& plan);
std::optional<AgentPlan> parse_agent_plan(std::string_view text);

// {"toolCallId":..,"question":..,"options":[..],"recommendedIndex":n|null}
std::string serialize_ask_payload(const AgentAskPayload& ask);
std::optional<AgentAskPayload> parse_ask_payload(std::string_view text);

// A flat array of messages: role, content, then images / tool_calls / tool_call_id when present.
std::string serialize_message_list(const std::vector<chat::ChatMessage>& messages);
std::optional<std::vector<chat::ChatMessage>> parse_message_list(std::string_view text);

// Completed items in whole percent of all items, rounded down; 0 for a plan without items.
std::uint64_t plan_progress_of(const AgentPlan& plan);

}  // namespace lorvex::agent
