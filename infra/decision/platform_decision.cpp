// The platform decision relay over the ZAZ questions and answers.
#include "infra/decision/platform_decision.h"

#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/decision/remote_decision.h"
#include "infra/decision/zaz_protocol.h"

namespace lorvex::decision {

using json = nlohmann::json;

json build_platform_decision_request(const PlatformDecisionRecord& record,
                                     std::string_view attempt_id, std::string_view query,
                                     std::span<const DecisionQuestion> questions) {
  // Only the questions and the state are taken from the ZAZ request; anything else the builder put
  // in it is dropped with this local.
  json zaz = build_zaz_request(record.model, query, questions);
  json body = json::object();
  body["attemptId"] = std::string(attempt_id);
  body["catalogId"] = record.catalog_id;
  body["questions"] = std::move(zaz["questions"]);
  body["state"] = std::move(zaz["state"]);
  return body;
}

std::vector<QuestionOutcome> PlatformDecisionEngine::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  // Calling an empty std::function would throw bad_function_call, so a record without a sender
  // ends here.
  if (!record_.send) return same_outcome(questions.size(), QuestionOutcome::unavailable());
  std::string body;
  // dump() throws on text that is not valid UTF-8; such a query then gives unavailable for each
  // question and nothing is sent.
  try {
    body = build_platform_decision_request(record_, common::new_uuid_v4(), query, questions).dump();
  } catch (const json::exception&) {
    return same_outcome(questions.size(), QuestionOutcome::unavailable());
  }
  auto answer = record_.send(kPlatformDecisionPath, body);
  if (!answer) {
    const PlatformDecisionError& error = answer.error();
    // The status comes before the code, so an answered failure is mapped by its status even if its
    // code contains "TIMEOUT". Passing true lets 451 keep its own region code.
    if (error.http_status) {
      return same_outcome(questions.size(), status_error_outcome(*error.http_status, true));
    }
    // Not signed in, credential unusable, network or read failure, answer too large.
    return same_outcome(questions.size(), error.code.find("TIMEOUT") != std::string::npos
                                              ? QuestionOutcome::timed_out()
                                              : QuestionOutcome::unavailable());
  }
  std::string answer_body = std::move(answer->body);
  // With exceptions off, broken JSON yields a discarded value. Such a body, like one that is no
  // object, goes unchanged to parse_zaz_response, which decides the outcome.
  json parsed = json::parse(answer_body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto result = parsed.find("result"); result != parsed.end()) {
      // Unwraps one level: {"result":{"answers":{}}} becomes {"answers":{}}.
      answer_body = result->dump();
    }
  }
  return parse_zaz_response(answer->status, answer_body, questions, record_.min_score,
                            record_.agent_min_score);
}

}  // namespace lorvex::decision
