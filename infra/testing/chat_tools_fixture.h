// Test helpers of the tool runner: tools registered through the same interface as the built-in
// ones, whose behaviour each test scripts, and a turn fixture around one run context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_runner.h"

namespace lorvex::tools::test {

// A tool whose spec, category, external flag, availability and execution the test chooses.
class ScriptedTool final : public Tool {
 public:
  using Execute = std::function<ToolOutcome(const ToolCallContext&, const nlohmann::json&)>;

  ScriptedTool(std::string name, ToolCategory category, std::uint64_t call_cap = 10,
               bool external = false, Execute execute = nullptr)
      : category_(category), external_(external), execute_(std::move(execute)) {
    spec_.name = std::move(name);
    spec_.description = "scripted " + spec_.name;
    spec_.call_cap = call_cap;
    spec_.owned_parameters = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  }

  const ToolSpec& spec() const override { return spec_; }
  bool is_available(const AvailabilityContext& c) const override {
    return available ? available(c) : true;
  }
  std::optional<std::string_view> unavailable_reason(const AvailabilityContext&) const override {
    return refusal;
  }
  ToolCategory category() const override { return category_; }
  std::string summarize_arguments(const nlohmann::json& arguments) const override {
    if (arguments.is_object() && arguments.contains("q") && arguments["q"].is_string()) {
      return tool_text_preview(arguments["q"].get<std::string>());
    }
    return tool_text_preview(json_text(arguments));
  }
  bool external() const override { return external_; }
  ToolOutcome execute(const ToolCallContext& c, const nlohmann::json& arguments) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(arguments);
    }
    if (execute_) return execute_(c, arguments);
    return ToolOutcome::text(spec_.name + " ran");
  }

  std::vector<nlohmann::json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::function<bool(const AvailabilityContext&)> available;
  std::optional<std::string_view> refusal;

 private:
  ToolSpec spec_;
  ToolCategory category_;
  bool external_;
  Execute execute_;
  mutable std::mutex mutex_;
  mutable std::vector<nlohmann::json> calls_;
};

// A built-in tool with the catalogue's own spec and availability rule and a body that answers
// "<name> ran", for tests of selection and availability.
class RuleTool final : public CatalogueTool {
 public:
  using CatalogueTool::CatalogueTool;
  std::string summarize_arguments(const nlohmann::json&) const override { return {}; }
  ToolOutcome execute(const ToolCallContext&, const nlohmann::json&) const override {
    return ToolOutcome::text(spec().name + " ran");
  }
};

// The catalogue with every built-in tool built as a RuleTool (all groups included).
inline ToolCatalogue rule_catalogue(std::vector<std::shared_ptr<const McpServerTool>> mcp = {},
                                    bool groups = true) {
  CatalogueParts parts;
  for (const BuiltinToolInfo& info : builtin_tool_table()) {
    parts.built_tools.push_back(std::make_shared<RuleTool>(info.id));
  }
  parts.mcp_tools = std::move(mcp);
  parts.dataset_tools = parts.crawler_tools = parts.template_tools = groups;
  return build_tool_catalogue(std::move(parts));
}

// A handle that is present but points at nothing: the rules only test whether one is there.
template <class T>
std::shared_ptr<T> present_handle() {
  static char byte;
  return std::shared_ptr<T>(reinterpret_cast<T*>(&byte), [](T*) {});
}

inline ModelToolCall call(std::string name, std::string arguments) {
  return ModelToolCall{"model-id", std::move(name), std::move(arguments)};
}

// One turn: settings, a cancel flag, the catalogue and the run context, with every event kept.
class ToolTurn {
 public:
  explicit ToolTurn(ToolCatalogue catalogue, ToolSettings settings = {},
                    std::array<std::uint64_t, 3> budgets = kAgentStepClassBudgets,
                    TurnToolState state = {})
      : settings_(std::move(settings)),
        catalogue_(std::make_shared<const ToolCatalogue>(std::move(catalogue))),
        context_(std::move(state), catalogue_, settings_, cancel_, "zh-CN", budgets) {}

  bool run(std::vector<ModelToolCall> calls, std::uint64_t round_index = 0) {
    return run_tool_calls(context_, std::move(calls), round_index,
                          [this](const ToolCallEvent& e) { events.push_back(e); });
  }

  ToolRunContext& context() { return context_; }
  TurnToolState& state() { return context_.state; }
  ToolSettings& settings() { return settings_; }
  std::atomic<bool>& cancel() { return cancel_; }
  const std::vector<chat_store::ChatToolStep>& steps() const { return context_.steps; }

  std::vector<ToolCallEvent> events;

 private:
  ToolSettings settings_;
  std::atomic<bool> cancel_{false};
  std::shared_ptr<const ToolCatalogue> catalogue_;
  ToolRunContext context_;
};

}  // namespace lorvex::tools::test
