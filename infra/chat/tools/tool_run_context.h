// What one chat turn (or one agent step) keeps across the runner's rounds, and the read-only view
// of it that a tool's execute receives. The runner creates the view for each call from the run
// context; the absorption of outcomes and the availability rules read and write the run context
// on the runner's calling thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/turn_tool_state.h"

namespace lorvex::tools {

struct ToolEnvironment;  // tool_environment.h: the vault, the secret reader, the media resolvers

// Everything the runner keeps for one chat turn (or one agent step). The caller creates it before
// the first round and passes it to every invocation of the turn.
struct ToolRunContext {
  ToolRunContext(TurnToolState state, std::shared_ptr<const ToolCatalogue> tools,
                 const ToolSettings& settings, const std::atomic<bool>& cancel_flag,
                 std::string locale, std::array<std::uint64_t, 3> class_budgets);

  TurnToolState state;
  std::vector<chat_store::ChatToolStep> steps;
  std::shared_ptr<const ToolCatalogue> tools;  // the whole catalogue, not only what was offered
  std::shared_ptr<const ToolEnvironment> environment;
  const ToolSettings& settings;
  std::shared_ptr<const ToolServices> services;
  const std::atomic<bool>& cancel_flag;
  std::string locale;                         // "en-US" or "zh-CN"
  std::unordered_set<std::string> call_keys;  // name + '\0' + canonical arguments
  std::unordered_map<std::string, std::uint64_t> call_counts;
  std::unordered_set<std::string> refunded_tools;
  std::unordered_set<std::string> suppressed_tools;
  std::array<std::uint64_t, 3> class_budgets{};
  std::uint64_t executed_total = 0;
};

// What a tool's execute receives; read-only for the tool.
struct ToolCallContext {
  const ToolEnvironment* environment = nullptr;
  const ToolSettings& settings;
  std::string_view locale;
  const ToolRunContext& run;
  const ToolServices* services = nullptr;
  const std::atomic<bool>& cancel_flag;
  std::uint64_t result_budget = 0;  // tokens still free in this tool's result class
};

}  // namespace lorvex::tools
