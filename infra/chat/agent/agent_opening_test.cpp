// The two opening messages of a task against a real vault: the system prompt of the interface
// language with the deck-video rule, the quoted documents, the knowledge-base note, and the
// session background (summary, newest turns within 3000 characters, the request left out).
#include "infra/chat/agent/agent_opening.h"

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/prompts/prompt_file.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_agent {
namespace {

using chat::ChatRole;

class AgentOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "opening.vault");
    ASSERT_TRUE(vault_);
    auto session = chat_store::create_chat_session(*vault_, chat_store::ChatSessionScope{});
    ASSERT_TRUE(session);
    session_ = session->id;
    services_.english = true;
  }
  std::string say(ChatRole role, std::string text) {
    auto id = chat_store::append_chat_message(*vault_, session_, role,
                                              chat_store::ChatMessageStatus::complete, text, {}, {},
                                              {}, {}, std::nullopt);
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
  std::vector<chat::ChatMessage> open(std::string_view goal,
                                      std::vector<OpeningDocument> documents = {},
                                      std::optional<std::string_view> exclude = std::nullopt) {
    auto messages =
        build_agent_opening_messages(services_, *vault_, session_, goal, documents, exclude);
    EXPECT_TRUE(messages) << (messages ? "" : messages.error());
    return messages ? *messages : std::vector<chat::ChatMessage>{};
  }

  ::lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string session_;
  AgentServices services_;
};

TEST_F(AgentOpening, AnEmptySessionGivesTheSystemPromptAndTheGoal) {
  const auto m = open("Compare the two plans");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].role, ChatRole::system);
  EXPECT_EQ(m[0].content, AgentTexts(true)[AgentText::system_prompt]);
  EXPECT_EQ(m[0].content.size(), 5302u);
  EXPECT_EQ(m[1].role, ChatRole::user);
  EXPECT_EQ(m[1].content, "Compare the two plans");
  services_.english = false;
  services_.deck_video_enabled = true;
  const auto zh = open("x");
  EXPECT_EQ(zh[0].content, std::string(AgentTexts(false)[AgentText::system_prompt]) +
                               std::string(AgentTexts(false)[AgentText::deck_video_rule]));
  EXPECT_EQ(open("x", {}, std::nullopt).size(), 2u);
  auto missing = build_agent_opening_messages(services_, *vault_, "nope", "x", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "CHAT_SESSION_NOT_FOUND");
}

TEST_F(AgentOpening, TheSessionSkillLeadsTheSystemPrompt) {
  chat_store::ChatSessionScope scope;
  scope.skill_id = "creative.story_editor";
  ASSERT_TRUE(chat_store::update_chat_session(*vault_, session_, std::nullopt, scope));
  const auto m = open("Write a story");
  ASSERT_TRUE(m[0].content.ends_with(AgentTexts(true)[AgentText::system_prompt]));
  EXPECT_NE(m[0].content.find("You are an experienced literary editor."), std::string::npos);
  EXPECT_NE(m[0].content, AgentTexts(true)[AgentText::system_prompt]);
  // A disabled skill, or one the catalogue does not have, adds nothing.
  services_.disabled_skills = {"creative.story_editor"};
  EXPECT_EQ(open("x")[0].content, AgentTexts(true)[AgentText::system_prompt]);
  services_.disabled_skills.clear();
  scope.skill_id = "no.such_skill";
  ASSERT_TRUE(chat_store::update_chat_session(*vault_, session_, std::nullopt, scope));
  EXPECT_EQ(open("x")[0].content, AgentTexts(true)[AgentText::system_prompt]);
}

TEST_F(AgentOpening, DocumentsAndTheKnowledgeBaseNote) {
  const auto m = open("Summarise", {{"One", "first text", false}, {"Two", "second text", true}});
  EXPECT_EQ(m[1].content,
            "Summarise\n\n<attached_documents>\n[Document: One]\nfirst text\n\n[Document: Two]\n"
            "second text\n[content truncated]\n</attached_documents>");
  // A delete request gets the delete note, even beside an edit; with all three tools disabled
  // there is no note, with only kb_delete disabled there still is.
  const auto del = open("删除旧的会议纪要");
  EXPECT_NE(del[1].content.find("【删除说明】"), std::string::npos);
  services_.disabled_tools = {"kb_edit", "kb_create", "kb_delete"};
  EXPECT_EQ(open("删除旧的会议纪要")[1].content, "删除旧的会议纪要");
  services_.disabled_tools = {"kb_delete"};
  EXPECT_NE(open("删除旧的会议纪要")[1].content.find("【删除说明】"), std::string::npos);
}

TEST_F(AgentOpening, TheBackgroundHoldsTheNewestTurnsWithoutTheRequest) {
  services_.history_turns = 1;
  for (int i = 0; i < 5; ++i) {
    say(ChatRole::user, "question " + std::to_string(i));
    say(ChatRole::assistant, "answer " + std::to_string(i));
  }
  const std::string request = say(ChatRole::user, "Write the report");
  const auto m = open("Write the report", {}, std::string_view(request));
  EXPECT_EQ(m[1].content, std::string(AgentTexts(true)[AgentText::background_header]) +
                              "\nuser: question 4\nassistant: answer 4\n\nWrite the report");
  // Without the request left out it is the newest line.
  services_.history_turns = 1;
  const auto with = open("Write the report");
  EXPECT_NE(with[1].content.find("assistant: answer 4\nuser: Write the report"), std::string::npos);
  // A newest message longer than the budget is cut to 3000 characters and "…".
  say(ChatRole::assistant, std::string(5000, 'z'));
  const auto cut = open("goal");
  const std::string expected_line = "assistant: " + std::string(3000 - 11, 'z') + "…";
  EXPECT_NE(cut[1].content.find(expected_line + "\n\ngoal"), std::string::npos);
  // A summary of 4000 characters and no history: its first 3000 characters and "…".
  services_.history_turns = 0;
  ASSERT_TRUE(chat_store::save_session_summary(*vault_, session_, std::string(4000, 's'), 3));
  const auto summary = open("goal");
  // The block is the prompt set's milestone header, a line feed and the summary, cut to 3000
  // characters.
  auto prompts = prompts::load_prompts("en-US");
  ASSERT_TRUE(prompts);
  const std::string block =
      (*prompts)->chat.history_milestone_header + "\n" + std::string(4000, 's');
  EXPECT_EQ(summary[1].content, std::string(AgentTexts(true)[AgentText::background_header]) + "\n" +
                                    std::string(base::utf8_prefix_chars(block, 3000)) +
                                    "…\n\ngoal");
}

}  // namespace
}  // namespace lorvex::chat_agent
