/*
 * Checks the JSON form of session settings and the database behaviour of sessions and their
 * summaries. The two SessionScope tests call the serializer and the reader directly and need no
 * vault. The two fixture tests run against a vault and use raw SQL to put a row into states they
 * want to read back, such as a NULL or malformed scope. Each fixture test is one sequence: later
 * steps rely on the rows that earlier steps left behind.
 */
#include "infra/chat/store/chat_sessions.h"

#include <gtest/gtest.h>

#include "infra/chat/store/store_errors.h"
#include "infra/testing/chat_store_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::ChatStoreTest;

// Compares whole strings, so a reordered key or an added space fails as surely as a wrong value.
TEST(SessionScope, WritesCompactJsonInKeyOrder) {
  ChatSessionScope scope;
  scope.web_search = true;
  scope.web_search_mode = WebSearchMode::Auto;
  EXPECT_EQ(*serialize_session_scope(scope),
            R"({"categoryIds":[],"groundedOnly":true,"webSearch":true,"webSearchMode":"auto",)"
            R"("remoteKb":false})");
  scope.category_ids = {"c1", "c2"};
  scope.thinking_effort = ThinkingEffort::High;
  scope.skill_id = "law.contract";
  const auto text = serialize_session_scope(scope);
  EXPECT_EQ(*text, R"({"categoryIds":["c1","c2"],"groundedOnly":true,"webSearch":true,)"
                   R"("webSearchMode":"auto","remoteKb":false,"thinkingEffort":"high",)"
                   R"("skillId":"law.contract"})");
  EXPECT_EQ(*read_session_scope(*text), scope);
  // A default scope leaves both optional keys out of the text, and they must come back as unset.
  ChatSessionScope plain;
  EXPECT_EQ(*read_session_scope(*serialize_session_scope(plain)), plain);
}

TEST(SessionScope, ReadingAndNormalisation) {
  const ChatSessionScope defaults;
  EXPECT_EQ(*read_session_scope(std::nullopt), defaults);
  EXPECT_EQ(*read_session_scope("{}"), defaults);
  EXPECT_TRUE(defaults.grounded_only);
  EXPECT_EQ(defaults.web_search_mode, WebSearchMode::Off);

  struct Case {
    const char* text;
    WebSearchMode mode;
    bool web_search;
  };
  // The fourth row gives both fields in disagreement: neither is missing, so neither is derived
  // and mode off stays beside webSearch true. In the fifth row null counts as missing for both,
  // which ends in off and false.
  for (const Case& c : std::vector<Case>{
           {R"({"webSearch":true})", WebSearchMode::On, true},
           {R"({"webSearch":false})", WebSearchMode::Off, false},
           {R"({"webSearchMode":"auto"})", WebSearchMode::Auto, true},
           {R"({"webSearchMode":"off","webSearch":true})", WebSearchMode::Off, true},
           {R"({"webSearchMode":null,"webSearch":null})", WebSearchMode::Off, false},
       }) {
    auto s = read_session_scope(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->web_search_mode, c.mode) << c.text;
    EXPECT_EQ(s->web_search, c.web_search) << c.text;
  }
  // An unknown key is skipped together with its nested value, while the known key beside it is
  // still read.
  auto extra = read_session_scope(R"({"groundedOnly":false,"legacy":{"x":[1,2]}})");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->grounded_only);

  // Null is refused for groundedOnly although the web-search fields accept it. The text null is an
  // error too, unlike a NULL column, and mode words are case-sensitive.
  for (const char* bad :
       {R"({"thinkingEffort":"extreme"})", R"({"remoteKb":true,"remoteKb":false})", R"({} x)",
        R"({"groundedOnly":null})", R"({"categoryIds":[1]})", R"([])", "null",
        R"({"webSearchMode":"On"})"}) {
    auto s = read_session_scope(bad);
    ASSERT_FALSE(s) << bad;
    // Stops the test on a null pointer, because the next line dereferences it.
    ASSERT_NE(s.error().integrity_text(), nullptr) << bad;
    EXPECT_TRUE(s.error().integrity_text()->starts_with(kChatPayloadMalformed)) << bad;
  }
}

TEST_F(ChatStoreTest, SessionLoadUpdateAndNotFound) {
  ChatSessionScope scope;
  scope.category_ids = {"cat"};
  const std::string id = new_session(scope);
  auto loaded = load_chat_session(v(), id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, id);
  EXPECT_EQ(loaded->title, "");
  EXPECT_EQ(loaded->scope, scope);
  EXPECT_EQ(loaded->created_at, loaded->updated_at);
  // Ten characters of date, the T, twelve of time with milliseconds and the Z make 24.
  EXPECT_EQ(loaded->created_at.size(), 24u);  // 2026-01-31T08:15:02.123Z
  EXPECT_TRUE(loaded->created_at.ends_with("Z"));

  // A scope written NULL by an older program reads as the default.
  exec(
      "UPDATE chat_session SET scope = NULL, updated_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1",
      id);
  // With nothing to change, the update still writes: the NULL scope becomes explicit default JSON
  // and updated_at moves.
  auto updated = update_chat_session(v(), id, std::nullopt, std::nullopt);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->scope, ChatSessionScope{});
  // Text comparison orders these times correctly because the format has a fixed width. Starting
  // from the year 2000 keeps the check independent of how fast the test runs.
  EXPECT_GT(updated->updated_at, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(text("SELECT scope FROM chat_session WHERE id = ?1", id),
            *serialize_session_scope(ChatSessionScope{}));

  ChatSessionScope other;
  other.skill_id = "s";
  auto titled = update_chat_session(v(), id, std::string("  My title  "), other);
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "  My title  ");
  EXPECT_EQ(titled->scope, other);

  auto missing = load_chat_session(v(), "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation(kChatSessionNotFound));
  EXPECT_NE(missing.error().message().find("no-such-session"), std::string::npos);
  EXPECT_FALSE(update_chat_session(v(), "no-such-session", std::string("t"), std::nullopt));

  exec("UPDATE chat_session SET scope = '{\"thinkingEffort\":\"x\"}' WHERE id = ?1", id);
  auto malformed = load_chat_session(v(), id);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().integrity_text()->starts_with(kChatPayloadMalformed));
  // A change of title alone also fails, since the update first loads the stored session and its
  // scope cannot be read.
  EXPECT_FALSE(update_chat_session(v(), id, std::string("t"), std::nullopt));
}

TEST_F(ChatStoreTest, Summaries) {
  const std::string id = new_session();
  // The outer dereference needs a successful load; what is tested is the inner optional, empty
  // when there is no summary.
  EXPECT_FALSE(*load_session_summary(v(), id));
  ASSERT_TRUE(save_session_summary(v(), id, "first", 3));
  ASSERT_TRUE(save_session_summary(v(), id, "second", 7));
  auto s = load_session_summary(v(), id);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->summary, "second");
  EXPECT_EQ((*s)->covered_ordinal, 7);
  EXPECT_EQ(count("SELECT count(*) FROM chat_session_summary"), 1);

  // Dropped only when it covers the removed ordinal.
  ASSERT_TRUE(delete_session_summaries_from(v(), id, 8));
  // Coverage 7 is below 8, so the summary stays; the next call passes 5, which 7 covers, and drops
  // it.
  EXPECT_TRUE(*load_session_summary(v(), id));
  ASSERT_TRUE(delete_session_summaries_from(v(), id, 5));
  EXPECT_FALSE(*load_session_summary(v(), id));
  ASSERT_TRUE(save_session_summary(v(), id, "again", 5));
  ASSERT_TRUE(delete_session_summaries_from(v(), id, 5));
  // Equality counts as covered: a summary up to 5 goes when message 5 does, while the one up to 4
  // below survives.
  EXPECT_FALSE(*load_session_summary(v(), id));
  ASSERT_TRUE(save_session_summary(v(), id, "kept", 4));
  ASSERT_TRUE(delete_session_summaries_from(v(), id, 5));
  EXPECT_TRUE(*load_session_summary(v(), id));

  auto orphan = save_session_summary(v(), "no-such-session", "x", 1);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(VaultError::Kind::Database));
}

}  // namespace
}  // namespace lorvex::chat_store
