// The knowledge search; see knowledge_search.h.
#include "infra/chat/tools/knowledge_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/category_store.h"
#include "infra/rag/hybrid_retriever.h"
#include "infra/rag/knowledge_context.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::tools {
namespace {

// Takes a search from raw JSON arguments to the passages the model is shown. `execute` checks the
// arguments, trims the query and bounds the limit, then hands over to `search_knowledge`, which
// branches on the scope kind: a remote scope calls the search function in the scope record, a
// local one resolves category names to ids and queries the vault's index. Both come back as one
// result record, whose `remote` flag decides afterwards whether the hits go through the
// vault-backed evidence step. Failures travel as finished outcomes on the error side.
constexpr std::string_view kSearchUsage = R"({"query": "...", "categories": ["名称"], "limit": 5})";
constexpr std::size_t kDefaultSearchLimit = 5;
constexpr std::size_t kMaxSearchLimit = 8;
constexpr std::size_t kNoticeCategoryNames = 20;

struct SearchArgs {
  std::string query;
  std::vector<std::string> categories;
  std::optional<std::uint64_t> limit;
};

// Gives nothing as soon as one argument does not read, so a caller gets a complete record or none:
// `{"query":"x","limt":3}` fails on its unlisted key instead of running with the default limit. A
// blank query still passes here; `execute` refuses it after trimming.
std::optional<SearchArgs> read_search_args(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"query", "categories", "limit"});
  if (!record) return std::nullopt;
  SearchArgs out;
  auto query = record->find("query");
  if (query == record->end() || !query->is_string()) return std::nullopt;
  out.query = query->get<std::string>();
  std::optional<std::vector<std::string>> categories;
  // With `null_absent` false an explicit `"categories": null` is refused, while leaving the key
  // out is fine and ends as an empty list.
  if (!read_optional_text_list(*record, "categories", categories, /*null_absent=*/false)) {
    return std::nullopt;
  }
  if (categories) out.categories = std::move(*categories);
  if (!read_optional_unsigned(*record, "limit", out.limit)) return std::nullopt;
  return out;
}

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::expected<KnowledgeSearchResult, ToolOutcome> search_remote(const KnowledgeScopeData* scope,
                                                                std::string_view query,
                                                                std::size_t limit) {
  // The record is tested before the function it holds; calling an empty `std::function` would
  // throw.
  if (scope == nullptr || !scope->remote_search) {
    return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  }
  auto found = scope->remote_search(query, limit);
  if (!found) {
    return std::unexpected(ToolOutcome::failure(
        found.error() == RemoteSearchFailure::unauthorized ? "unauthorized" : "retrieval_failed"));
  }
  KnowledgeSearchResult out;
  out.hits = std::move(*found);
  // A server may send more than it was asked for: 10 passages for a limit of 5 are cut to the
  // first 5, in the server's order.
  if (out.hits.size() > limit) out.hits.resize(limit);
  out.remote = true;
  return out;
}

}  // namespace

std::expected<KnowledgeSearchResult, ToolOutcome> search_knowledge(
    const ToolCallContext& context, std::string_view query, std::size_t limit,
    std::span<const std::string> category_names) {
  const ToolSettings& settings = context.settings;
  const KnowledgeScopeData* scope = settings.scope_data.get();
  switch (knowledge_scope_kind(settings)) {
    case KnowledgeScopeKind::none:
      return std::unexpected(ToolOutcome::failure("out_of_scope", ToolStatus::rejected));
    case KnowledgeScopeKind::remote:
      return search_remote(scope, query, limit);
    case KnowledgeScopeKind::local:
      break;
  }
  if (!settings.vault) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  vault::Vault& vault = *settings.vault;
  auto categories = library::list_categories_with_counts(vault);
  if (!categories) return std::unexpected(ToolOutcome::failure("retrieval_failed"));

  std::vector<std::string> matched;
  std::vector<std::string> unknown;
  for (const std::string& requested : category_names) {
    const std::string_view trimmed = helpers::trim_white_space(requested);
    // Both sides are trimmed and lower-cased, so "  human resources " finds "Human Resources". If
    // two categories differ by case alone, the first one listed wins.
    const std::string key = helpers::unicode_lower(trimmed);
    auto hit = std::find_if(categories->begin(), categories->end(), [&](const auto& c) {
      return helpers::unicode_lower(helpers::trim_white_space(c.name)) == key;
    });
    if (hit == categories->end()) {
      unknown.emplace_back(trimmed);
    } else if (std::find(matched.begin(), matched.end(), hit->id) == matched.end()) {
      matched.push_back(hit->id);
    }
  }
  const std::span<const std::string> in_scope = scope_category_ids(settings);
  std::vector<std::string> filter;
  // A request can narrow the conversation's scope but not widen it. With scope {a, b} and matched
  // {b, c} the filter is {b}; with scope {a} and matched {c} nothing is left and the call is
  // rejected, because an empty filter would mean the whole vault.
  if (!matched.empty() && !in_scope.empty()) {
    for (const std::string& id : matched) {
      if (std::find(in_scope.begin(), in_scope.end(), id) != in_scope.end()) filter.push_back(id);
    }
    if (filter.empty()) {
      return std::unexpected(ToolOutcome::failure("out_of_scope", ToolStatus::rejected));
    }
  } else if (!matched.empty()) {
    filter = std::move(matched);
  } else {
    // Reached when no name was given or none matched: the scope itself becomes the filter, and an
    // empty scope stays an empty filter.
    filter.assign(in_scope.begin(), in_scope.end());
  }

  KnowledgeSearchResult out;
  if (!unknown.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < categories->size() && i < kNoticeCategoryNames; ++i) {
      names.push_back((*categories)[i].name);
    }
    out.notice =
        "没有名为“" + join(unknown, "、") + "”的分类，已忽略。可用分类：" + join(names, "、");
  }

  embedding::SharedEmbeddingEngine embedder;
  embedding::SharedRerankEngine reranker;
  std::shared_ptr<rag::RetrievalState> state;
  rag::RetrievalRequest request;
  if (scope != nullptr) {
    if (scope->embedder) embedder = scope->embedder();
    if (scope->reranker) reranker = scope->reranker();
    state = scope->retrieval;
    request.rerank_min_score = scope->rerank_min_score;
  }
  // A local search can do without a scope record: the index state then comes from the vault
  // itself.
  if (!state) state = rag::retrieval_state_for(settings.vault);
  request.query = std::string(query);
  request.categories = std::move(filter);
  auto found = rag::memory_index_search(vault, embedder, reranker, *state, request);
  if (!found) {
    ToolOutcome failure = ToolOutcome::failure("retrieval_failed");
    // The notice about unknown names goes out with the failure too, since the result that held it
    // is dropped.
    failure.note = out.notice;
    return std::unexpected(std::move(failure));
  }
  out.hits = std::move(found->passages);
  if (out.hits.size() > limit) out.hits.resize(limit);
  return out;
}

KnowledgeSearchTool::KnowledgeSearchTool() : CatalogueTool(BuiltinToolId::knowledge_search) {}

std::string KnowledgeSearchTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_search_args(arguments);
  return args ? tool_text_preview(args->query) : std::string();
}

ToolOutcome KnowledgeSearchTool::execute(const ToolCallContext& context,
                                         const nlohmann::json& arguments) const {
  auto args = read_search_args(arguments);
  if (!args) return invalid_arguments(kSearchUsage);
  const std::string query(helpers::trim_white_space(args->query));
  if (query.empty()) return invalid_arguments(kSearchUsage);
  std::size_t limit = kDefaultSearchLimit;
  if (args->limit) {
    // Limits out of range move to the nearest bound instead of being refused: 0 gives 1, 20 gives
    // 8. The clamp runs in 64 bits before the cast, so a huge value cannot wrap in a narrower
    // `size_t`.
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*args->limit, 1, kMaxSearchLimit));
  }
  auto searched = search_knowledge(context, query, limit, args->categories);
  if (!searched) return std::move(searched.error());
  if (searched->hits.empty()) {
    ToolOutcome out = ToolOutcome::text("知识库中没有找到与“" + query + "”相关的内容");
    out.note = std::move(searched->notice);
    return out;
  }
  const std::uint64_t budget = context.result_budget;
  std::vector<rag::ContextPassage> kept =
      rag::fit_to_token_budget(std::move(searched->hits), budget);
  content::Passages passages;
  if (searched->remote) {
    for (auto& hit : kept) passages.passages.push_back({std::move(hit), std::nullopt});
  } else {
    // Dereferencing the vault relies on `search_knowledge`, which has already refused a local
    // search without one; remote hits do not come this way.
    rag::EvidenceContext evidence = rag::build_evidence_context(
        std::move(kept), budget, *context.settings.vault, rag::load_version_text);
    for (std::size_t i = 0; i < evidence.items.size(); ++i) {
      ToolPassage passage{std::move(evidence.items[i]), std::nullopt};
      // Table rows are keyed by position in `evidence.items`, so the lookup needs the same index.
      // The content is read from `passage` because the item was moved out just above.
      if (auto rows = evidence.table_rows.find(i); rows != evidence.table_rows.end()) {
        passage.excerpt = passage.passage.content + "\n" + rows->second;
      }
      passages.passages.push_back(std::move(passage));
    }
  }
  ToolOutcome out;
  out.content = std::move(passages);
  out.note = std::move(searched->notice);
  return out;
}

}  // namespace lorvex::tools
