// The agent's fixed texts: one table of 23 slots per interface language. English when the
// interface is English ("en-US"), Chinese ("zh-CN") otherwise; slot 0 is the system prompt.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lorvex::chat_agent {

enum class AgentText : std::size_t {
  system_prompt = 0,
  deck_video_rule = 1,
  guard_warning = 2,
  step_limit_instruction = 3,
  few_steps_notice = 4,
  step_limit_prefix = 5,
  token_budget_instruction = 6,
  token_budget_prefix = 7,
  no_answer_instruction = 8,
  milestone_instruction = 9,
  milestone_header = 10,
  background_header = 11,
  skipped_paused = 12,
  skipped_question = 13,
  skipped_call_cap = 14,
  skipped_truncated = 15,
  empty_tool_result = 16,
  resume_notice = 17,
  no_progress_notice = 18,
  no_progress_instruction = 19,
  no_progress_prefix = 20,
  elided_notice = 21,
  solutions_not_saved = 22,
};

inline constexpr std::size_t kAgentTextCount = 23;

class AgentTexts {
 public:
  explicit AgentTexts(bool english) : english_(english) {}
  std::string_view operator[](AgentText slot) const;
  bool english() const { return english_; }
  std::string_view language() const { return english_ ? "en-US" : "zh-CN"; }

 private:
  bool english_;
};

}  // namespace lorvex::chat_agent
