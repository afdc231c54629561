// The tool runner: one round of the tool calls a model returned, for a chat turn (once per model
// round) or an agent step (one call per step).
//
// One invocation admits or refuses every call (unknown tool, tool not offered, too many calls,
// duplicate, caps), announces each with a started event, runs the admitted ones (calls of
// external tools concurrently, each on a thread of its own, the rest one after another on the
// calling thread), then folds every outcome into the turn state in call order, records one tool
// step per call and announces its end. It never fails: every problem becomes the outcome of the
// call concerned. Arguments come from the model and are untrusted: an admitted call whose
// arguments do not satisfy the tool's parameter schema ends with "invalid_arguments" without the
// tool being run.
//
// Threading: during execution nothing in the run context is written; tools read it through their
// `ToolCallContext`. All writes happen on the calling thread after every worker has been joined.
// The cancel flag is only read. The event callback runs on the calling thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/chat/tools/turn_tool_state.h"

namespace lorvex::tools {

// One tool call as the model returned it. The runner reads the name and the argument text; the
// model's own id is not used (calls get ids of the form "r<round>-<n>").
struct ModelToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // exactly as the model wrote it
};

enum class ToolCallPhase : std::uint8_t { started, finished };

struct ToolCallEvent {
  ToolCallPhase phase = ToolCallPhase::started;
  std::string call_id;
  std::string tool;  // the tool's own name, or the name as written for a refused call
  std::string label;
  std::uint32_t round = 0;
  std::uint8_t origin = 1;  // 1: the call came from the model
  // Finished events only:
  std::vector<chat::WebSnippet> web_items;
  std::optional<std::string> reason;
  std::optional<std::string> provider;  // absent for refused calls
  std::uint32_t item_count = 0;
  ToolStatus status = ToolStatus::ok;
};

using ToolEventSink = std::function<void(const ToolCallEvent&)>;

// Runs one round; returns the cancel flag as it reads at the end.
bool run_tool_calls(ToolRunContext& context, std::vector<ModelToolCall> calls,
                    std::uint64_t round_index, const ToolEventSink& on_event);

// ---- what the callers fill in ----

struct ToolCaps {
  std::uint64_t max_rounds = 4;
  std::uint64_t per_round_cap = 4;
  std::uint64_t per_turn_cap = 8;
};

// The chat turn's caps, first matching row: local engine 2/2/3; intent edit 8/4/16; intent solve
// 8/4/24; pending edit, create or delete drafts 8/4/16; otherwise 4/4/8.
ToolCaps chat_turn_tool_caps(bool local_engine, ToolIntent intent, bool pending_drafts);

// An agent step: one round of one call.
inline constexpr ToolCaps kAgentStepToolCaps{1, 1, 1};

// Class budgets of a chat turn: min(room, 6000), min(room, 24000), min(room, 16000).
std::array<std::uint64_t, 3> chat_turn_class_budgets(std::uint64_t room);
inline constexpr std::array<std::uint64_t, 3> kAgentStepClassBudgets{6000, 24000, 16000};

}  // namespace lorvex::tools
