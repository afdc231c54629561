// The crawl's model replies: queries cut out of a planning reply, extraction replies judged
// against the page, the field lines the model is shown, and the completion's own failures.
#include "infra/crawler/crawl_model.h"

#include <gtest/gtest.h>

namespace lorvex::crawler {
namespace {

using nlohmann::json;

// Checks how model replies and completion failures turn into queries, records and codes, using
// literal replies in place of a real model. The parsing and judging functions are called directly
// on those replies, while the planning and extraction calls run over a stub completion whose
// answer changes between calls. The field list built here serves nearly all the cases: two
// required writable fields, an optional one, and a required one that is not writable and so must
// be neither described nor demanded.
std::vector<CrawlField> fields() {
  return {CrawlField{"name", "Name", "text", true, true, {}},
          CrawlField{"kind", "Kind", "select", true, true, {{"a", "A"}, {"b", "B"}}},
          CrawlField{"note", "Note", "long_text", false, true, {}},
          CrawlField{"owner", "Owner", "user", true, false, {}}};
}

TEST(CrawlModel, WritableFieldsAreDescribedWithTheirChoices) {
  // Both the exact wording and the field order count. Four fields give three lines because owner
  // is not writable, and the choice {"a", "A"} prints as a=A, value before label.
  EXPECT_EQ(describe_writable_fields(fields()),
            (std::vector<std::string>{"name (Name, text, required)",
                                      "kind (Kind, select, required, one of: a=A | b=B)",
                                      "note (Note, long_text)"}));
}

TEST(CrawlModel, PlanningRepliesGiveUpToFiveQueriesOrTheGoal) {
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  };
  // Well past kMaxQueryChars, so the matching case shows that a 300-character query is cut to 120
  // rather than dropped.
  const std::string long_query(300, 'q');
  // Only neighbouring repeats go: a, a, b, a becomes a, b, a. One element that is not a string
  // spoils the whole array, so ["a", 3] yields the goal and not "a", and an array nested in an
  // object is not picked up either.
  const Case cases[] = {{"```json\n[\"a b\", \"c\"]\n```", {"a b", "c"}},
                        {"Here you go: [\"x\", \"y\"] hope that helps", {"x", "y"}},
                        {R"(["a", "a", "b", "a"])", {"a", "b", "a"}},
                        {R"(["1","2","3","4","5","6","7"])", {"1", "2", "3", "4", "5"}},
                        {"[\"" + long_query + "\"]", {std::string(120, 'q')}},
                        {R"([" ", "  z  "])", {"z"}},
                        {"no array at all", {"the goal"}},
                        {R"(["a", 3])", {"the goal"}},
                        {R"({"queries": ["a"]})", {"the goal"}}};
  // The goal is passed with spaces around it, so the fallback cases check its trimming too.
  for (const auto& c : cases) EXPECT_EQ(planned_queries(c.reply, "  the goal "), c.want) << c.reply;
}

TEST(CrawlModel, ExtractionRepliesAreJudgedInOrder) {
  // The uneven spaces, the line break and the capitals test that evidence is matched loosely. The
  // 9000 dots push the last sentence beyond kPromptPageChars (8000), so "Late quote" is accepted
  // only if the whole page is searched.
  const std::string page = "Welcome to the   Harbour CAFE.\nOpen daily; tea and cake. " +
                           std::string(9000, '.') + " Late quote here.";
  struct Case {
    std::string reply;
    std::string want;  // "record", "irrelevant" or the rejection code
  };
  // Confidence must be a JSON number of at least 0.5: 0.49, the string "0.9" and a missing value
  // are all refused, while 7 still passes. A reply marked not relevant is irrelevant even without
  // confidence or evidence. For required fields, blank text and an empty array count as missing,
  // but 0 and false count as answers.
  const Case cases[] = {
      {"not json", "crawler_invalid_json"},
      {"[1, 2]", "crawler_invalid_json"},
      {R"({"relevant": false, "name": "x", "kind": "a"})", "irrelevant"},
      // Required fields are tested before an empty record counts as irrelevant.
      {R"({"relevant": true, "evidence": "Harbour cafe", "confidence": 0.9})",
       "crawler_required_missing"},
      {R"({"name": "x", "kind": "a", "evidence": "Harbour cafe"})", "crawler_low_confidence"},
      {R"({"name": "x", "kind": "a", "evidence": "Harbour cafe", "confidence": "0.9"})",
       "crawler_low_confidence"},
      {R"({"name": "x", "kind": "a", "evidence": "Harbour cafe", "confidence": 0.49})",
       "crawler_low_confidence"},
      {R"({"name": "x", "kind": "a", "evidence": "harbour   cafe", "confidence": 0.5})", "record"},
      {R"({"name": "x", "kind": "a", "evidence": "Late quote", "confidence": 7})", "record"},
      {R"({"name": "x", "kind": "a", "evidence": "  ", "confidence": 0.9})",
       "crawler_evidence_missing"},
      {R"({"name": "x", "kind": "a", "evidence": "Harbour pub", "confidence": 0.9})",
       "crawler_evidence_missing"},
      {R"({"name": "x", "evidence": "Harbour cafe", "confidence": 0.9})",
       "crawler_required_missing"},
      {R"({"name": "  ", "kind": [], "evidence": "Harbour cafe", "confidence": 0.9})",
       "crawler_required_missing"},
      // The owner field is required but not writable: the model is not asked for it.
      {R"({"name": 0, "kind": false, "owner": null, "evidence": "tea and cake", "confidence": 1})",
       "record"}};
  for (const auto& c : cases) {
    const ExtractionOutcome outcome = judge_extraction_reply(c.reply, page, fields());
    // Stays empty for a ModelFailure, which matches no expected word and so fails the case.
    std::string got;
    if (std::holds_alternative<ExtractedRecord>(outcome)) got = "record";
    if (std::holds_alternative<Irrelevant>(outcome)) got = "irrelevant";
    if (const auto* r = std::get_if<Rejected>(&outcome)) got = r->code;
    EXPECT_EQ(got, c.want) << c.reply;
  }
  // With nothing required, a reply that has good evidence but no field value gets past the
  // required check and ends as irrelevant.
  const std::vector<CrawlField> optional_only = {
      CrawlField{"note", "Note", "text", false, true, {}}};
  EXPECT_TRUE(std::holds_alternative<Irrelevant>(
      judge_extraction_reply(R"({"relevant": true, "evidence": "Harbour cafe", "confidence": 0.9})",
                             page, optional_only)));
  // std::get throws if the reply was not accepted, so the checks below run only on a real record.
  // The unknown key x is dropped, and the evidence is trimmed while the note keeps its spaces.
  const auto record = std::get<ExtractedRecord>(judge_extraction_reply(
      R"({"note": " keep spaces ", "kind": "b", "name": "Harbour", "x": 1, "evidence": " Harbour CAFE. ", "confidence": 0.75})",
      page, fields()));
  EXPECT_EQ(record.evidence, "Harbour CAFE.");
  EXPECT_EQ(record.values, (json{{"kind", "b"}, {"name", "Harbour"}, {"note", " keep spaces "}}));
  EXPECT_FLOAT_EQ(record.confidence, 0.75f);
}

TEST(CrawlModel, CompletionFailuresBecomeModelFailures) {
  const std::atomic<bool> cancel{false};
  auto services = std::make_shared<CrawlServices>();
  std::string answer;
  bool cancelled = false;
  // The stub captures answer and cancelled by reference, so changing them below changes what the
  // next call returns.
  services->complete = [&](const std::atomic<bool>&, std::string_view, std::string_view,
                           std::string_view) -> std::expected<CrawlerReply, std::string> {
    if (answer == "fail") return std::unexpected(std::string("CHAT_PROVIDER_ERROR"));
    return CrawlerReply{answer, cancelled};
  };
  const CrawlServicesProvider provider = [&] { return services; };
  // Blank text trims to nothing, so a completion that succeeded still ends as a failure, with the
  // reason in the detail.
  answer = "   ";
  EXPECT_EQ(plan_crawl_searches(provider, "s", "g", fields(), cancel).error(),
            (ModelFailure{"CRAWLER_MODEL_FAILED", "CRAWLER_EMPTY_MODEL_REPLY"}));
  answer = "fail";
  EXPECT_EQ(plan_crawl_searches(provider, "s", "g", fields(), cancel).error(),
            (ModelFailure{"CRAWLER_MODEL_FAILED", "CHAT_PROVIDER_ERROR"}));
  answer = "[\"q\"]";
  // The cancel flag itself stays false, so CRAWLER_CANCELLED can come only from the reply's own
  // mark, which outweighs the text beside it.
  cancelled = true;
  web_search::FetchedPage page{"T", "https://a.test/", "text", {}, "a.test", false};
  EXPECT_EQ(std::get<ModelFailure>(extract_page_record(provider, "s", page, fields(), cancel)),
            (ModelFailure{"CRAWLER_MODEL_FAILED", "CRAWLER_CANCELLED"}));
  // A null services pointer stands for a closed vault and has its own code without a detail.
  const CrawlServicesProvider closed = [] { return std::shared_ptr<const CrawlServices>(); };
  EXPECT_EQ(plan_crawl_searches(closed, "s", "g", fields(), cancel).error(),
            (ModelFailure{"CRAWLER_VAULT_CLOSED", std::nullopt}));
}

}  // namespace
}  // namespace lorvex::crawler
