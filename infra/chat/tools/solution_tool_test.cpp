// submit_solution: the argument reading and rule sentences as a table, reference resolution
// against what the turn numbered, the unchanged and changed answers across calls of one turn, and
// the web-off note.
#include "infra/chat/tools/solution_tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

using chat_store::SolutionSource;
using nlohmann::json;

// Closes each refusal that comes from a rule or a reference check, telling the model that nothing
// of the call was written. Usage refusals do not carry it.
constexpr std::string_view kTail = "。整次提交未写入，请修正后重新提交。";
// Follows both the recorded sentence and the unchanged sentence, so the model is told to go on or
// stop in either case.
constexpr std::string_view kContinue =
    "还有没作答的题就继续读题并提交；全部题目都已提交时，不要再调用任何工具，直接用一两句话给出结"
    "论。";

// Gives an empty string when the outcome holds solutions instead of text, so a wrong outcome shows
// up as a failed comparison.
std::string submission_text(const ToolOutcome& out) {
  const auto* t = std::get_if<content::Text>(&out.content);
  return t ? t->text : std::string();
}

// A valid item by default, since source model needs no refs. Keys in extra replace or add fields,
// so a row can break one rule at a time: item(3, {{"answer", " "}}) differs only in its answer. A
// field cannot be removed this way, which is why the row without an answer spells out its record.
json item(int number, json extra = json::object()) {
  json out = {{"number", number}, {"question", "题干"}, {"answer", "B"}, {"source", "model"}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

json args(std::vector<json> items) { return json{{"items", items}}; }

// A turn that has numbered passages 1 and 2 and web results W1 and W2.
TurnToolState numbered_state() {
  // Both lists use the numbers 1 and 2 but different titles, so a resolved title shows which list
  // a reference was looked up in.
  TurnToolState state;
  for (int i = 1; i <= 2; ++i) {
    TurnCitation c;
    c.citation.ref = static_cast<std::uint64_t>(i);
    c.citation.title = "文档" + std::to_string(i);
    state.citations.push_back(c);
    chat::WebSnippet web;
    web.ref = static_cast<std::uint64_t>(i);
    web.title = "网页" + std::to_string(i);
    state.web_sources.push_back(web);
  }
  return state;
}

// Calls the tool directly to see its raw outcome. Only the test of unchanged answers goes through
// the runner, because that is what keeps accepted answers between calls.
class SubmitSolution : public ::testing::Test {
 protected:
  ToolOutcome execute(const json& arguments) {
    // The context is built anew for each call from the turn's settings, so a setting changed in a
    // test applies to its next call.
    const ToolCallContext ctx{nullptr, turn_.settings(), "zh-CN", turn_.context(),
                              nullptr, turn_.cancel(),   6000};
    return tool_.execute(ctx, arguments);
  }
  const SubmitSolutionTool tool_;
  // The turn starts with its sources already numbered, so references can resolve without any
  // search having run.
  test::ToolTurn turn_{{}, {}, kAgentStepClassBudgets, numbered_state()};
};

// Each row is refused by one check, and the exact text shows which one. A broken record gets the
// bare usage line. A broken rule or reference names the question number and, for a reference,
// quotes the offending text.
TEST_F(SubmitSolution, RefusalsName) {
  const std::string usage =
      R"(参数无效。用法：{"items": [{"number": 1, "question": "...", "options": [{"key": "A", "text": "..."}], "answer": "B", "explanation": "...", "source": "kb|web|attachment|model", "refs": ["3"]}]})";
  std::vector<json> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back(item(i));
  // The question's length is counted before trimming: 2000 letters and 4 blanks make 2004 and are
  // refused, although the trimmed text would fit.
  const std::string long_question = "  " + std::string(2000, 'q') + "  ";
  struct Case {
    json arguments;
    std::string text;
  };
  // Some rows mark a border between checks. Number -1 fails as a record, while 0 is read and then
  // refused by the range rule. Keys " A" and "A" clash because they are compared trimmed. Seven
  // refs are too many even though they name only two passages. A web reference needs its W, a kb
  // reference must not have one, and a quoted reference is cut to 80 characters.
  const Case cases[] = {
      {json("text"), usage},
      {json{{"items", json::array()}, {"extra", 1}}, usage},
      {args({item(-1)}), usage},
      {args({item(1, {{"number", 1.5}})}), usage},
      {args({item(1, {{"number", 4294967296LL}})}), usage},
      {args({item(1, {{"source", "book"}})}), usage},
      {args({item(1, {{"unknown", 1}})}), usage},
      {args({item(1, {{"options", {{{"key", "A"}, {"text", "x"}, {"note", "y"}}}}})}), usage},
      {args({json{{"number", 1}, {"question", "q"}, {"source", "model"}}}), usage},
      {args({}), "items 不能为空" + std::string(kTail)},
      {args(eleven), "一次最多提交 10 题，请分批提交" + std::string(kTail)},
      {args({item(0)}), "第 0 题：题号必须在 1 到 200 之间" + std::string(kTail)},
      {args({item(201)}), "第 201 题：题号必须在 1 到 200 之间" + std::string(kTail)},
      {args({item(3), item(3)}), "第 3 题：同一次提交里题号重复" + std::string(kTail)},
      {args({item(3, {{"question", "  "}})}), "第 3 题：题干不能为空" + std::string(kTail)},
      {args({item(3, {{"question", long_question}})}),
       "第 3 题：题干超过 2000 字" + std::string(kTail)},
      {args({item(3, {{"answer", " "}})}), "第 3 题：答案不能为空" + std::string(kTail)},
      {args({item(3, {{"answer", std::string(501, 'a')}})}),
       "第 3 题：答案超过 500 字" + std::string(kTail)},
      {args({item(3, {{"explanation", std::string(1001, 'e')}})}),
       "第 3 题：解析超过 1000 字" + std::string(kTail)},
      {args({item(3, {{"options", {{{"key", "  "}, {"text", "x"}}}}})}),
       "第 3 题：选项标号不能为空且不超过 8 字" + std::string(kTail)},
      {args({item(3, {{"options", {{{"key", "123456789"}, {"text", "x"}}}}})}),
       "第 3 题：选项标号不能为空且不超过 8 字" + std::string(kTail)},
      {args({item(3, {{"options", {{{"key", "A"}, {"text", " "}}}}})}),
       "第 3 题：选项内容不能为空且不超过 500 字" + std::string(kTail)},
      {args({item(3,
                  {{"options", {{{"key", " A"}, {"text", "x"}}, {{"key", "A"}, {"text", "y"}}}}})}),
       "第 3 题：选项标号重复" + std::string(kTail)},
      {args({item(3, {{"source", "kb"}})}),
       "第 3 题：来源为 kb 或 web 时必须给出 refs" + std::string(kTail)},
      {args({item(3, {{"refs", {"1"}}})}),
       "第 3 题：来源为 attachment 或 model 时 refs 必须为空" + std::string(kTail)},
      {args({item(3, {{"source", "kb"}, {"refs", {"1", "2", "1", "2", "1", "2", "1"}}})}),
       "第 3 题：引用超过 6 条" + std::string(kTail)},
      // Rules of every item pass before any reference is resolved.
      {args({item(1, {{"source", "kb"}, {"refs", {"9"}}}), item(2, {{"refs", {"1"}}})}),
       "第 2 题：来源为 attachment 或 model 时 refs 必须为空" + std::string(kTail)},
      {args({item(4, {{"source", "kb"}, {"refs", {"9"}}})}),
       "第 4 题：引用 9 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
           std::string(kTail)},
      {args({item(4, {{"source", "web"}, {"refs", {"W 2"}}})}),
       "第 4 题：引用 W 2 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
           std::string(kTail)},
      {args({item(4, {{"source", "web"}, {"refs", {"2"}}})}),
       "第 4 题：引用 2 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
           std::string(kTail)},
      {args({item(4, {{"source", "web"}, {"refs", {" [W2 "}}})}),
       "第 4 题：引用 [W2 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
           std::string(kTail)},
      {args({item(4, {{"source", "kb"}, {"refs", {"W1"}}})}),
       "第 4 题：引用 W1 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
           std::string(kTail)},
      {args({item(4, {{"source", "kb"}, {"refs", {std::string(100, '7')}}})}),
       "第 4 题：引用 " + std::string(80, '7') +
           " 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" + std::string(kTail)},
  };
  for (const Case& c : cases) {
    // The dump is cut because the rows with very long fields would flood a failure message.
    SCOPED_TRACE(c.arguments.dump().substr(0, 200));
    const ToolOutcome out = execute(c.arguments);
    EXPECT_EQ(out.status, ToolStatus::failed);
    // The three kinds of refusal share one code, so only the text tells them apart.
    EXPECT_EQ(out.code, std::optional<std::string>("invalid_arguments"));
    EXPECT_EQ(submission_text(out), c.text);
    // The note is where an accepted call reports what was recorded, so a refused call must not
    // have one.
    EXPECT_FALSE(out.note);
  }
}

TEST_F(SubmitSolution, AcceptsTrimsAndResolvesReferences) {
  // 1996 letters and 4 blanks make exactly 2000, the longest question accepted. The blanks count
  // towards the limit but are not stored.
  const std::string question = "  " + std::string(1996, 'q') + "  ";
  // Item 2 comes before item 1 to show that submission order is kept in both the solutions and the
  // note. The key " 12345678 " passes because its length, unlike the question's, is taken after
  // trimming. Keys "a" and "A" are different options. Six refs are exactly the limit.
  const ToolOutcome out = execute(args({
      item(2, {{"question", question},
               {"answer", " C "},
               {"explanation", " 因为 "},
               {"options",
                {{{"key", " 12345678 "}, {"text", "甲  "}},
                 {{"key", "a"}, {"text", "乙"}},
                 {{"key", "A"}, {"text", "丙"}}}},
               {"source", "kb"},
               {"refs", {"1", "[1]", " [ 1 ] ", "+1", "01", "2"}}}),
      item(1, {{"source", "web"}, {"refs", {"w2", "[W1]"}}}),
  }));
  // Stops here on a refusal and prints its text, since the checks below read the solutions.
  ASSERT_EQ(out.status, ToolStatus::ok) << submission_text(out);
  EXPECT_FALSE(out.code);
  const auto* solutions = std::get_if<content::Solutions>(&out.content);
  ASSERT_NE(solutions, nullptr);
  ASSERT_EQ(solutions->solutions.size(), 2u);
  const chat_store::ChatSolution& kb = solutions->solutions[0];
  EXPECT_EQ(kb.number, 2u);
  EXPECT_EQ(kb.question, std::string(1996, 'q'));
  EXPECT_EQ(kb.answer, "C");
  EXPECT_EQ(kb.explanation, "因为");
  ASSERT_EQ(kb.options.size(), 3u);
  EXPECT_EQ(kb.options[0].key, " 12345678 ");  // kept as submitted
  EXPECT_EQ(kb.options[0].text, "甲  ");
  EXPECT_EQ(kb.source, SolutionSource::kb);
  // The first five spellings all mean passage 1 and collapse into one entry. The stored label is
  // always the bracketed form, with the title taken from the turn's state.
  EXPECT_EQ(kb.refs, (std::vector<chat_store::SolutionRef>{{"[1]", "文档1"}, {"[2]", "文档2"}}));
  // References stay in the order given, and a lower-case w is accepted.
  EXPECT_EQ(solutions->solutions[1].refs,
            (std::vector<chat_store::SolutionRef>{{"[W2]", "网页2"}, {"[W1]", "网页1"}}));
  EXPECT_EQ(out.note, "已记录第 2、1 题，已保存，不要再次提交这些题。" + std::string(kContinue));
}

TEST_F(SubmitSolution, UnchangedAnswersAreNotWrittenAgain) {
  // Through the runner: the accepted answers are kept for the turn and listed to be stored.
  turn_.settings().tool_intent = ToolIntent::solve;
  // The fixture's own turn is given an empty catalogue, so this test builds a second turn with the
  // built-in tools and the solve setting made above.
  ToolCatalogue catalogue = build_tool_catalogue({});
  test::ToolTurn turn(std::move(catalogue), turn_.settings(), kAgentStepClassBudgets,
                      numbered_state());
  // Checks that a call adds exactly one step and returns a copy of it, which stays valid when
  // later calls extend the list.
  auto submit = [&](const json& arguments) {
    const std::size_t before = turn.steps().size();
    turn.run({test::call("submit_solution", arguments.dump())});
    EXPECT_EQ(turn.steps().size(), before + 1);
    return turn.steps().back();
  };
  auto first = submit(args({item(1), item(2), item(3, {{"explanation", "旧"}})}));
  EXPECT_EQ(first.status, ToolStatus::ok);
  EXPECT_EQ(first.label, "题 1,2,3");
  // The latest answers hold one entry per question, while the pending ones list every accepted
  // answer still to be stored. They are equal in size only after this first call.
  ASSERT_EQ(turn.state().latest_solutions.size(), 3u);
  ASSERT_EQ(turn.state().pending_solutions.size(), 3u);

  // Same answer and source, another explanation: unchanged, the whole call refused.
  auto again = submit(args({item(3, {{"explanation", "新"}})}));
  // An unchanged answer is rejected as a duplicate, not failed as invalid arguments: the call was
  // well formed but had nothing new.
  EXPECT_EQ(again.status, ToolStatus::rejected);
  EXPECT_EQ(again.reason, std::optional<std::string>("duplicate"));
  EXPECT_EQ(turn.state().result_texts.back().text,
            "第 3 题已按相同的答案和来源记录过，没有变化，未重复写入。" + std::string(kContinue));
  // The explanation is not part of the comparison, so the new one is dropped along with the
  // refused call.
  EXPECT_EQ(turn.state().latest_solutions[2].explanation, "旧");
  EXPECT_EQ(turn.state().pending_solutions.size(), 3u);

  // 1 and 3 changed, 2 unchanged.
  auto changed =
      submit(args({item(1, {{"answer", "A"}}), item(2), item(3, {{"source", "attachment"}})}));
  // One changed item is enough for the call to succeed. The unchanged ones are left out of the
  // record and named at the end of the note.
  EXPECT_EQ(changed.status, ToolStatus::ok);
  EXPECT_EQ(turn.state().result_texts.back().text,
            "已记录第 1、3 题，已保存，不要再次提交这些题。" + std::string(kContinue) +
                "（第 2 题与已记录的相同，未重复写入。）");
  ASSERT_EQ(turn.state().latest_solutions.size(), 3u);
  EXPECT_EQ(turn.state().latest_solutions[0].answer, "A");
  EXPECT_EQ(turn.state().latest_solutions[2].source, SolutionSource::attachment);
  // The 3 from the first call plus the 2 changed ones. The latest list stays at 3 because answers
  // 1 and 3 were replaced in place.
  EXPECT_EQ(turn.state().pending_solutions.size(), 5u);
}

TEST_F(SubmitSolution, WebOffNoteFollowsAcceptedCallsOnly) {
  turn_.settings().web_mode = 2;
  const ToolOutcome accepted = execute(args({item(5)}));
  ASSERT_EQ(accepted.status, ToolStatus::ok);
  EXPECT_EQ(accepted.note, "已记录第 5 题，已保存，不要再次提交这些题。" + std::string(kContinue) +
                               "\n本次会话的联网模式已关闭，没有联网查证；回答中请如实说明这一点，"
                               "并说明哪些题的答案没有联网依据。");
  // The empty answer is refused, and the refusal text must not mention the web setting.
  const ToolOutcome refused = execute(args({item(5, {{"answer", ""}})}));
  EXPECT_EQ(submission_text(refused).find("联网"), std::string::npos);

  // Differs from the fixture's context only in its language, which selects the English sentence.
  const ToolCallContext english{nullptr, turn_.settings(), "en-US", turn_.context(),
                                nullptr, turn_.cancel(),   6000};
  const ToolOutcome note = tool_.execute(english, args({item(6)}));
  ASSERT_TRUE(note.note);
  // Only the ending is compared, so the wording before the line break is not fixed for English.
  EXPECT_TRUE(
      note.note->ends_with("\nWeb search is switched off for this conversation, so "
                           "nothing was checked online. Say so in your reply, and say "
                           "which answers have no web evidence."));
}

TEST_F(SubmitSolution, Summary) {
  EXPECT_EQ(tool_.summarize_arguments(args({item(3), item(12)})), "题 3,12");
  // A negative number, a number given as text and an entry that is no object are all skipped. With
  // none left, the label has no trailing space.
  EXPECT_EQ(tool_.summarize_arguments(json{{"items", {{{"number", -1}}, {{"number", "2"}}, 7}}}),
            "题");
  EXPECT_EQ(tool_.summarize_arguments(json("x")), "题");
}

}  // namespace
}  // namespace lorvex::tools
