// Tests of the history compaction request.
#include "infra/rag/compaction_request.h"

#include <gtest/gtest.h>

#include "core/base/stable_uuid.h"
#include "core/rag/budget.h"
#include "core/testing/chat_message_fixtures.h"

namespace lorvex::rag {
namespace {

using chat::testing::message;

TEST(HistoryCompaction, TranscriptLines) {
  // The assistant text has blanks and a line feed to lose at its ends; tool and system are the
  // roles that get no label.
  const std::vector<chat::ChatMessage> msgs = {
      message(chat::ChatRole::user, "Hi"), message(chat::ChatRole::assistant, "  Hello \n"),
      message(chat::ChatRole::tool, "42"), message(chat::ChatRole::system, "rules")};
  EXPECT_EQ(compaction_transcript(msgs), "用户: Hi\n助手: Hello\n42\nrules\n");
}

TEST(HistoryCompaction, RequestTextCutsToHalfTheAllowance) {
  const std::vector<chat::ChatMessage> msgs = {message(chat::ChatRole::user, "Hi"),
                                               message(chat::ChatRole::assistant, "Hello")};
  // Of the three line feeds before the instruction, the first ends the last transcript line and
  // the other two make the blank line. Half of 1000 leaves room for the whole transcript, so no
  // mark appears.
  EXPECT_EQ(compaction_request_text("Summarise.", std::nullopt, msgs, 1000),
            "用户: Hi\n助手: Hello\n\n\nSummarise.");
  EXPECT_EQ(compaction_request_text("Summarise.", std::string("Earlier."), msgs, 1000),
            "Earlier.\n\n用户: Hi\n助手: Hello\n\n\nSummarise.");
  // An empty previous summary adds nothing.
  EXPECT_EQ(compaction_request_text("S", std::string(), msgs, 1000),
            "用户: Hi\n助手: Hello\n\n\nS");

  std::vector<chat::ChatMessage> long_history;
  for (int i = 0; i < 50; ++i) long_history.push_back(message(chat::ChatRole::user, "天气很好"));
  const std::string cut = compaction_request_text("总结。", std::nullopt, long_history, 40);
  // Budget: 40 / 2 - 3 = 17 tokens of transcript, marked as cut.
  const std::string transcript_part = cut.substr(0, cut.find("…"));
  EXPECT_LE(estimate_tokens(transcript_part), 17u);
  // The lower bound catches a search that stops too early: a prefix that fits but falls well short
  // of the 17 tokens fails here.
  EXPECT_GE(estimate_tokens(transcript_part), 15u);
  EXPECT_TRUE(cut.ends_with("…\n\n总结。"));
  // Allowance 0: at least one token of transcript survives.
  const std::string tiny = compaction_request_text("总结。", std::nullopt, long_history, 0);
  EXPECT_TRUE(tiny.starts_with("用")) << tiny;
  // 0 / 2 less the instruction's 3 tokens stays at 0 and is raised to 1. A wrapped subtraction
  // would keep the whole transcript, and the mark expected here would be missing.
  EXPECT_TRUE(tiny.ends_with("…\n\n总结。"));
}

TEST(HistoryCompaction, SummaryFromOneModelRound) {
  const std::vector<chat::ChatMessage> msgs = {message(chat::ChatRole::user, "Hi")};
  std::vector<ModelCallRequest> seen;
  ModelCallReply reply{std::string("  the summary \n"), false, 3};
  std::optional<ModelCallError> failure;
  // Captures by reference, so changing reply or failure further down changes what the next call
  // returns, and seen grows by one request per call. A set failure wins over reply.
  ModelCall round =
      [&](const ModelCallRequest& r) -> std::expected<ModelCallReply, ModelCallError> {
    seen.push_back(r);
    if (failure) return std::unexpected(*failure);
    return reply;
  };
  EXPECT_EQ(summarize_history(round, "session-1", "Summarise.", std::nullopt, msgs, 100),
            std::optional<std::string>("the summary"));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].messages.size(), 1u);
  EXPECT_EQ(seen[0].messages[0].role, chat::ChatRole::user);
  EXPECT_EQ(seen[0].messages[0].content, "用户: Hi\n\n\nSummarise.");
  const std::string id =
      base::derive_stable_uuid("session-1", "compact", seen[0].messages[0].content);
  EXPECT_EQ(seen[0].request_id, id);
  // The same request gets the same id; another key another one.
  (void)summarize_history(round, "session-1", "Summarise.", std::nullopt, msgs, 100);
  EXPECT_EQ(seen[1].request_id, id);
  (void)summarize_history(round, "session-2", "Summarise.", std::nullopt, msgs, 100);
  EXPECT_NE(seen[2].request_id, id);
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 opens the third group and holds the version
  // digit; index 19 opens the fourth, where 8, 9, a or b mark the standard variant (top bits 10).
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');

  reply.text = "   \n";
  EXPECT_EQ(summarize_history(round, "k", "S", std::nullopt, msgs, 100), std::nullopt);
  // Stopped and without text: either condition alone is enough to give no summary.
  reply = ModelCallReply{std::nullopt, true, 0};
  EXPECT_EQ(summarize_history(round, "k", "S", std::nullopt, msgs, 100), std::nullopt);
  failure = ModelCallError{"CHAT_PROVIDER_FAILED", "down"};
  EXPECT_EQ(summarize_history(round, "k", "S", std::nullopt, msgs, 100), std::nullopt);
}

TEST(HistoryCompaction, CompactedMessages) {
  ChatPrompts prompts;
  prompts.history_milestone_header = "[earlier]";
  prompts.history_compaction_elided = "some messages were left out";
  chat::ChatMessage kept = message(chat::ChatRole::assistant, "kept");
  // The id shows that the kept message is copied with its other fields, not just role and content.
  // The position 7 next to it does not reach the output.
  kept.tool_call_id = "t1";
  const std::vector<HistoryEntry> entries = {{7, kept}};
  auto plain = build_compacted_messages(prompts, std::nullopt, false, entries);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].content, "kept");
  EXPECT_EQ(plain[0].tool_call_id, std::optional<std::string>("t1"));
  auto full = build_compacted_messages(prompts, std::string("sum"), true, entries);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0].content, "[earlier]\nsum");
  EXPECT_EQ(full[0].role, chat::ChatRole::user);
  EXPECT_EQ(full[1].content, "[earlier]\nsome messages were left out");
  EXPECT_EQ(full[2].content, "kept");
  // A summary that is present but empty must not leave a message holding the header alone.
  EXPECT_EQ(build_compacted_messages(prompts, std::string(), false, {}).size(), 0u);
}

}  // namespace
}  // namespace lorvex::rag
