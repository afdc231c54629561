// Fuzz entry point of the readers of decision-engine answers (the ZAZ and DevazUvu question
// services, the Durar endpoints, and a chat model acting as judge): any body gives exactly one
// outcome per question asked, and every answered verdict carries a confidence within 0..1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "infra/decision/devazuvu_protocol.h"
#include "infra/decision/durar_protocol.h"
#include "infra/decision/llm_judge.h"
#include "infra/decision/zaz_protocol.h"

namespace {

using lorvex::chat::DecisionQuestion;
using lorvex::chat::DecisionQuestionKind;
using lorvex::chat::QuestionOutcome;
using lorvex::chat::QuestionOutcomeKind;

void check_verdict(const lorvex::chat::DecisionVerdict& v) {
  if (!(v.confidence >= 0.0f && v.confidence <= 1.0f)) std::abort();
}

void check(const std::vector<QuestionOutcome>& outcomes, std::size_t asked) {
  if (outcomes.size() != asked) std::abort();
  for (const auto& o : outcomes) {
    if (o.kind == QuestionOutcomeKind::answered) check_verdict(o.verdict);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Every question kind, the follow-up question with a previous question as its context.
  std::vector<DecisionQuestion> questions;
  for (int k = 0; k < lorvex::chat::kDecisionQuestionKindCount; ++k) {
    DecisionQuestion q;
    q.kind = static_cast<DecisionQuestionKind>(k);
    if (q.kind == DecisionQuestionKind::followup_needed) q.context = "earlier question";
    questions.push_back(q);
  }
  const int status = size > 0 && (data[0] & 0x80) ? 451 : 200;

  check(lorvex::decision::parse_zaz_response(status, body, questions, 0.5f, 0.7f),
        questions.size());
  check(lorvex::decision::parse_devazuvu_response(status, body, questions, 0.5f, 0.7f),
        questions.size());
  check(lorvex::decision::read_judge_answer(body, questions), questions.size());

  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) {
    for (const auto& q : questions) {
      check_verdict(lorvex::decision::read_durar_answer(parsed, q.kind, 0.5f, 0.7f));
    }
    check(lorvex::decision::read_noul_answers(
              parsed, questions, lorvex::decision::zaz_question_set(), 0.5f, 0.7f,
              lorvex::decision::ThresholdPrecision::double_precision),
          questions.size());
  }
  return 0;
}
