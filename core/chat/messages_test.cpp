// Chat message JSON: member presence rules and the exact compact, key-sorted text that requests
// carry (escaping of quotes, control characters and non-ASCII text included).
#include "core/chat/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/chat_message_fixtures.h"

namespace lorvex::chat {
namespace {

using testing::message;

std::string dump(const ChatMessage& m) { return chat_message_to_json(m).dump(); }

TEST(ChatMessageJson, PlainMessages) {
  EXPECT_EQ(dump(message(ChatRole::system, "be brief")),
            R"({"content":"be brief","role":"system"})");
  EXPECT_EQ(dump(message(ChatRole::user, "")), R"({"content":"","role":"user"})");
  EXPECT_EQ(dump(message(ChatRole::assistant, "你好")), R"({"content":"你好","role":"assistant"})");
}

TEST(ChatMessageJson, EscapingIsCompactAndExact) {
  // Quote, backslash, the short escapes, other control characters as \u00xx in lower case;
  // "/" and non-ASCII text stay as they are.
  EXPECT_EQ(dump(message(ChatRole::user, "a\"b\\c\n\t\r\b\f\x01\x1f/é")),
            "{\"content\":\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f/é\",\"role\":\"user\"}");
  // Invalid UTF-8 never makes the conversion or the dump fail.
  EXPECT_EQ(dump(message(ChatRole::user, "x\xFFy")),
            "{\"content\":\"x\xEF\xBF\xBDy\",\"role\":\"user\"}");
}

TEST(ChatMessageJson, ImagesTurnContentIntoParts) {
  ChatMessage m = message(ChatRole::user, "看图");
  m.images = {{"image/png", "iVBOR"}, {"image/jpeg", "/9j/"}, {"image/webp", "UklG"}};
  auto json = chat_message_to_json(m);
  ASSERT_TRUE(json["content"].is_array());
  ASSERT_EQ(json["content"].size(), 4u);
  EXPECT_EQ(json["content"][3]["image_url"]["url"], "data:image/webp;base64,UklG");
  EXPECT_EQ(
      json.dump(),
      R"({"content":[{"text":"看图","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,iVBOR"},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"},)"
      R"({"image_url":{"url":"data:image/webp;base64,UklG"},"type":"image_url"}],"role":"user"})");

  // An empty text still leads as a text part, whatever the role.
  ChatMessage empty = message(ChatRole::assistant, "");
  empty.images = {{"image/png", "AA"}};
  EXPECT_EQ(
      dump(empty),
      R"({"content":[{"text":"","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"assistant"})");
}

TEST(ChatMessageJson, ToolCalls) {
  ChatMessage m = message(ChatRole::assistant, "");
  m.tool_calls.push_back(
      {"call_1", "search", "{\"q\": \"x\"", nullptr});  // not valid JSON: sent as is
  m.tool_calls.push_back({"call_2", "calc", "{}",
                          std::make_shared<const nlohmann::json>(nlohmann::json::parse(
                              R"({"google":{"thought_signature":"abc","n":[1,2.5,null,true]}})"))});
  EXPECT_EQ(
      dump(m),
      R"({"content":"","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"q\": \"x\"","name":"search"},"id":"call_1","type":"function"},)"
      R"({"extra_content":{"google":{"n":[1,2.5,null,true],"thought_signature":"abc"}},)"
      R"("function":{"arguments":"{}","name":"calc"},"id":"call_2","type":"function"}]})");

  // A present JSON null is carried as null; no calls means no member at all.
  ChatMessage with_null = message(ChatRole::assistant, "a");
  with_null.tool_calls.push_back({"c", "f", "{}", std::make_shared<const nlohmann::json>(nullptr)});
  EXPECT_TRUE(chat_message_to_json(with_null)["tool_calls"][0].contains("extra_content"));
  EXPECT_TRUE(chat_message_to_json(with_null)["tool_calls"][0]["extra_content"].is_null());
  EXPECT_FALSE(chat_message_to_json(message(ChatRole::assistant, "a")).contains("tool_calls"));
}

TEST(ChatMessageJson, ToolCallIdOnlyOnToolMessages) {
  ChatMessage tool = message(ChatRole::tool, "42");
  tool.tool_call_id = "call_1";
  EXPECT_EQ(dump(tool), R"({"content":"42","role":"tool","tool_call_id":"call_1"})");
  ChatMessage without = message(ChatRole::tool, "42");
  EXPECT_EQ(dump(without), R"({"content":"42","role":"tool"})");
  ChatMessage assistant = message(ChatRole::assistant, "x");
  assistant.tool_call_id = "call_1";
  EXPECT_EQ(dump(assistant), R"({"content":"x","role":"assistant"})");
}

TEST(ChatMessageJson, ConversionLeavesTheMessageUnchanged) {
  ChatMessage m = message(ChatRole::user, "q");
  m.images = {{"image/png", "AA"}};
  const std::string first = dump(m);
  EXPECT_EQ(dump(m), first);
  EXPECT_EQ(m.content, "q");
  EXPECT_EQ(m.images.size(), 1u);
}

TEST(ChatRoleWord, WireWords) {
  EXPECT_EQ(chat_role_word(ChatRole::system), "system");
  EXPECT_EQ(chat_role_word(ChatRole::user), "user");
  EXPECT_EQ(chat_role_word(ChatRole::assistant), "assistant");
  EXPECT_EQ(chat_role_word(ChatRole::tool), "tool");
}

}  // namespace
}  // namespace lorvex::chat
