/*
 * Checks which messages are picked for folding and how the tokens of one message are counted.
 * Small builders make messages with a given role and a text of known estimated size, so the
 * expected ranges can be worked out by hand from the group starts and half the budget. Ranges are
 * compared as half-open index pairs.
 */
#include "core/rag/fold_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::rag {
namespace {

using chat::ChatMessage;
using chat::ChatRole;

ChatMessage fold_step(ChatRole role, std::string content = "x") {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A text of exactly `tokens` estimated tokens (one CJK ideograph each).
std::string tokens_of(std::size_t tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens; ++i) out += "字";
  return out;
}

TEST(FoldRange, GroupsStartAtAssistantMessagesAfterTheGoal) {
  using R = ChatRole;
  const std::vector<ChatMessage> steps = {fold_step(R::system),    fold_step(R::user),
                                          fold_step(R::assistant), fold_step(R::tool),
                                          fold_step(R::assistant), fold_step(R::tool)};
  // The first group is always taken, even over the budget.
  EXPECT_EQ(select_fold_range(steps, 0), std::make_pair(std::size_t{2}, std::size_t{4}));
  EXPECT_EQ(select_fold_range(steps, 1'000'000), std::make_pair(std::size_t{2}, std::size_t{6}));
  // No assistant message follows the user one, so there is no group to return.
  EXPECT_FALSE(select_fold_range(std::vector{fold_step(R::system), fold_step(R::user)}, 100));
  // A later user message (a notice) belongs to the group before it.
  const std::vector<ChatMessage> notice = {fold_step(R::user), fold_step(R::assistant),
                                           fold_step(R::user), fold_step(R::assistant)};
  EXPECT_EQ(select_fold_range(notice, 0), std::make_pair(std::size_t{1}, std::size_t{3}));
}

TEST(FoldRange, LaterGroupsAreTakenWhileHalfTheBudgetHolds) {
  using R = ChatRole;
  const std::vector<ChatMessage> steps = {
      fold_step(R::user, ""), fold_step(R::assistant, tokens_of(400)),
      fold_step(R::assistant, tokens_of(90)), fold_step(R::assistant, tokens_of(20))};
  // Half is 500: 400 + 90 = 490 fits, but adding 20 makes 510, so the range stops before index 3.
  EXPECT_EQ(select_fold_range(steps, 1000), std::make_pair(std::size_t{1}, std::size_t{3}));
  // Half is 510, exactly the sum of all three groups, which pins the limit as inclusive.
  EXPECT_EQ(select_fold_range(steps, 1020), std::make_pair(std::size_t{1}, std::size_t{4}));
  ChatMessage images = fold_step(R::assistant, "");
  images.images.resize(2);
  EXPECT_EQ(fold_message_tokens(images), 2048u);
  ChatMessage call = fold_step(R::assistant, "");
  // Two ideographs in the name and one in the arguments make 3.
  call.tool_calls.push_back({"id-not-counted", "字字", "字", nullptr});
  EXPECT_EQ(fold_message_tokens(call), 3u);
}

}  // namespace
}  // namespace lorvex::rag
