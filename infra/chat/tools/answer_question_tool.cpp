// answer_question: the evidence for an exam-style question. The knowledge base is searched once
// for the question and once for the question with each option; the pooled passages, a chunk kept
// once with its best score, are ranked, the best eight kept within the budget, and returned with a
// fixed instruction on how to judge the answer from them (in solve mode also how to submit it).
#include <algorithm>
#include <compare>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "infra/chat/tools/knowledge_search.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {
namespace {

// Shown to the caller when the arguments do not parse or the question is blank, so it has to match
// what read_answer_args accepts.
constexpr std::string_view kAnswerUsage =
    R"({"question": "...", "options": [{"key": "A", "text": "..."}]})";
// With the question alone this makes at most 7 searches of 4 hits, 28 passages before duplicates
// are merged and the best 8 kept.
constexpr std::size_t kSearchedOptions = 6;
// Counted in characters, not bytes, so Chinese text is not cut inside a character.
constexpr std::size_t kOptionChars = 120;
constexpr std::size_t kHitsPerSearch = 4;
constexpr std::size_t kKeptHits = 8;

// Differs from the strict text in what happens without evidence: solving may go on to web_search
// and then to the model's own judgment, marked as such, while the strict text asks for a fixed
// reply that the knowledge base has no answer. The tool names and source words in it must match
// the tools themselves.
constexpr std::string_view kSolveInstruction =
    "请依据上列编号内容判断答案：多条内容冲突时按生效时间选用适用者；否定题（哪项不正确）逐项核对；"
    "多选题列出全部成立的选项字母；需要计算时先读出规则，再用 calculator。依据来自上列内容时，用 "
    "submit_solution 提交，source 为 kb，refs 填所用内容的编号。内容没有给出答案时，可先用 "
    "web_search 查证（可用时）；仍没有依据，才可凭自己的判断作答，此时 source 必须为 model，并在 "
    "explanation 里写明这是推断、不是资料依据。";
constexpr std::string_view kStrictInstruction =
    "请仅依据上列编号内容作答，不得使用其外的知识；内容未给出答案时，回复“知识库中没有该题的答案”"
    "，不要猜测。多条内容冲突时按生效时间选用适用者。否定题（哪项不正确）逐项核对；多选题列出全部成"
    "立的选项字母；需要计算时先读出规则，再用 calculator。";

struct AnswerArgs {
  std::string question;
  std::vector<std::string> option_texts;
  std::vector<std::string> categories;
};

// The key has to be a string although it is then dropped; the searches use the text alone.
std::optional<std::string> option_text(const nlohmann::json& option) {
  auto record = read_argument_record(option, {"key", "text"});
  if (!record) return std::nullopt;
  auto key = record->find("key");
  auto text = record->find("text");
  if (key == record->end() || !key->is_string() || text == record->end() || !text->is_string()) {
    return std::nullopt;
  }
  return text->get<std::string>();
}

// One malformed option or category list rejects the whole call, so execute never works on
// half-read arguments.
std::optional<AnswerArgs> read_answer_args(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"question", "options", "categories"});
  if (!record) return std::nullopt;
  AnswerArgs out;
  auto question = record->find("question");
  if (question == record->end() || !question->is_string()) return std::nullopt;
  out.question = question->get<std::string>();
  // Options that are absent or null leave the list empty, and the question is then searched by
  // itself.
  if (auto options = record->find("options"); options != record->end() && !options->is_null()) {
    if (!options->is_array()) return std::nullopt;
    for (const auto& option : *options) {
      auto text = option_text(option);
      if (!text) return std::nullopt;
      out.option_texts.push_back(std::move(*text));
    }
  }
  std::optional<std::vector<std::string>> categories;
  if (!read_optional_text_list(*record, "categories", categories)) return std::nullopt;
  if (categories) out.categories = std::move(*categories);
  return out;
}

}  // namespace

// Uses the same reader as execute, so arguments that do not parse give an empty summary.
std::string AnswerQuestionTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_answer_args(arguments);
  return args ? tool_text_preview(args->question) : std::string();
}

ToolOutcome AnswerQuestionTool::execute(const ToolCallContext& context,
                                        const nlohmann::json& arguments) const {
  auto args = read_answer_args(arguments);
  if (!args) return invalid_arguments(kAnswerUsage);
  // The reader accepts a question of nothing but white space; trimming turns it into empty text,
  // which is refused next.
  const std::string question(helpers::trim_white_space(args->question));
  if (question.empty()) return invalid_arguments(kAnswerUsage);
  std::vector<std::string> searches{question};
  // Question "Q" with options "x" and "y" gives the searches "Q", "Q x" and "Q y". Options after
  // the sixth get no search of their own.
  for (std::size_t i = 0; i < args->option_texts.size() && i < kSearchedOptions; ++i) {
    searches.push_back(question + " " +
                       std::string(base::utf8_prefix_chars(args->option_texts[i], kOptionChars)));
  }
  std::vector<rag::ContextPassage> pool;
  for (const std::string& text : searches) {
    auto found = search_knowledge(context, text, kHitsPerSearch, args->categories);
    // A failed search ends the call with its own outcome, and hits pooled so far are dropped.
    if (!found) return std::move(found.error());
    for (rag::ContextPassage& hit : found->hits) {
      // Two hits count as the same when their first chunk ids match. A hit without chunk ids
      // cannot be compared and is added as a new entry.
      auto same =
          hit.chunk_ids.empty()
              ? pool.end()
              : std::find_if(pool.begin(), pool.end(), [&](const rag::ContextPassage& k) {
                  return !k.chunk_ids.empty() && k.chunk_ids.front() == hit.chunk_ids.front();
                });
      if (same == pool.end()) {
        pool.push_back(std::move(hit));
      } else if (std::strong_order(same->score, hit.score) < 0) {
        *same = std::move(hit);
      }
    }
  }
  if (pool.empty()) return ToolOutcome::text("知识库中没有找到与该题相关的内容");
  // Best score first; equal scores keep their pool order, so the result does not vary between runs
  // over the same hits.
  std::stable_sort(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  // Must follow the sort, or it would cut by search order instead of score. The token budget is
  // then applied to these eight at most.
  if (pool.size() > kKeptHits) pool.resize(kKeptHits);
  content::Passages passages;
  for (auto& hit : rag::fit_to_token_budget(std::move(pool), context.result_budget)) {
    passages.passages.push_back({std::move(hit), std::nullopt});
  }
  ToolOutcome out;
  out.content = std::move(passages);
  // Solve intent is the one case that gets the submitting instruction; other intents get the
  // strict one.
  out.note = std::string(context.settings.tool_intent == ToolIntent::solve ? kSolveInstruction
                                                                           : kStrictInstruction);
  return out;
}

}  // namespace lorvex::tools
