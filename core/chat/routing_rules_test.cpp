/*
 * Checks the web-search and follow-up rules by calling them directly with literal messages,
 * verdicts and flags; no engine, model or network takes part. The pre-search cases follow the
 * order of the rule's own tests: knowledge words, then the keyword fallback, then the verdicts.
 * The late-search and follow-up cases sit close to each threshold and change one condition at a
 * time, so a failure points to a single rule. Messages are in Chinese and English because the
 * phrase lists are matched as substrings in both.
 */
#include "core/chat/routing_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "core/chat/decision_vocabulary.h"

namespace lorvex::chat {
namespace {

// The confidence is the probability of yes even when the verdict is false, so yes_no(false, 0.1f)
// is a firm no and yes_no(false, 0.35f) a doubtful one.
DecisionVerdict yes_no(bool verdict, float confidence) { return {verdict, confidence, {}}; }

TEST(PreSearchRules, KnowledgeScopeWordsWin) {
  // Names the knowledge base and asks about the weather: no pre-search whatever the verdict.
  EXPECT_EQ(decide_pre_search("我的文档里今天的天气", true, true, yes_no(true, 0.99f)),
            (PreSearchChoice{false, false}));
  // "Search" alone would start a web search in the fallback, so this also proves that the scope
  // words are tested first. The capitals show that matching ignores ASCII case.
  EXPECT_EQ(decide_pre_search("Search my VAULT", true, std::nullopt, std::nullopt),
            (PreSearchChoice{false, false}));
}

TEST(PreSearchRules, KeywordFallbackWithoutEngine) {
  EXPECT_EQ(decide_pre_search("今天有什么新闻", true, std::nullopt, std::nullopt),
            (PreSearchChoice{true, true}));
  // Without a tool to offer, the search itself still starts.
  EXPECT_EQ(decide_pre_search("今天有什么新闻", false, std::nullopt, std::nullopt),
            (PreSearchChoice{true, false}));
  // "which" holds the letters "hi": a no-web phrase, so nothing at all.
  EXPECT_EQ(decide_pre_search("which news today", true, std::nullopt, std::nullopt),
            (PreSearchChoice{false, false}));
  // A blank message returns early, so even an available tool is not kept.
  EXPECT_EQ(web_keyword_fallback("   ", true), (PreSearchChoice{false, false}));
  // No phrase of either list matches, so nothing is searched and the tool stays for the model to
  // use.
  EXPECT_EQ(web_keyword_fallback("讲讲罗马帝国", true), (PreSearchChoice{false, true}));
  EXPECT_EQ(web_keyword_fallback("SEARCH for gold prices", true), (PreSearchChoice{true, true}));
  // "look up" holds "ok": the no-web phrase wins.
  EXPECT_EQ(web_keyword_fallback("Look up the gold price", true), (PreSearchChoice{false, false}));
}

TEST(PreSearchRules, EngineVerdicts) {
  // Small talk with an engine: nothing.
  EXPECT_EQ(decide_pre_search("你好", true, true, yes_no(true, 0.9f)),
            (PreSearchChoice{false, false}));
  // No web answer: the keyword fallback.
  EXPECT_EQ(decide_pre_search("最新的汇率", true, true, std::nullopt),
            (PreSearchChoice{true, true}));
  // Compare the fallback, which keeps the tool next to a search; a yes verdict withdraws it.
  EXPECT_EQ(decide_pre_search("a question", true, true, yes_no(true, 0.7f)),
            (PreSearchChoice{true, false}));
  // An authoritative confident no turns the web tool off; a weaker no keeps it.
  EXPECT_EQ(decide_pre_search("a question", true, true, yes_no(false, 0.1f)),
            (PreSearchChoice{false, false}));
  EXPECT_EQ(decide_pre_search("a question", true, true, yes_no(false, 0.2f)),
            (PreSearchChoice{false, true}));
  // The LLM judge's no keeps the tool whatever its confidence.
  EXPECT_EQ(decide_pre_search("a question", true, false, yes_no(false, 0.0f)),
            (PreSearchChoice{false, true}));
  // A judge that is not authoritative would keep the tool, but there is none to keep.
  EXPECT_EQ(decide_pre_search("a question", false, false, yes_no(false, 0.9f)),
            (PreSearchChoice{false, false}));
}

TEST(PreSearchRules, LateSearch) {
  // These flags pass every gate, so the verdict and engine kind alone decide the next five
  // results.
  LateSearchFlags flags;
  flags.mode_auto = true;
  flags.retrieval_missed = true;
  EXPECT_TRUE(late_search_wanted(flags, yes_no(false, 0.35f), DecisionEngineKind::zaz));
  // Same verdict as above: a doubtful no counts only when it comes from zaz.
  EXPECT_FALSE(late_search_wanted(flags, yes_no(false, 0.35f), DecisionEngineKind::devazuvu));
  EXPECT_FALSE(late_search_wanted(flags, yes_no(false, 0.29f), DecisionEngineKind::zaz));
  // A yes needs neither zaz nor a minimum confidence.
  EXPECT_TRUE(late_search_wanted(flags, yes_no(true, 0.6f), DecisionEngineKind::llm));
  EXPECT_FALSE(late_search_wanted(flags, std::nullopt, DecisionEngineKind::zaz));
  // Sets one blocking flag at a time through a pointer to member. The 0.9 yes would otherwise
  // pass, so the flag alone causes the refusal.
  for (bool LateSearchFlags::*blocker :
       {&LateSearchFlags::presearch_results, &LateSearchFlags::presearch_started,
        &LateSearchFlags::has_images, &LateSearchFlags::keep_web_tool}) {
    LateSearchFlags blocked = flags;
    blocked.*blocker = true;
    EXPECT_FALSE(late_search_wanted(blocked, yes_no(true, 0.9f), DecisionEngineKind::zaz));
  }
  // The reverse check: each required flag is cleared in turn while the other stays set.
  for (bool LateSearchFlags::*needed :
       {&LateSearchFlags::mode_auto, &LateSearchFlags::retrieval_missed}) {
    LateSearchFlags missing = flags;
    missing.*needed = false;
    EXPECT_FALSE(late_search_wanted(missing, yes_no(true, 0.9f), DecisionEngineKind::zaz));
  }
}

TEST(FollowupRules, CarriesThePreviousQuestion) {
  const std::optional<std::string> previous = "北京的人口是多少";
  EXPECT_EQ(followup_context("上海呢？", previous, std::nullopt, std::nullopt), previous);
  // Eleven characters are still short; the twelfth, on the next line, ends that.
  EXPECT_EQ(followup_context("12345678901", previous, std::nullopt, std::nullopt), previous);
  EXPECT_EQ(followup_context("123456789012", previous, std::nullopt, std::nullopt), std::nullopt);
  // The verdict's yes or no is not consulted, only its confidence.
  EXPECT_EQ(followup_context("and what about the population of Shanghai", previous,
                             yes_no(false, 0.5f), true),
            previous);
  // The engine is authoritative, so length does not matter; the refusal comes from 0.2 not being
  // above 0.2.
  EXPECT_EQ(followup_context("and what about Shanghai then", previous, yes_no(true, 0.2f), true),
            std::nullopt);
  // Not authoritative: only short texts.
  EXPECT_EQ(followup_context("and what about Shanghai then", previous, yes_no(true, 0.9f), false),
            std::nullopt);
  // Three characters qualify as short, which makes up for the engine not being authoritative.
  EXPECT_EQ(followup_context("上海呢", previous, yes_no(true, 0.9f), false), previous);
  // Short, confident and authoritative, yet refused because thanks are small talk.
  EXPECT_EQ(followup_context("谢谢", previous, yes_no(true, 0.9f), true), std::nullopt);
  // A previous question of only spaces counts as none, although the text is short enough.
  EXPECT_EQ(followup_context("上海呢", std::string("   "), std::nullopt, std::nullopt),
            std::nullopt);
  EXPECT_EQ(followup_context("上海呢", std::nullopt, yes_no(true, 0.9f), true), std::nullopt);
}

TEST(FollowupRules, TraceLine) {
  EXPECT_EQ(followup_trace_line(3, false, std::nullopt, std::nullopt, false),
            "follow_up chars=3 previous=false conf=none graded=false injected=false");
  // 0.876 is rounded to 0.88, not cut to 0.87.
  EXPECT_EQ(followup_trace_line(20, true, yes_no(true, 0.876f), true, true),
            "follow_up chars=20 previous=true conf=0.88 graded=true injected=true");
}

}  // namespace
}  // namespace lorvex::chat
