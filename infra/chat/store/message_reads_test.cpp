/*
 * Checks how chat messages and sessions are read back, by writing rows through the store's
 * functions and then loading them. The tests cover a session with its children, the history after
 * an ordinal, damaged rows and the totals of the session list. Where a test needs a state such as
 * broken JSON or a fixed time, it patches the row with raw SQL between the write and the read, so
 * the order of those steps matters.
 */
#include "infra/chat/store/message_reads.h"

#include <gtest/gtest.h>

#include "infra/chat/store/store_errors.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;
using test::image_record;

// Keeps the order of the list, so one comparison checks both which messages were chosen and how
// they are sorted.
std::vector<std::int64_t> ordinals(const std::vector<ChatMessageRecord>& list) {
  std::vector<std::int64_t> out;
  for (const auto& m : list) out.push_back(m.ordinal);
  return out;
}

TEST_F(ChatStoreTest, SessionWithMessagesAndChildren) {
  const std::string s = new_session();
  auto q = append_chat_message(v(), s, ChatRole::user, ChatMessageStatus::complete, "q", {},
                               std::vector{image_record("i1"), image_record("i2")}, {}, {},
                               std::nullopt);
  ASSERT_TRUE(q);
  // The children are split on purpose: two attachments on the user message, one tool step on the
  // assistant message. A loader that gave children to the wrong message would fail the counts
  // below.
  const std::string a = append(s, ChatRole::assistant, "a");
  ChatToolStep st;
  st.tool = "web_search";
  ASSERT_TRUE(insert_chat_tool_steps(v(), a, std::vector{st}));

  auto both = load_chat_session_with_messages(v(), s);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->first.id, s);
  EXPECT_EQ(both->first.title, "q");
  ASSERT_EQ(both->second.size(), 2u);
  const auto& user = both->second[0];
  EXPECT_EQ(user.role, ChatRole::user);
  EXPECT_EQ(user.status, ChatMessageStatus::complete);
  EXPECT_EQ(user.attachments.size(), 2u);
  EXPECT_TRUE(user.tool_steps.empty());
  EXPECT_TRUE(user.documents.empty() && user.files.empty() && user.solutions.empty());
  EXPECT_EQ(both->second[1].tool_steps.size(), 1u);
  EXPECT_EQ(both->second[1].session_id, s);

  // NULL citations and usage read as empty and absent.
  exec("UPDATE chat_message SET citations = NULL WHERE id = ?1", a);
  auto plain = load_chat_message(v(), a);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->citations.empty());
  EXPECT_FALSE(plain->usage);

  auto missing = load_chat_message(v(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation(kChatMessageNotFound));
  // An unknown session is an empty list here, but an error from the loader that also returns the
  // session itself.
  EXPECT_TRUE(list_session_messages(v(), "no-session")->empty());
  auto no_session = load_chat_session_with_messages(v(), "no-session");
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(no_session.error().is_operation(kChatSessionNotFound));
}

TEST_F(ChatStoreTest, HistoryAfterOrdinal) {
  const std::string s = new_session();
  std::vector<std::string> ids;
  const ChatMessageStatus statuses[] = {ChatMessageStatus::complete, ChatMessageStatus::complete,
                                        ChatMessageStatus::complete, ChatMessageStatus::complete,
                                        ChatMessageStatus::complete, ChatMessageStatus::cancelled,
                                        ChatMessageStatus::failed,   ChatMessageStatus::no_hit,
                                        ChatMessageStatus::complete, ChatMessageStatus::complete};
  for (auto status : statuses) ids.push_back(append(s, ChatRole::assistant, "m", status));
  // Message 9 was appended as complete and only now becomes generating, so it must drop out of
  // both history reads.
  exec("UPDATE chat_message SET status = 'generating' WHERE id = ?1", ids[9]);
  ChatToolStep st;
  st.tool = "t";
  // The step goes on ordinal 4, the one message the first read returns. Its empty tool_steps
  // therefore shows that history reads do not load steps, not that there were none.
  ASSERT_TRUE(insert_chat_tool_steps(v(), ids[4], std::vector{st}));

  // Above ordinal 3 lie 4 to 9. Ordinals 5, 6 and 7 are cancelled, failed and no_hit, 9 is
  // generating, and 8 is the message passed for exclusion, which leaves 4.
  auto after = list_messages_after_ordinal(v(), s, ids[8], 3);
  ASSERT_TRUE(after);
  EXPECT_EQ(ordinals(*after), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE((*after)[0].tool_steps.empty());
  // With no message excluded and a bound of -1, ordinal 0 counts too, and 8 comes back.
  auto all = list_messages_after_ordinal(v(), s, std::nullopt, -1);
  EXPECT_EQ(ordinals(*all), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 8}));
}

TEST_F(ChatStoreTest, OneBadMessageSpoilsOnlyTheLists) {
  const std::string s = new_session();
  const std::string good = append(s, ChatRole::user, "good");
  const std::string bad = append(s, ChatRole::assistant, "bad");
  // Unfinished JSON in one row fails the whole session list, while the good message still loads by
  // its own id.
  exec("UPDATE chat_message SET citations = '[{' WHERE id = ?1", bad);
  auto list = list_session_messages(v(), s);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().integrity_text()->starts_with(kChatPayloadMalformed));
  EXPECT_TRUE(load_chat_message(v(), good));

  // Citations are decoded before the role: the malformed payload is what is reported.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE chat_message SET role = 'system' WHERE id = ?1", bad);
  exec("PRAGMA ignore_check_constraints = OFF");
  auto both = load_chat_message(v(), bad);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().integrity_text()->starts_with(kChatPayloadMalformed));
  // With readable citations in place, decoding gets as far as the role, and its error shows at
  // last.
  exec("UPDATE chat_message SET citations = '[]' WHERE id = ?1", bad);
  auto role = load_chat_message(v(), bad);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message(), "integrity violation: unknown chat role 'system'");
}

TEST_F(ChatStoreTest, SessionListTotals) {
  const std::string older = new_session();
  const std::string newer = new_session();
  const std::string a1 = append(newer, ChatRole::assistant, "a1");
  const std::string a2 = append(newer, ChatRole::assistant, "a2");
  const std::string a3 = append(newer, ChatRole::assistant, "a3");
  append(newer, ChatRole::user, "u");
  // Only answers with a cache figure enter the token totals, and cached tokens count up to the
  // prompt size. Prompt: 100 + 50 = 150, without the 999 of a3. Cached: 40 + min(80, 50) = 90.
  ASSERT_TRUE(update_message_usage(v(), a1, UsageStats{100, 1, 40}, {}));
  ASSERT_TRUE(update_message_usage(v(), a2, UsageStats{50, 1, 80}, {}));  // cached > prompt
  ASSERT_TRUE(update_message_usage(v(), a3, UsageStats{999, 1}, {}));     // no cache figure
  append(older, ChatRole::user, "later change");
  // Times have millisecond resolution; put the order beyond doubt.
  exec("UPDATE chat_session SET updated_at = '2030-01-01T00:00:00.000Z' WHERE id = ?1", older);

  auto rows = list_chat_sessions(v());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The session created first leads the list because its updated_at is later.
  EXPECT_EQ((*rows)[0].id, older);
  EXPECT_EQ((*rows)[0].message_count, 1);
  // No message here has usage, so the totals are absent rather than zero.
  EXPECT_FALSE((*rows)[0].prompt_tokens);
  EXPECT_FALSE((*rows)[0].cached_tokens);
  EXPECT_EQ((*rows)[1].id, newer);
  // The title is the user's text, although three assistant messages were appended before it.
  EXPECT_EQ((*rows)[1].title, "u");
  EXPECT_EQ((*rows)[1].message_count, 4);
  EXPECT_EQ((*rows)[1].prompt_tokens, 150);
  EXPECT_EQ((*rows)[1].cached_tokens, 90);
}

}  // namespace
}  // namespace lorvex::chat_store
