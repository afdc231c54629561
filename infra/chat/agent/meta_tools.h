// The agent's meta tools: tools that act on the task itself (its plan, a question to the user,
// its stored artifacts) instead of on the knowledge base. They are a table of their own, not
// chat `Tool`s: always offered, recognised by exact name, and answered with compact JSON.
//
// Handlers are pure functions of their context and arguments: they change only the plan the
// context lends them (or read the vault, for `read_artifact`) and say what happened in their
// outcome; storing the plan, events and suspending the task are the agent step's work.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/agent/agent_payloads.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_agent {

struct MetaToolContext {
  vault::Vault& vault;
  std::string_view task_id;
  std::string_view tool_call_id;
  agent::AgentPlan& plan;  // lent for changes
  // The settings `chat.deck_max_images` and `chat.deck_video_enabled`, for delivery_prepare.
  std::uint64_t deck_max_images = 12;
  bool deck_video_enabled = false;
  std::uint64_t slide_limit = 30;  // `chat.pptx_max_slides`, for the deck draft tools
};

enum class MetaToolEffect : std::uint8_t { text, plan_changed, ask, deck_changed };

struct MetaToolOutcome {
  MetaToolEffect effect = MetaToolEffect::text;
  bool new_plan = false;                      // plan_changed: the plan was replaced as a whole
  std::optional<agent::AgentAskPayload> ask;  // ask: the question put to the user
  // deck_changed: the stored draft's deck title and slide titles.
  std::string deck_title;
  std::vector<std::string> slide_titles;
  std::string text;  // the tool result the model receives
  bool ok = true;
};

struct MetaTool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*parameters)();
  MetaToolOutcome (*handler)(MetaToolContext& context, const nlohmann::json& arguments);
};

// The meta tools in the order the model sees them.
std::span<const MetaTool> meta_tool_table();
const MetaTool* find_meta_tool(std::string_view name);

// {"type":"function","function":{"name","description","parameters"}} per table entry, in order.
nlohmann::json meta_tool_definitions();

// Failed outcome {"code":code,"status":"error"}.
MetaToolOutcome meta_error_outcome(std::string_view code);
// Failed outcome {"code":"invalid_arguments","status":"error","usage":usage}.
MetaToolOutcome meta_usage_error(std::string_view usage);

}  // namespace lorvex::chat_agent
