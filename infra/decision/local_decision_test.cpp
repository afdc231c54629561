// The local decision engine: the model file's size rule (sparse files in a scratch app home) and
// the keyword rules.
#include "infra/decision/local_decision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infra/testing/app_home_fixture.h"
#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

namespace fs = std::filesystem;
using test::ask;
using K = DecisionQuestionKind;

// A sparse model file of the given size in the scratch app home.
void place_model_file(std::uintmax_t size) {
  const auto file = local_decision_model_file();
  // A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
  ASSERT_TRUE(file);
  // An ofstream does not create missing folders, so they must exist before the file is opened.
  fs::create_directories(file->parent_path());
  { std::ofstream(*file, std::ios::binary | std::ios::trunc); }
  // The inner block has closed the stream by now. Growing the file by resizing avoids writing 100
  // MB of data.
  fs::resize_file(*file, size);
}

TEST(LocalDecisionModel, SizeRule) {
  // Declared first so that every path looked up below lies in the scratch home, which starts
  // without a model file.
  config::ScopedAppHome home;
  LocalDecisionEngine engine(0.5f);
  const std::vector<DecisionQuestion> web = {ask(K::web_needed)};
  EXPECT_FALSE(decision_model_path());
  EXPECT_FALSE(engine.supports(K::web_needed));
  EXPECT_EQ(engine.decide("今天天气", web), (std::vector{QuestionOutcome::unavailable()}));

  place_model_file(100000000);  // exactly the limit: absent
  EXPECT_FALSE(decision_model_path());
  // Truncates the earlier file and grows it again, now one byte past the limit, the smallest size
  // that counts.
  place_model_file(100000001);
  EXPECT_TRUE(decision_model_path());
  // The first parent_path drops the file name, the second the model folder, which leaves "models".
  EXPECT_EQ(local_decision_model_file()->parent_path().parent_path(), home.path() / "models");
  for (K kind : {K::web_needed, K::followup_needed, K::tool_intent, K::solve_needed}) {
    EXPECT_TRUE(engine.supports(kind));
  }
  EXPECT_FALSE(engine.supports(K::agent_task_needed));
  EXPECT_EQ(engine.decide("今天天气", web),
            (std::vector{QuestionOutcome::answered({true, 0.92f, std::nullopt})}));

  // Removing the file takes effect at once; a folder in its place does not count.
  fs::remove(*local_decision_model_file());
  EXPECT_FALSE(decision_model_path());
  // The file had to be removed first, since a directory cannot be created over it. The path now
  // exists, but is_regular_file rejects it.
  fs::create_directories(*local_decision_model_file());
  EXPECT_FALSE(decision_model_path());
}

TEST(LocalDecisionModel, NoAppHomeMeansNoModel) {
  config::ScopedNoAppHome none;
  EXPECT_FALSE(decision_model_path());
  EXPECT_FALSE(LocalDecisionEngine(0.5f).supports(K::web_needed));
}

TEST(LocalDecisionRules, KeywordAnswers) {
  // Calls the rules directly, so these cases need no model file or app home. at(0) throws if no
  // outcome comes back, which fails the test instead of reading past the end.
  const auto answer = [](std::string_view query, DecisionQuestion q, float min_score = 0.5f) {
    const std::vector<DecisionQuestion> qs = {q};
    return local_rules_decide(query, qs, min_score).at(0);
  };
  const auto yes_no = [](bool v, float c) {
    return QuestionOutcome::answered({v, c, std::nullopt});
  };
  EXPECT_EQ(answer("北京今天天气", ask(K::web_needed)), yes_no(true, 0.92f));
  // Same query as above, but 0.92 is below 0.95: the verdict flips while the confidence stays.
  EXPECT_EQ(answer("北京今天天气", ask(K::web_needed), 0.95f), yes_no(false, 0.92f));
  EXPECT_EQ(answer("讲讲唐朝", ask(K::web_needed)), yes_no(false, 0.15f));
  // Follow-ups need a previous question.
  EXPECT_EQ(answer("继续写下去吧好不好", ask(K::followup_needed, "写首诗")), yes_no(true, 0.88f));
  // Nine characters and none of the follow-up words, so only the opener "那" can give the yes.
  EXPECT_EQ(answer("那明天呢会不会下雨", ask(K::followup_needed, "今天天气")), yes_no(true, 0.88f));
  // This pair brackets the length rule: neither query has an opener or follow-up word, so six
  // characters give 0.12 and five give 0.88.
  EXPECT_EQ(answer("六个字的问题", ask(K::followup_needed, "之前")), yes_no(false, 0.12f));
  EXPECT_EQ(answer("五个字问题", ask(K::followup_needed, "之前")), yes_no(true, 0.88f));
  // The word matches and the query is short, yet without context neither is looked at.
  EXPECT_EQ(answer("继续", ask(K::followup_needed)), yes_no(false, 0.12f));
  // Tool families: image words first, no threshold.
  EXPECT_EQ(answer("画一张知识库的海报", ask(K::tool_intent), 0.95f),
            QuestionOutcome::answered({true, 0.9f, ToolIntent::image}));
  EXPECT_EQ(answer("帮我换算单位", ask(K::tool_intent)),
            QuestionOutcome::answered({true, 0.9f, ToolIntent::compute}));
  // No list matches, so the intent is open and the verdict false, still with 0.9.
  EXPECT_EQ(answer("你好", ask(K::tool_intent)),
            QuestionOutcome::answered({false, 0.9f, ToolIntent::open}));
  // Matches "solve" only because the query is lowered before the search.
  EXPECT_EQ(answer("Please SOLVE it", ask(K::solve_needed)), yes_no(true, 0.88f));
  EXPECT_EQ(answer("A. one\nB. two", ask(K::solve_needed)), yes_no(true, 0.88f));
  EXPECT_EQ(answer("hello there", ask(K::solve_needed)), yes_no(false, 0.12f));
  EXPECT_EQ(answer("x", ask(K::agent_task_needed)), QuestionOutcome::unavailable());
}

}  // namespace
}  // namespace lorvex::decision
