// The batched history summary: whole user turns packed into batches within the budget, one
// summarising round per batch folding the running summary, nothing when any round fails.
#include "infra/chat/turn/history_compaction.h"

#include <gtest/gtest.h>

#include "infra/prompts/app_prompts.h"

namespace lorvex::chat_turn {
namespace {

rag::HistoryEntry history_entry(std::uint64_t ordinal, chat::ChatRole role, std::size_t tokens) {
  chat::ChatMessage m;
  m.role = role;
  m.content = std::string(tokens * 4, 'x');  // four Latin characters per estimated token
  return {ordinal, m};
}

struct ScriptedSummaries {
  std::vector<std::string> replies;
  std::vector<std::string> requests;
  rag::ModelCall round() {
    return [this](const rag::ModelCallRequest& r)
               -> std::expected<rag::ModelCallReply, rag::ModelCallError> {
      requests.push_back(r.messages.at(0).content);
      rag::ModelCallReply reply;
      reply.text = replies.at(requests.size() - 1);
      return reply;
    };
  }
};

TEST(BatchedSummary, PacksWholeTurnsWithinTheBudget) {
  const auto prompts = prompts::builtin_prompts();
  // Two turns of 600 and 500 tokens (user 300 + assistant 300, user 250 + assistant 250).
  const std::vector<rag::HistoryEntry> entries{history_entry(10, chat::ChatRole::user, 300),
                                               history_entry(11, chat::ChatRole::assistant, 300),
                                               history_entry(12, chat::ChatRole::user, 250),
                                               history_entry(13, chat::ChatRole::assistant, 250),
                                               history_entry(14, chat::ChatRole::user, 1)};
  ScriptedSummaries two{{"S1", "S2"}};
  auto r = summarize_history_in_batches(two.round(), "s", prompts.chat, std::nullopt, entries, 4,
                                        1000, 100000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->summary, "S2");
  EXPECT_EQ(r->covered_ordinal, 13);
  ASSERT_EQ(two.requests.size(), 2u);
  EXPECT_NE(two.requests[1].find("S1"), std::string::npos);  // the running summary is folded on

  ScriptedSummaries one{{"S"}};
  ASSERT_TRUE(summarize_history_in_batches(one.round(), "s", prompts.chat, std::nullopt, entries, 4,
                                           1100, 100000));
  EXPECT_EQ(one.requests.size(), 1u);

  // A single turn over the budget is a batch of its own.
  ScriptedSummaries big{{"B"}};
  const std::vector<rag::HistoryEntry> large{history_entry(1, chat::ChatRole::user, 3000)};
  ASSERT_TRUE(summarize_history_in_batches(big.round(), "s", prompts.chat, std::nullopt, large, 1,
                                           1000, 100000));
  EXPECT_EQ(big.requests.size(), 1u);
}

TEST(BatchedSummary, ABlankSummaryInAnyBatchGivesNone) {
  const auto prompts = prompts::builtin_prompts();
  const std::vector<rag::HistoryEntry> entries{
      history_entry(0, chat::ChatRole::assistant, 10),  // a leading answer is a segment alone
      history_entry(1, chat::ChatRole::user, 10), history_entry(2, chat::ChatRole::user, 10)};
  ScriptedSummaries blank{{"first", "  ", "third"}};
  EXPECT_FALSE(summarize_history_in_batches(blank.round(), "s", prompts.chat, std::nullopt, entries,
                                            3, 10, 100000));
  EXPECT_EQ(blank.requests.size(), 2u);
}

}  // namespace
}  // namespace lorvex::chat_turn
