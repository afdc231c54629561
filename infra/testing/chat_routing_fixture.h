// Test support for the turn's routing steps: an event sink that records what it was given, and a
// decision engine that answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "infra/chat/routing/routing_events.h"
#include "infra/decision/decision_engine.h"

namespace lorvex::chat_routing::test {

class RecordingSink final : public RoutingEventSink {
 public:
  void emit_chat_retrieval(const RetrievalReport& report) override {
    std::lock_guard lock(mutex_);
    retrievals.push_back(report);
  }
  void emit_chat_tool(const ToolStepEvent& step) override {
    std::lock_guard lock(mutex_);
    tools.push_back(step);
  }
  std::vector<RetrievalReport> retrievals;
  std::vector<ToolStepEvent> tools;

 private:
  std::mutex mutex_;
};

// Answers each question with the script's outcome for its kind; records what it was asked.
class ScriptedEngine final : public decision::DecisionEngine {
 public:
  using Script = std::function<chat::QuestionOutcome(const chat::DecisionQuestion&)>;
  ScriptedEngine(chat::DecisionEngineKind kind, bool authoritative, Script script,
                 std::function<bool(chat::DecisionQuestionKind)> supported = {})
      : kind_(kind),
        authoritative_(authoritative),
        script_(std::move(script)),
        supported_(std::move(supported)) {}
  chat::DecisionEngineKind kind() const override { return kind_; }
  bool supports(chat::DecisionQuestionKind k) const override {
    return !supported_ || supported_(k);
  }
  bool is_authoritative() const override { return authoritative_; }
  std::vector<chat::QuestionOutcome> decide(
      std::string_view query, std::span<const chat::DecisionQuestion> questions) const override {
    std::lock_guard lock(mutex_);
    queries.emplace_back(query);
    asked.assign(questions.begin(), questions.end());
    std::vector<chat::QuestionOutcome> out;
    for (const auto& q : questions) out.push_back(script_(q));
    return out;
  }
  mutable std::vector<std::string> queries;
  mutable std::vector<chat::DecisionQuestion> asked;

 private:
  chat::DecisionEngineKind kind_;
  bool authoritative_;
  Script script_;
  std::function<bool(chat::DecisionQuestionKind)> supported_;
  mutable std::mutex mutex_;
};

}  // namespace lorvex::chat_routing::test
