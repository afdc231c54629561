// The ZAZ protocol and the shared "noul" question machinery. Request bodies are JSON objects
// whose members are written in ascending key order (nlohmann's default object).
#include "infra/decision/zaz_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lorvex::decision {
namespace {

using json = nlohmann::json;

// The default branch makes the function return a valid reference for every kind. `tool_intent` has
// no single text and does not get this far, since `build_noul_questions` expands it into families
// first. The reference lives only as long as `texts`.
const NoulQuestionText& question_text(const NoulQuestionSet& texts, DecisionQuestionKind kind) {
  switch (kind) {
    case DecisionQuestionKind::followup_needed:
      return texts.followup_needed;
    case DecisionQuestionKind::agent_task_needed:
      return texts.agent_task_needed;
    case DecisionQuestionKind::solve_needed:
      return texts.solve_needed;
    default:
      return texts.web_needed;
  }
}

// The texts are copied into the JSON value, so the result does not depend on the lifetime of the
// views in `text`.
json noul_question(const NoulQuestionText& text) {
  json criteria = json::object();
  criteria["true"] = text.when_true;
  criteria["false"] = text.when_false;
  json q = json::object();
  q["type"] = "noul";
  q["instructions"] = text.instructions;
  q["criteria"] = std::move(criteria);
  return q;
}

// answers.<id>.noul as a number, or nothing.
std::optional<double> noul_probability(const json& body, std::string_view id) {
  // The body can be any JSON value a service sends, so the type is checked at each level before
  // the next lookup. A wrong shape at any level gives the same result as a missing answer.
  if (!body.is_object()) return std::nullopt;
  auto answers = body.find("answers");
  if (answers == body.end() || !answers->is_object()) return std::nullopt;
  auto member = answers->find(std::string(id));
  if (member == answers->end() || !member->is_object()) return std::nullopt;
  auto noul = member->find("noul");
  // Integers count as numbers too: 1 is read as 1.0, while the text "0.8" is refused.
  if (noul == member->end() || !noul->is_number()) return std::nullopt;
  return noul->get<double>();
}

// Reduces the family probabilities to one intent. A family wins only if it alone reaches
// `min_score`; none or several give `open`. With a minimum of 0.5, knowledge 0.8 and web 0.4 give
// `knowledge`, but knowledge 0.8 and web 0.7 give `open`.
QuestionOutcome read_tool_families(const json& body, const NoulQuestionSet& texts,
                                   float min_score) {
  std::optional<ToolIntent> best;
  double best_probability = 0.0;
  int at_or_above = 0;
  for (const ToolFamilyQuestion& family : texts.tool_families) {
    auto p = noul_probability(body, family.id);
    // One unreadable family fails the whole question, because the count of families at the minimum
    // would be incomplete without it.
    if (!p) return QuestionOutcome::failed(chat::kDecisionBadResponse);
    const double probability = std::clamp(*p, 0.0, 1.0);
    // `!best` admits the first family even at probability 0, so `best` is set after one pass. The
    // strict comparison keeps the earlier family on a tie, which makes the order of the table
    // significant.
    if (!best || probability > best_probability) {
      best = family.intent;
      best_probability = probability;
    }
    // The comparison is made in double, whatever precision the caller chose for the yes/no
    // questions.
    if (probability >= static_cast<double>(min_score)) ++at_or_above;
  }
  // If exactly one family reaches the minimum, it is also the one with the highest probability, so
  // `best` names it. If that family is the `open` one, the result is `open` as well.
  const ToolIntent intent = at_or_above == 1 ? *best : ToolIntent::open;
  // The verdict is true only for a specific intent. The confidence is still the highest
  // probability seen, so an `open` result can carry 0.8 with a false verdict.
  return QuestionOutcome::answered(
      DecisionVerdict{intent != ToolIntent::open, static_cast<float>(best_probability), intent});
}

// Reads one yes/no answer. The precision decides what is compared: 0.49999999 rounds to 0.5 as a
// float and reaches a threshold of 0.5, but stays below it as a double. A probability equal to the
// threshold counts as yes.
QuestionOutcome read_yes_no(const json& body, DecisionQuestionKind kind, float threshold,
                            ThresholdPrecision precision) {
  auto p = noul_probability(body, chat::question_id(kind));
  if (!p) return QuestionOutcome::failed(chat::kDecisionBadResponse);
  DecisionVerdict verdict;
  if (precision == ThresholdPrecision::single) {
    verdict.confidence = std::clamp(static_cast<float>(*p), 0.0f, 1.0f);
    verdict.verdict = verdict.confidence >= threshold;
  } else {
    const double probability = std::clamp(*p, 0.0, 1.0);
    // Rounding touches only the reported confidence; the verdict on the next line uses the
    // unrounded probability.
    verdict.confidence = static_cast<float>(probability);
    verdict.verdict = probability >= static_cast<double>(threshold);
  }
  return QuestionOutcome::answered(verdict);
}

// The initializers are positional, so they must follow the member order of `NoulQuestionSet`. Each
// family id serves both as the key written into the request and as the key looked up in the reply.
// The views point to string literals, which last for the whole program.
constexpr NoulQuestionSet kZazQuestions = {
    /*web_needed*/ {
        "Does answering this query require real-time or recent external information from the web?",
        "Requires current news, live data, recent events, prices, or other time-sensitive facts",
        "Can be answered from general knowledge, local documents, code generation, translation, "
        "math, or everyday conversation"},
    /*followup_needed*/
    {"Is this query a follow-up that can only be understood with the previous user question in "
     "contexts[0]?",
     "A fragment or anaphoric question (it, that one, continue) whose subject lives in contexts[0]",
     "A self-contained question that stands on its own even when contexts[0] exists"},
    /*agent_task_needed*/
    {"Does this request require autonomous multi-step work — researching several sources, planning "
     "phases, and producing a long structured deliverable — rather than a single direct answer?",
     "Multi-source research, multi-section report, long deck, cross-document analysis, or a plan "
     "with several dependent steps",
     "A single question, short rewrite, translation, calculation, code snippet, lookup, greeting, "
     "or a one-shot document"},
    /*solve_needed*/
    {"Is the user asking to solve, answer, or work out exam, quiz, homework, or exercise "
     "questions, OR does the uploaded content/attachment itself consist of exam questions, test "
     "problems, exercises, or multiple-choice questions to be answered (rather than summarizing, "
     "translating, editing, or casually chatting)?",
     "The user wants questions answered, or the material consists of exam/quiz/exercise/test "
     "questions or multiple choice options to be solved",
     "General summary, translation, document editing, casual Q&A, or image description without "
     "solving test questions"},
    {{
        {"tool_intent_direct",
         {"Can this query be answered without calling any tool — general knowledge, translation, "
          "writing, coding, or small talk, but not producing an image or a video or a file such as "
          "a slide deck or a PDF report?",
          "No local document, web result, date/time, calculation, conversion, encoding, image or "
          "video generation or file generation is needed",
          "At least one of the tool categories is needed"},
         ToolIntent::direct},
        {"tool_intent_knowledge",
         {"Does answering this query primarily require the user's local documents, vault files, or "
          "tabular records?",
          "The answer must come from the user's documents, vault contents or tables",
          "The answer does not need the user's local documents or tables"},
         ToolIntent::knowledge},
        {"tool_intent_web",
         {"Does answering this query primarily require current or real-time external information "
          "from the internet?",
          "News, weather, prices, scores, recent releases or other time-sensitive external facts",
          "General knowledge or local material is enough"},
         ToolIntent::web},
        {"tool_intent_compute",
         {"Does answering this query primarily require date/time, arithmetic, unit conversion, "
          "encoding/decoding, or a JSON query?",
          "A utility tool is the primary need", "No utility tool is the primary need"},
         ToolIntent::compute},
        {"tool_intent_image",
         {"Does this query ask to draw, generate or create a picture, illustration, photo, poster, "
          "video, clip or animation?",
          "The user wants an image or a video produced", "No image needs to be generated"},
         ToolIntent::image},
        {"tool_intent_document",
         {"Does this query explicitly ask to produce a downloadable file, either a PowerPoint/PPT "
          "slide deck, a presentation, or a file named as PDF? A request to write or generate an "
          "article or document without naming a file format is not a file.",
          "The user wants a presentation or PDF file produced", "No file needs to be produced"},
         ToolIntent::document},
        {"tool_intent_open",
         {"Does this query clearly require more than one of these categories: local documents, the "
          "web, or computation?",
          "At least two categories are clearly needed together",
          "One category, or none, is enough"},
         ToolIntent::open},
    }}};

}  // namespace

// The set has static storage, so callers may keep the reference.
const NoulQuestionSet& zaz_question_set() { return kZazQuestions; }

// Only a follow-up question puts its context into the request; the context of any other kind is
// not sent.
json build_noul_state(std::string_view query, std::span<const DecisionQuestion> questions) {
  // Created as an array explicitly, because a default JSON value would be written as null when
  // there is no follow-up question.
  json contexts = json::array();
  for (const DecisionQuestion& q : questions) {
    if (q.kind == DecisionQuestionKind::followup_needed) {
      contexts.push_back(q.context);
      // Stops at the first follow-up question, so there is at most one context, the one its
      // question text calls contexts[0].
      break;
    }
  }
  json state = json::object();
  state["query"] = std::string(query);
  state["contexts"] = std::move(contexts);
  return state;
}

// Members are keyed by question id, so two questions of the same kind share one member. A tool
// question and an agent question together give 7 + 1 = 8 members.
json build_noul_questions(std::span<const DecisionQuestion> questions,
                          const NoulQuestionSet& texts) {
  json out = json::object();
  for (const DecisionQuestion& q : questions) {
    if (q.kind == DecisionQuestionKind::tool_intent) {
      for (const ToolFamilyQuestion& family : texts.tool_families) {
        out[std::string(family.id)] = noul_question(family.text);
      }
    } else {
      out[std::string(chat::question_id(q.kind))] = noul_question(question_text(texts, q.kind));
    }
  }
  return out;
}

// Returns one outcome per question in the order of `questions`, so callers can match them by
// position. Questions of the same kind read the same answer.
std::vector<QuestionOutcome> read_noul_answers(const json& body,
                                               std::span<const DecisionQuestion> questions,
                                               const NoulQuestionSet& texts, float min_score,
                                               float agent_min_score,
                                               ThresholdPrecision precision) {
  std::vector<QuestionOutcome> out;
  out.reserve(questions.size());
  for (const DecisionQuestion& q : questions) {
    if (q.kind == DecisionQuestionKind::tool_intent) {
      out.push_back(read_tool_families(body, texts, min_score));
    } else {
      // The agent question has a threshold of its own: with a minimum of 0.5 and an agent minimum
      // of 0.85, a probability of 0.7 is a yes for the web question and a no for the agent
      // question.
      const float threshold =
          q.kind == DecisionQuestionKind::agent_task_needed ? agent_min_score : min_score;
      out.push_back(read_yes_no(body, q.kind, threshold, precision));
    }
  }
  return out;
}

// Text that is not valid UTF-8 is accepted here without an error; it only surfaces when the value
// is dumped.
json build_zaz_request(std::string_view model, std::string_view query,
                       std::span<const DecisionQuestion> questions) {
  json body = json::object();
  body["model"] = std::string(model);
  body["state"] = build_noul_state(query, questions);
  body["questions"] = build_noul_questions(questions, kZazQuestions);
  return body;
}

std::vector<QuestionOutcome> parse_zaz_response(int status, std::string_view body,
                                                std::span<const DecisionQuestion> questions,
                                                float min_score, float agent_min_score) {
  // The status is checked before the body, so an error page is never parsed, and even a
  // well-formed body is ignored when the status is not 2xx.
  if (status < 200 || status > 299) {
    return same_outcome(questions.size(), status_error_outcome(status, true));
  }
  // The arguments mean no callback and no exceptions: malformed text yields a discarded value,
  // which the next check catches.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionBadResponse));
  }
  // Valid JSON of the wrong shape, such as an array, goes through here too; each question then
  // finds no answer and fails separately.
  return read_noul_answers(parsed, questions, kZazQuestions, min_score, agent_min_score,
                           ThresholdPrecision::single);
}

// Reads the key, writes the body, sends it and parses the reply, in that order. Each early exit
// still returns one outcome per question, which keeps the result aligned with `questions`.
std::vector<QuestionOutcome> ZazEngine::decide(std::string_view query,
                                               std::span<const DecisionQuestion> questions) const {
  // The record's own account comes first, and the shared ZAZ account is the fallback.
  const std::string_view accounts[] = {record_.account, kZazKeyAccount};
  auto key = read_decision_key(record_.secrets.get(), accounts);
  // Without a key the call ends before a body is built or a connection is made.
  if (!key) {
    return same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionUnauthorized));
  }
  std::string body;
  try {
    // Building and dumping share the try block because invalid UTF-8 makes `dump` throw. `body` is
    // declared outside it so that the text is still there for sending.
    body = build_zaz_request(record_.model, query, questions).dump();
  } catch (const json::exception&) {  // text that is not UTF-8 cannot be written
    return same_outcome(questions.size(), QuestionOutcome::unavailable());
  }
  auto response =
      post_decision_request(record_.endpoint, *key, std::move(body), record_.time_limit);
  // All questions travel in one request, so a transport error applies to every one of them.
  if (!response) return same_outcome(questions.size(), transport_error_outcome(response.error()));
  return parse_zaz_response(response->status, response->body, questions, record_.min_score,
                            record_.agent_min_score);
}

}  // namespace lorvex::decision
