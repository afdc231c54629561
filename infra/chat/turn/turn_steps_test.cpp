// The pure steps of a chat turn: hidden markers, history messages, the editable documents note,
// the size guard, the answer preamble, the cited sources and the knowledge-base instructions.
#include <gtest/gtest.h>

#include "infra/chat/turn/history_messages.h"
#include "infra/chat/turn/kb_instructions.h"
#include "infra/chat/turn/request_size_guard.h"
#include "infra/chat/turn/turn_phases.h"

namespace lorvex::chat_turn {
namespace {

// Feeds hand-built values to the functions that prepare a turn's messages and finish its answer,
// and compares what comes back. Records live in memory and image loading is passed in as a lambda,
// so a storage failure can be imitated without a database. The two functions that can fail, the
// history builder and the size guard, are checked for both a result and an error code. Each test
// builds its own data, so the tests share no state and can run in any order.
TEST(HiddenMarkers, AreRemovedAndADocumentOperationAloneKeepsItsLabel) {
  EXPECT_EQ(strip_hidden_markers("Done.<!--lorvex:doc_op:{\"a\":1}-->"), "Done.");
  EXPECT_EQ(strip_hidden_markers("<!--lorvex:x--> mid <!--lorvex:y-->"), "mid");
  // The label appears when a document operation marker is all there is; with "Done." in front the
  // marker just vanishes, and another kind of marker alone leaves an empty string.
  EXPECT_EQ(strip_hidden_markers("<!--lorvex:doc_op:{}-->"), "【文档操作】");
  EXPECT_EQ(strip_hidden_markers("<!--lorvex:other-->"), "");
  // A marker that is never closed stays in the text, so an unfinished one cannot swallow what
  // follows it.
  EXPECT_EQ(strip_hidden_markers("a <!--lorvex:open"), "a <!--lorvex:open");
  EXPECT_EQ(strip_hidden_markers("  plain  "), "plain");
}

TEST(HistoryMessages, PlaceholdersDocumentsAndTheChosenMessagesImages) {
  chat_store::ChatMessageRecord answer;
  answer.id = "a";
  answer.role = chat::ChatRole::assistant;
  answer.ordinal = 3;
  answer.content = "Here.<!--lorvex:doc_op:{}-->";
  // Default-constructed attachments are enough here, since the placeholder depends on how many
  // there are: two for this message.
  answer.attachments.resize(2);
  chat_store::ChatMessageRecord question;
  question.id = "q";
  question.role = chat::ChatRole::user;
  question.ordinal = 4;
  question.content = "Look";
  question.attachments.resize(1);
  chat_store::ChatDocumentSummary doc;
  doc.title = "Spec";
  doc.context = "body";
  doc.truncated = true;
  question.documents.push_back(doc);
  int loads = 0;
  // The loader checks that it is asked for "q" and counts its calls, which lets the test tell
  // loaded images from those merely mentioned.
  const TurnImageLoader loader =
      [&loads](std::string_view id) -> std::expected<std::vector<chat::ChatImage>, ChatError> {
    ++loads;
    EXPECT_EQ(id, "q");
    return std::vector<chat::ChatImage>{{"image/png", "AAAA"}};
  };
  const std::vector<chat_store::ChatMessageRecord> stored{answer, question};
  auto built = build_history_messages(stored, std::string("q"), loader);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 2u);
  // Each entry pairs the stored ordinal with the message, so the first is 3 and not an index.
  EXPECT_EQ((*built)[0].first, 3);
  EXPECT_EQ((*built)[0].second.content,
            image_placeholder_text(chat::ChatRole::assistant, "Here.", 2));
  // The check above uses the same helper as the expected value, so this one makes sure by itself
  // that the count 2 reaches the text.
  EXPECT_NE((*built)[0].second.content.find('2'), std::string::npos);
  EXPECT_TRUE((*built)[0].second.images.empty());
  EXPECT_EQ((*built)[1].second.images.size(), 1u);
  // The closing "[content truncated]" line comes from the truncated flag set on the document.
  EXPECT_NE((*built)[1].second.content.find("[Document: Spec]\nbody\n[content truncated]"),
            std::string::npos);
  EXPECT_NE((*built)[1].second.content.find("<attached_documents>"), std::string::npos);
  // One load for two messages with attachments: the answer's two images became placeholder text
  // without being read.
  EXPECT_EQ(loads, 1);

  const TurnImageLoader failing =
      [](std::string_view) -> std::expected<std::vector<chat::ChatImage>, ChatError> {
    return std::unexpected(chat::chat_failure("CHAT_STORAGE_FAILED"));
  };
  // A loader failure fails the whole build and its code comes through unchanged, instead of a
  // history that lacks the images.
  auto failed = build_history_messages(stored, std::string("q"), failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "CHAT_STORAGE_FAILED");
}

TEST(HistoryMessages, TakeLastSplitsKeepingOrder) {
  auto [older, last] = take_last_messages(std::vector<int>{1, 2, 3, 4, 5}, 2);
  EXPECT_EQ(older, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(last, (std::vector<int>{4, 5}));
  // Asking for more than there is puts all messages in the second part; asking for 0 puts them all
  // in the first.
  auto [none, all] = take_last_messages(std::vector<int>{1, 2}, 5);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all.size(), 2u);
  auto [everything, nothing] = take_last_messages(std::vector<int>{1, 2}, 0);
  EXPECT_EQ(everything.size(), 2u);
  EXPECT_TRUE(nothing.empty());
}

TEST(EditableDocumentsNote, ListsHandlesAndTitlesWithoutATrailingLineFeed) {
  const std::vector<EditableDocument> docs{{"D1", "Alpha"}, {"D2", "Beta"}};
  EXPECT_EQ(format_editable_documents_note(docs), "【可编辑文档】\nD1 《Alpha》\nD2 《Beta》");
  EXPECT_EQ(format_editable_documents_note({}), "");
}

TEST(RequestSizeGuard, DropsTheOldestImagesFirstAndFailsWithoutImagesLeft) {
  const std::string big(3000, 'A');
  std::vector<chat::ChatMessage> messages(5);
  for (auto& m : messages) m.content = "t";
  messages[2].images = {{"image/png", big}};
  messages[4].images = {{"image/png", big}};
  // The ceiling is 1000 bytes below the full size, so giving up one image of 3000 characters is
  // enough. That makes the order visible: message 2 loses its image and the newer message 4 keeps
  // its own.
  const std::uint64_t ceiling = request_bytes(messages) - 1000;
  ASSERT_TRUE(guard_request_size(messages, ceiling).has_value());
  EXPECT_TRUE(messages[2].images.empty());
  EXPECT_EQ(messages[4].images.size(), 1u);
  EXPECT_NE(messages[2].content, "t");  // the placeholder was added

  std::vector<chat::ChatMessage> text_only(1);
  text_only[0].content = big;
  // 3000 characters of text against a ceiling of 100, with no image to drop, must end in an error,
  // not in shortened text.
  auto refused = guard_request_size(text_only, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CHAT_REQUEST_TOO_LARGE");
}

TEST(AnswerAssembly, PreambleAndCitedSources) {
  // The stored answer: preamble (the rule of core/chat) and echoed call text gone, trimmed.
  EXPECT_EQ(final_answer_text("</think>\n\nAnswer"), "Answer");
  // A closing tag in the middle of running text is part of the answer and stays, unlike the same
  // tag followed by line feeds.
  EXPECT_EQ(final_answer_text("a</think>b"), "a</think>b");
  EXPECT_EQ(final_answer_text("pre</ds_safety>\nSentence"), "Sentence");
  EXPECT_EQ(final_answer_text("pre</ds_safety>  Sentence"), "Sentence");
  EXPECT_EQ(final_answer_text(" </think>\nAnswer "), "Answer");

  std::vector<chat_store::Citation> sources(3);
  // The references run from 1 to 3, as the markers in an answer do, while the index starts at 0.
  for (std::size_t i = 0; i < 3; ++i) sources[i].ref = i + 1;
  auto refs = [](const std::vector<chat_store::Citation>& c) {
    std::vector<std::uint64_t> out;
    for (const auto& x : c) out.push_back(x.ref);
    return out;
  };
  // [7] matches none of the three sources and is ignored, and the repeated [3] below yields its
  // source once.
  EXPECT_EQ(refs(cited_sources(sources, "see [2] and [7]", 3)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(refs(cited_sources(sources, "see [3] [3]", 3)), (std::vector<std::uint64_t>{3}));
  // Text without a usable marker returns all three sources, and [12345] does not count as one.
  // Markers that are recognised but match no source, such as [0] and [9] in the last check, return
  // none.
  EXPECT_EQ(refs(cited_sources(sources, "no marker [12345]", 3)).size(), 3u);
  EXPECT_EQ(refs(cited_sources(sources, "plain", 3)).size(), 3u);
  EXPECT_TRUE(cited_sources(sources, "[0] [9]", 10).empty());
}

TEST(KnowledgeBaseInstructions, ChosenByTheRequestAndWhetherTheTargetIsKnown) {
  struct Case {
    const char* text;
    bool target_known;
    std::string_view starts;
  };
  // Knowing the target changes the wording of the edit instruction, but create and delete requests
  // get the same one either way.
  const Case cases[] = {
      {"delete the old notes", false, "【删除说明】"},
      {"delete the old notes", true, "【删除说明】"},
      {"please update the document", true, "【编辑说明】用户要求修改"},
      {"please update the document", false, "【编辑说明】用户可能要求修改"},
      {"新建一个笔记", false, "【新建说明】"},
      {"新建一个笔记", true, "【新建说明】"},
      // Neither a create nor a delete request: the edit instruction.
      {"", false, "【编辑说明】用户可能要求修改"},
  };
  for (const Case& c : cases) {
    // The text and flag are streamed so that a failure names its case, which the loop would
    // otherwise hide.
    EXPECT_TRUE(choose_kb_instruction(c.text, c.target_known).starts_with(c.starts))
        << c.text << " " << c.target_known;
  }
  EXPECT_TRUE(kFillInstructions.starts_with("【填写说明】"));
  EXPECT_TRUE(kFillInstructions.ends_with("提醒用户在下方卡片中确认。"));
}

TEST(KnowledgeBaseInstructions, AnEditIsAppliedOnlyByASuccessfulChangeTool) {
  // Fills in the tool name and the status and leaves the other fields at their defaults.
  auto step = [](std::string tool, chat_store::ToolStepStatus status) {
    chat_store::ChatToolStep s;
    s.tool = std::move(tool);
    s.status = status;
    return s;
  };
  using chat_store::ToolStepStatus;
  struct Case {
    std::vector<chat_store::ChatToolStep> steps;
    bool applied;
  };
  // A successful read changes nothing and a failed edit does not count; one successful change
  // among other steps is enough.
  const Case cases[] = {
      {{}, false},
      {{step("kb_read_section", ToolStepStatus::ok)}, false},
      {{step("kb_edit", ToolStepStatus::failed)}, false},
      {{step("kb_read_section", ToolStepStatus::ok), step("kb_edit", ToolStepStatus::ok)}, true},
      {{step("template_apply", ToolStepStatus::ok)}, true},
      {{step("kb_delete", ToolStepStatus::ok)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_was_applied(c.steps), c.applied);
}

}  // namespace
}  // namespace lorvex::chat_turn
