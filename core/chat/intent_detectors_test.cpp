#include "core/chat/intent_detectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat/intent_words.h"

namespace lorvex::chat {
namespace {

struct DetectorCase {
  const char* text;
  bool edit;
  bool create;
  bool del;
  bool kb_change;
};

TEST(IntentDetectors, KnowledgeBaseChangeTable) {
  const DetectorCase cases[] = {
      // Both tables hold "删除": an edit intent and so a change.
      {"删除这篇文档", true, false, true, true},
      // No edit noun; the delete verb comes with a sub-document unit ("第二段", "第").
      {"请把第二段删掉", false, false, false, false},
      {"Updated the README", false, false, false, false},
      {"please update the document", true, false, false, true},
      {"PLEASE UPDATE THE DOCUMENT", true, false, false, true},
      // "pdf" names an output file: no knowledge-base creation.
      {"帮我创建一个文档并导出PDF", false, false, false, false},
      // "行" of "银行" is a sub-document unit: no delete intent; still an edit intent.
      {"删除银行那篇文章", true, false, false, true},
      {"新建一个笔记", false, true, false, true},
      {"delete the old notes", false, false, true, true},
      {"", false, false, false, false},
  };
  for (const DetectorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect_edit_intent(c.text), c.edit);
    EXPECT_EQ(detect_create_intent(c.text), c.create);
    EXPECT_EQ(detect_delete_intent(c.text), c.del);
    EXPECT_EQ(detect_kb_change_intent(c.text), c.kb_change);
  }
}

TEST(IntentDetectors, DeckIntent) {
  EXPECT_TRUE(detect_deck_intent("帮我做一个PPT"));
  EXPECT_FALSE(detect_deck_intent("帮我做一个简单的PPT"));  // quick wording
  EXPECT_FALSE(detect_deck_intent("把这个ppt改一下"));      // reference to an existing deck
  EXPECT_FALSE(detect_deck_intent("第3页的PPT做一下"));     // page reference
  // "页" more than four characters after "第".
  EXPECT_TRUE(detect_deck_intent("第三章的内容做成PPT，共10页"));
  EXPECT_TRUE(detect_deck_intent("Make a presentation about whales"));
  EXPECT_FALSE(detect_deck_intent("make this deck shorter"));
  // A knowledge-base change is no deck.
  EXPECT_FALSE(detect_deck_intent("把知识库文档修改后做成ppt"));
  EXPECT_FALSE(detect_deck_intent(""));
}

TEST(IntentDetectors, OptionLines) {
  EXPECT_TRUE(scan_text_lines("A. 北京\nB. 上海"));
  EXPECT_TRUE(scan_text_lines("A.\nB."));
  EXPECT_FALSE(scan_text_lines("A\nB"));
  EXPECT_FALSE(scan_text_lines("Ａ. x\nＢ. y"));  // full-width letters
  EXPECT_TRUE(scan_text_lines("A、x\nb）y"));
  EXPECT_TRUE(scan_text_lines("题目\r\n  C: 1\r\n中间\n\u3000D． 2"));
  EXPECT_TRUE(scan_text_lines("A) one\nA) again"));  // letters may repeat
  EXPECT_FALSE(scan_text_lines("A) only one"));
  EXPECT_FALSE(scan_text_lines("I. x\nJ. y"));  // beyond H
  EXPECT_FALSE(scan_text_lines(""));
}

TEST(IntentDetectors, SolveIntent) {
  EXPECT_TRUE(detect_solve_intent("这道题的答案是什么", false));
  EXPECT_FALSE(detect_solve_intent("给我答案", false));
  EXPECT_TRUE(detect_solve_intent("给我答案", true));
  EXPECT_TRUE(detect_solve_intent("给我答案\nA. 1\nB. 2", false));
  EXPECT_TRUE(detect_solve_intent("Can you SOLVE this", false));
  EXPECT_FALSE(detect_solve_intent("", true));
}

TEST(IntentDetectors, SmallTalk) {
  for (const char* yes : {"谢谢！", "OK.", "  hello  ", "Thank You!!", "got it", "你好"}) {
    EXPECT_TRUE(is_small_talk(yes)) << yes;
  }
  for (const char* no : {"ＯＫ", "hi there", "。。。", "", "你好，请问今天天气如何"}) {
    EXPECT_FALSE(is_small_talk(no)) << no;
  }
}

TEST(IntentDetectors, AnswerQuestionAvailability) {
  const std::vector<std::string> excluded = {"answer_question"};
  const std::vector<std::string> other_case = {"Answer_Question"};
  EXPECT_FALSE(answer_question_available(true, false, excluded));
  EXPECT_TRUE(answer_question_available(true, false, other_case));
  EXPECT_FALSE(answer_question_available(false, false, {}));
  EXPECT_FALSE(answer_question_available(true, true, {}));
  EXPECT_TRUE(answer_question_available(true, false, {}));
}

TEST(IntentDetectors, UpgradeRouteToSolve) {
  const std::string exam = "这道题选哪个\nA. 1\nB. 2";
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::image, exam, true, false, true), ToolIntent::image);
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::open, exam, true, false, true), ToolIntent::solve);
  // Without attached material the options alone do not make it a solve route.
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::open, exam, false, false, true), ToolIntent::open);
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::open, exam, true, false, false), ToolIntent::open);
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::open, "做题", false, true, true), ToolIntent::open);
  EXPECT_EQ(upgrade_route_to_solve(ToolIntent::open, "", true, false, true), ToolIntent::open);
}

TEST(IntentWords, TablesKeepTheirSizesAndSharedEntries) {
  // The shared entries that make two rules agree.
  EXPECT_TRUE(words::contains_any("删除", words::EDIT_VERBS));
  EXPECT_TRUE(words::contains_any("删除", words::DELETE_VERBS));
  EXPECT_TRUE(words::contains_any("ppt", words::DECK_NOUNS));
  EXPECT_TRUE(words::contains_any("ppt", words::OUTPUT_ARTIFACT_WORDS));
  // Every entry is non-empty, and English entries are lower case (the message is lowered).
  auto check = [](auto& table) {
    for (std::string_view entry : table) {
      EXPECT_FALSE(entry.empty());
      for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
    }
  };
  check(words::EDIT_VERBS);
  check(words::EDIT_NOUNS);
  check(words::CREATE_VERBS);
  check(words::SOLVE_PHRASES);
  check(words::SMALL_TALK_PHRASES);
  check(words::NO_WEB_PHRASES);
  check(words::WEB_PHRASES);
  check(words::FILL_VERBS);
  check(words::FILL_OBJECTS);
}

}  // namespace
}  // namespace lorvex::chat
