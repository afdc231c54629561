// The agent records' stored texts and the rules over their states.
#include "infra/agent/agent_records.h"

#include <gtest/gtest.h>

namespace lorvex::agent {
namespace {

// Builds an item with just the three fields the rules read (id, state and dependencies); the
// others keep their defaults.
DeliveryItem delivery_of(std::string id, DeliveryState state, std::vector<std::string> deps = {}) {
  DeliveryItem i;
  i.id = std::move(id);
  i.state = state;
  i.depends_on = std::move(deps);
  return i;
}

// Every value reads back from its own text, the texts are those of the tables' CHECK
// constraints, and no other text (another case, a neighbour's word, the empty text) reads.
TEST(AgentRecords, StatesRoundTripThroughTheirStoredTexts) {
  // The texts are written out again here, so a changed word or a changed order in the tables fails
  // the test. The index is cast to the enum, which makes the list order part of what is checked.
  const std::vector<std::string_view> task_texts = {
      "queued", "planning", "running", "suspended", "completed", "failed", "cancelled"};
  for (std::size_t i = 0; i < task_texts.size(); ++i) {
    const auto status = static_cast<AgentTaskStatus>(i);
    EXPECT_EQ(agent_task_status_text(status), task_texts[i]);
    EXPECT_EQ(agent_task_status_from_text(task_texts[i]), status);
  }
  const std::vector<std::string_view> state_texts = {"pending",       "queued",      "running",
                                                     "waiting_input", "interrupted", "failed",
                                                     "cancelled",     "succeeded"};
  for (std::size_t i = 0; i < state_texts.size(); ++i) {
    const auto state = static_cast<DeliveryState>(i);
    EXPECT_EQ(delivery_state_text(state), state_texts[i]);
    EXPECT_EQ(delivery_state_from_text(state_texts[i]), state);
  }
  const std::vector<std::string_view> kind_texts = {"image", "video", "pptx", "pdf", "revise_pptx"};
  for (std::size_t i = 0; i < kind_texts.size(); ++i) {
    const auto kind = static_cast<DeliveryKind>(i);
    EXPECT_EQ(delivery_kind_text(kind), kind_texts[i]);
    EXPECT_EQ(delivery_kind_from_text(kind_texts[i]), kind);
  }
  // This loop starts from the text, reads it to a value and writes that value back.
  for (const char* reason : {"ask", "paused", "interrupted"}) {
    auto parsed = suspend_reason_from_text(reason);
    // ASSERT, not EXPECT: it leaves the test when nothing was parsed, so the next line never
    // dereferences an empty optional.
    ASSERT_TRUE(parsed.has_value()) << reason;
    EXPECT_EQ(suspend_reason_text(*parsed), reason);
  }
  // Near misses of real texts: a capital letter, a trailing space, and a hyphen in place of the
  // underscore. None may be accepted by any of the four readers.
  for (const char* other : {"", "Queued", "done", "succeeded ", "waiting-input"}) {
    EXPECT_FALSE(agent_task_status_from_text(other).has_value()) << other;
    EXPECT_FALSE(delivery_state_from_text(other).has_value()) << other;
    EXPECT_FALSE(delivery_kind_from_text(other).has_value()) << other;
    EXPECT_FALSE(suspend_reason_from_text(other).has_value()) << other;
  }
  // Each word is valid in the other enum: "pending" is a delivery state but no task status, and
  // "planning" is the reverse.
  EXPECT_FALSE(agent_task_status_from_text("pending").has_value());
  EXPECT_FALSE(delivery_state_from_text("planning").has_value());
}

TEST(AgentRecords, OpenWorkFollowsTheItemStates) {
  using S = DeliveryState;
  EXPECT_FALSE(has_open_deliveries({}));
  // Finished items alone leave nothing open, whichever way they ended.
  EXPECT_FALSE(has_open_deliveries({delivery_of("a", S::succeeded), delivery_of("b", S::failed),
                                    delivery_of("c", S::cancelled)}));
  // A pending item behind a failed one, and one behind that pending one, are blocked.
  EXPECT_FALSE(
      has_open_deliveries({delivery_of("a", S::failed), delivery_of("b", S::pending, {"a"}),
                           delivery_of("c", S::pending, {"b"})}));
  EXPECT_TRUE(has_open_deliveries({delivery_of("a", S::waiting_input)}));
  // A succeeded dependency does not block, so b still has work ahead and counts as open.
  EXPECT_TRUE(
      has_open_deliveries({delivery_of("a", S::succeeded), delivery_of("b", S::pending, {"a"})}));
  // Each state alone: open while queued, in a turn, or pending without a blocked dependency.
  const std::vector<std::pair<S, bool>> alone = {
      {S::pending, true},      {S::queued, true},  {S::running, true},    {S::waiting_input, true},
      {S::interrupted, false}, {S::failed, false}, {S::cancelled, false}, {S::succeeded, false}};
  for (const auto& [state, open] : alone) {
    EXPECT_EQ(has_open_deliveries({delivery_of("x", state)}), open) << delivery_state_text(state);
  }
}

TEST(AgentRecords, ReadyItemsArePendingOnesWhoseDependenciesAllSucceeded) {
  using S = DeliveryState;
  // b is ready because a succeeded, and c because it waits for nothing. d has a but still lacks e,
  // which is only running; f names an id that is not in the list; g and h are not pending, so
  // their dependencies are not looked at.
  const std::vector<DeliveryItem> items = {
      delivery_of("a", S::succeeded), delivery_of("b", S::pending, {"a"}),
      delivery_of("c", S::pending),   delivery_of("d", S::pending, {"a", "e"}),
      delivery_of("e", S::running),   delivery_of("f", S::pending, {"missing"}),
      delivery_of("g", S::queued),    delivery_of("h", S::failed)};
  // Compares whole vectors, so the order of the ids is checked as well as their presence.
  EXPECT_EQ(ready_deliveries(items), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(ready_deliveries({}).empty());
}

TEST(AgentRecords, RetryCancelAndTurnRulesCoverEachState) {
  using S = DeliveryState;
  struct Case {
    S state;
    bool retryable, cancellable, in_turn;
  };
  // One row for each of the eight states. The rules overlap without matching: failed can be
  // retried but not cancelled, queued can be cancelled but not retried, and pending and
  // interrupted allow both.
  const std::vector<Case> cases = {
      {S::pending, true, true, false},     {S::queued, false, true, false},
      {S::running, false, true, true},     {S::waiting_input, false, true, true},
      {S::interrupted, true, true, false}, {S::failed, true, false, false},
      {S::cancelled, false, false, false}, {S::succeeded, false, false, false}};
  // The state's text is added to the message because the loop would otherwise not show which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_retryable(c.state), c.retryable) << delivery_state_text(c.state);
    EXPECT_EQ(delivery_cancellable(c.state), c.cancellable) << delivery_state_text(c.state);
    EXPECT_EQ(delivery_in_turn(c.state), c.in_turn) << delivery_state_text(c.state);
  }
}

TEST(AgentRecords, PlanProgressCountsCompletedItemsInWholePercent) {
  // One of three items gives 33, rounded down, and items are pooled across phases, so two phases
  // with one completed item each give 100. In the mixed case the numeric status counts towards the
  // total but not as completed, while the string phase and the phase with string items are
  // skipped, leaving 1 of 2, or 50. Text that does not parse and a top-level array both give 0.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"({"phases":[]})", 0},
      {R"({"phases":[{"items":[{"status":"completed"},{"status":"running"},{"status":"pending"}]}]})",
       33},
      {R"({"phases":[{"items":[{"status":"completed"}]},{"items":[{"status":"completed"}]}]})",
       100},
      {R"({"phases":[{"items":[{"status":7},{"status":"completed"}]},"odd",{"items":"x"}]})", 50},
      {"not json", 0},
      {R"([1,2])", 0},
  };
  for (const auto& [plan, percent] : cases) EXPECT_EQ(plan_progress(plan), percent) << plan;
}

}  // namespace
}  // namespace lorvex::agent
