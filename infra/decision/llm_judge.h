// The LLM decision judge: the routing questions asked of the user's own active chat provider, in
// one short non-streaming chat-completions request whose prompt demands a single JSON object.
// It needs no extra service; its answers are never authoritative.
//
// The judge is split in two so that the turn can hand it any model call: `LlmDecisionJudge`
// builds the prompt and reads the answer content; a `JudgeModelCall` carries the prompt to the
// model and returns the answer's content, or the one outcome every question takes when the call
// fails. `chat_completion_judge_call` is that call over `provider_request` (max_tokens 96,
// thinking switched off where the model allows it, a 16 MiB answer limit).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/decision/decision_engine.h"
#include "infra/prompts/thinking_effort.h"

namespace lorvex::decision {

inline constexpr std::uint64_t kLlmJudgeMaxTokens = 96;
inline constexpr std::uint64_t kLlmJudgeDefaultTimeoutSecs = 6;

// The prompt to the model's answer content, or the outcome for every question of the call
// (timed_out, failed with a code, or unavailable when the request cannot be built).
using JudgeModelCall =
    std::function<std::expected<std::string, QuestionOutcome>(std::string_view prompt)>;

// "Answer with one JSON object ..." with one line per question (in list order), the question
// and, when a follow-up question is asked, the first one's context as the previous question.
std::string build_judge_prompt(std::string_view text, std::span<const DecisionQuestion> questions);

// The outcomes read from the answer content: the first "{" up to the first "}" after it must be a
// JSON object; yes/no keys must hold JSON booleans (anything else fails that question alone);
// tool_intent accepts "knowledge", "web", "compute", "image", "document", "edit" and "direct".
std::vector<QuestionOutcome> read_judge_answer(std::string_view content,
                                               std::span<const DecisionQuestion> questions);

struct JudgeRequestSettings {
  std::string endpoint;  // the full chat-completions URL
  std::string model;
  std::optional<std::string> thinking_protocol;  // the provider's stored protocol
  std::chrono::seconds timeout{kLlmJudgeDefaultTimeoutSecs};
  prompts::ThinkingProfileLookup thinking;  // empty: no thinking members are written
};

// The judge's request over `provider_request`. The key (empty: none) is held by the call and
// wiped when the last copy of the call goes.
JudgeModelCall chat_completion_judge_call(JudgeRequestSettings settings, std::string api_key);

class LlmDecisionJudge final : public DecisionEngine {
 public:
  LlmDecisionJudge(JudgeModelCall call, std::chrono::seconds timeout)
      : call_(std::move(call)), timeout_(timeout) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::llm; }
  bool supports(DecisionQuestionKind kind) const override {
    return kind != DecisionQuestionKind::agent_task_needed;
  }
  bool is_authoritative() const override { return false; }
  // One request for all questions; an empty list still sends it.
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  JudgeModelCall call_;
  std::chrono::seconds timeout_;
};

}  // namespace lorvex::decision
