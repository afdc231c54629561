// Prompt text blocks: the system text, the reference and web blocks, and the user message layout
// in knowledge mode and outside it. Configured texts are short markers so the layout shows.
#include "core/rag/prompt.h"

#include <gtest/gtest.h>

namespace lorvex::rag {
namespace {

// The history texts stay empty because the functions tested here do not read them. The distinct
// markers make the order of the pieces, and any separator between them, visible in the expected
// strings.
ChatPrompts chat_prompts() {
  ChatPrompts p;
  p.general_system_prompt = "<general>";
  p.grounding_system_prompt_strict = "<strict>";
  p.tool_system_note = "<tools>";
  p.tool_question_reminder = "<reminder>";
  p.skill_instruction_header = "<skill header>";
  return p;
}

// Filled by position, so the order must follow the struct: usage note, table note, web note.
KnowledgePrompts knowledge_prompts() { return {"<usage>", "<table>", "<web note>"}; }

KnowledgeReference reference(std::uint64_t number, std::string title, std::string heading,
                             std::string content, bool is_table = false) {
  return {std::move(title), std::move(heading), std::move(content), number, is_table};
}

// Title, link and snippet are derived from the number, so a result placed under the wrong label
// shows up in the comparison.
chat::WebSnippet web(std::uint64_t ref, std::optional<std::string> source,
                     std::optional<std::string> date) {
  return {ref,
          "标题" + std::to_string(ref),
          "https://example.com/" + std::to_string(ref),
          "摘要" + std::to_string(ref),
          std::move(source),
          std::move(date)};
}

// These texts are repeated rather than shared, as the originals are local to prompt.cpp; an edit
// there has to be made here as well.
const std::string kWebHeader =
    "[实时互联网检索参考] (数据来源: 搜索引擎实时结果，请结合该信息准确回答):\n";
const std::string kWebRules =
    "\n回答要求：\n1. 优先根据上述检索到的实时信息回答用户问题；\n2. "
    "若用户询问最新资讯、天气、实时数据，必须以此为依据；\n3. "
    "如引用了网络内容，可在对应观点后标注 [W1]、[W2] 序号。";
const std::string kImageNote = "【说明】用户附带了图片，参考内容为空，请仅依据图片回答。";

// Lengths are in bytes, not characters: the image note has 28 characters of three UTF-8 bytes
// each, hence 84.
TEST(PromptTexts, FixedTextsHaveTheirByteLengths) {
  EXPECT_EQ(kWebHeader.size(), 105u);
  EXPECT_EQ(kWebRules.size(), 245u);
  EXPECT_EQ(kImageNote.size(), 84u);
  EXPECT_EQ(web_results_block(std::vector<chat::WebSnippet>{web(1, {}, {})}),
            kWebHeader + "[W1] 标题: 《标题1》\n链接: https://example.com/1\n内容摘要: 摘要1\n" +
                kWebRules);
}

TEST(BuildSystemPrompt, PiecesInOrder) {
  const auto c = chat_prompts();
  const auto k = knowledge_prompts();
  EXPECT_EQ(build_system_prompt(c, k, std::nullopt, false, false, false), "<general>");
  EXPECT_EQ(build_system_prompt(c, k, std::nullopt, true, false, false), "<strict>");
  // With every switch on, only the skill block brings line feeds of its own; the strict prompt and
  // the two notes touch. The strict prompt replaces the general one rather than adding to it.
  EXPECT_EQ(build_system_prompt(c, k, "do X", true, true, true),
            "<skill header>\ndo X\n\n<strict><web note><tools>");
  EXPECT_EQ(build_system_prompt(c, k, std::nullopt, false, false, true), "<general><tools>");
}

TEST(KnowledgeReferenceBlock, HeaderParts) {
  EXPECT_EQ(knowledge_reference_block(reference(3, "手册", "第一章 > 安装", "正文")),
            "[参考资料 3（文档：\"手册\"，章节：\"第一章 > 安装\"）]\n正文");
  EXPECT_EQ(knowledge_reference_block(reference(12, "", "安装", "x")),
            "[参考资料 12（章节：\"安装\"）]\nx");
  // Empty content still leaves the header line with its line feed.
  EXPECT_EQ(knowledge_reference_block(reference(1, "手册", "", "")),
            "[参考资料 1（文档：\"手册\"）]\n");
  EXPECT_EQ(knowledge_reference_block(reference(7, "", "", "y")), "[参考资料 7]\ny");
}

TEST(WebResultsBlock, OptionalLinesAndSeparators) {
  EXPECT_EQ(web_results_block({}), "");
  // The second result has an empty source name and the third has none, and both must drop the
  // source line. The third keeps its date, which shows that the two optional lines do not depend
  // on each other.
  std::vector<chat::WebSnippet> results = {web(1, "新华网", "2024-05-01"), web(2, "", std::nullopt),
                                           web(3, std::nullopt, "昨天")};
  EXPECT_EQ(
      web_results_block(results),
      kWebHeader +
          "[W1] 标题: 《标题1》\n链接: https://example.com/1\n来源: 新华网\n发布时间: "
          "2024-05-01\n内容摘要: 摘要1\n"
          "\n[W2] 标题: 《标题2》\n链接: https://example.com/2\n内容摘要: 摘要2\n"
          "\n[W3] 标题: 《标题3》\n链接: https://example.com/3\n发布时间: 昨天\n内容摘要: 摘要3\n" +
          kWebRules);
}

// The inputs of one turn, with defaults for a plain question, so that each test sets only what it
// is about.
struct Turn {
  std::vector<chat::ChatMessage> history;
  std::string question = "问题？";
  std::vector<chat::ChatImage> images;
  std::vector<KnowledgeReference> references;
  std::vector<chat::WebSnippet> web;
  std::vector<ToolResultText> tools;
  bool tools_offered = false;
  bool knowledge_mode = false;
};

// Takes the turn by value, so moving the images out leaves the caller's copy intact and a test can
// build variants from one base. The spans passed on point into this copy, which lives until the
// call returns.
std::vector<chat::ChatMessage> build(Turn t, std::optional<std::string_view> skill = {}) {
  return build_prompt_messages(chat_prompts(), knowledge_prompts(), skill, t.history, t.question,
                               std::move(t.images), t.references, t.web, t.tools, t.tools_offered,
                               t.knowledge_mode);
}

TEST(BuildPromptMessages, KnowledgeModeWithNothingRetrieved) {
  Turn t;
  t.knowledge_mode = true;
  auto messages = build(t);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, chat::ChatRole::system);
  EXPECT_EQ(messages[0].content, "<strict>");
  EXPECT_EQ(messages[1].role, chat::ChatRole::user);
  // Even with nothing retrieved, knowledge mode keeps the question heading. There are no images,
  // so the image note stays away.
  EXPECT_EQ(messages[1].content, "【问题】\n问题？");
}

TEST(BuildPromptMessages, PlainModeSendsTheQuestionAlone) {
  Turn t;
  chat::ChatMessage old;
  old.role = chat::ChatRole::assistant;
  old.content = "earlier";
  old.tool_calls.push_back({"c1", "f", "{}", nullptr});
  t.history = {old};
  auto messages = build(t);
  // The system message, the one history message and the question, in that order.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content, "<general>");
  EXPECT_EQ(messages[1].content, "earlier");  // history copied unchanged
  EXPECT_EQ(messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(messages[2].content, "问题？");
}

TEST(BuildPromptMessages, KnowledgeModeLayout) {
  Turn t;
  t.knowledge_mode = true;
  t.references = {reference(1, "A", "", "甲"), reference(2, "", "", "乙", true)};
  t.web = {web(1, std::nullopt, std::nullopt)};
  t.tools = {{"计算", "42"}, {"日期", "今天"}};
  auto messages = build(t);
  ASSERT_EQ(messages.size(), 2u);
  // Tool results alone do not bring in the tool note; that depends on `tools_offered`, which is
  // false here.
  EXPECT_EQ(messages[0].content, "<strict><web note>");
  // The block's own text is checked elsewhere, so this test reuses the function and checks only
  // where the block lands: after the usage notes and before the tool results.
  const std::string web_block = web_results_block(t.web);
  EXPECT_EQ(messages[1].content,
            "【参考内容】\n[参考资料 1（文档：\"A\"）]\n甲\n\n[参考资料 2]\n乙"
            "\n\n【使用说明】\n<usage>\n<table>\n\n" +
                web_block + "\n\n【工具结果】\n[计算] 42\n\n[日期] 今天\n\n【问题】\n问题？");
}

TEST(BuildPromptMessages, TableNoteOnlyWithATableReference) {
  Turn t;
  t.knowledge_mode = true;
  t.references = {reference(1, "", "", "甲")};
  // Compared with the layout above, the table marker and its line feed are both gone, since no
  // reference is a table.
  EXPECT_EQ(build(t)[1].content,
            "【参考内容】\n[参考资料 1]\n甲\n\n【使用说明】\n<usage>\n\n【问题】\n问题？");
}

TEST(BuildPromptMessages, ImageOnlyNote) {
  Turn t;
  t.knowledge_mode = true;
  t.question = "";
  t.images = {{"image/png", "AAAA"}};
  auto messages = build(t);
  // The heading ends with one line feed, the question adds nothing and the separator adds two,
  // which makes three before the note.
  EXPECT_EQ(messages[1].content, "【问题】\n\n\n" + kImageNote);
  ASSERT_EQ(messages[1].images.size(), 1u);
  EXPECT_EQ(messages[1].images[0].base64, "AAAA");

  // With any reference, web result or tool result the note is absent.
  Turn with_tool = t;
  // Each variant starts from the same image-only turn and adds one kind of material, so each
  // condition is tested by itself.
  with_tool.tools = {{"t", "r"}};
  EXPECT_EQ(build(with_tool)[1].content.find("【说明】"), std::string::npos);
  Turn with_ref = t;
  with_ref.references = {reference(1, "", "", "x")};
  EXPECT_EQ(build(with_ref)[1].content.find("【说明】"), std::string::npos);
  Turn with_web = t;
  with_web.web = {web(1, std::nullopt, std::nullopt)};
  EXPECT_EQ(build(with_web)[1].content.find("【说明】"), std::string::npos);
}

TEST(BuildPromptMessages, PlainModeWithExtraBlocksAndTheToolReminder) {
  Turn t;
  t.tools = {{"搜索", "结果"}};
  t.tools_offered = true;
  auto messages = build(t, "skill text");
  // Plain mode uses the general prompt, and the tool note stays in the system message even when
  // results are present.
  EXPECT_EQ(messages[0].content, "<skill header>\nskill text\n\n<general><tools>");
  // Tool results already present: no reminder.
  EXPECT_EQ(messages[1].content, "【工具结果】\n[搜索] 结果\n\n【问题】\n问题？");

  Turn no_results;
  no_results.tools_offered = true;
  // Without results the reminder follows the question directly, and the knowledge variant below
  // shows that the mode makes no difference to it.
  EXPECT_EQ(build(no_results)[1].content, "问题？<reminder>");
  Turn knowledge = no_results;
  knowledge.knowledge_mode = true;
  EXPECT_EQ(build(knowledge)[1].content, "【问题】\n问题？<reminder>");
}

}  // namespace
}  // namespace lorvex::rag
