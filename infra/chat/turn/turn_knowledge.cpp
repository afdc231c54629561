// The knowledge phase of a turn; see turn_phases.h. With web search switched on for the session,
// the web is searched on its own thread while the vault's index is searched; the web search tool
// is not offered then. A statistics question with hits gets exact table results from one
// planning round.
#include "core/chat/routing_rules.h"
#include "core/table/stat_intent.h"
#include "infra/chat/routing/knowledge_search.h"
#include "infra/chat/routing/web_presearch.h"
#include "infra/chat/turn/turn_ids.h"
#include "infra/chat/turn/turn_phases.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

// The pre-search as the turn's first tool step.
chat_store::ChatToolStep pre_search_step_of(chat_routing::PreSearchResult& searched) {
  chat_store::ChatToolStep step;
  step.tool = searched.tool;
  step.status =
      searched.failed ? chat_store::ToolStepStatus::failed : chat_store::ToolStepStatus::ok;
  step.reason = searched.error_code;
  step.label = searched.argument_preview;
  step.item_count = searched.result_count;
  step.web_items = std::move(searched.web_items);
  return step;
}

}  // namespace

std::expected<TurnKnowledge, ChatError> gather_knowledge(ChatServiceContext& context,
                                                         const TurnSnapshot& snapshot,
                                                         TurnRoute& route, ChatTurnSink& sink) {
  const ChatTurnJob& job = snapshot.job;
  const chat_store::ChatSessionScope& scope = snapshot.scope();
  std::optional<chat_routing::PreSearch> pre_search;
  if (scope.web_search_mode == config::WebSearchMode::On && !route.generate_route &&
      route.intent != chat::ToolIntent::solve && !snapshot.tool_only && !snapshot.delivery &&
      context.web_search) {
    pre_search = chat_routing::start_pre_search(context.web_search, job.text,
                                                std::string(chat_routing::kPreSearchCallId), sink);
  }

  TurnKnowledge out;
  out.retrieval_wanted = snapshot.knowledge_wanted && !route.generate_route && !snapshot.delivery;
  if (out.retrieval_wanted && !scope.remote_kb) {
    rag::RetrievalRequest request;
    request.query = job.text;
    request.categories = scope.category_ids;
    request.context =
        chat::followup_context(job.text, snapshot.history.previous_question,
                               route.routing.followup_verdict, route.routing.engine_authoritative);
    request.request_id = turn_call_id(snapshot.request_id, "retrieval");
    auto state = context.retrieval ? context.retrieval : rag::retrieval_state_for(context.vault);
    const auto embedder = context.embedder        ? context.embedder
                          : context.load_embedder ? context.load_embedder()
                                                  : nullptr;
    const auto reranker = context.reranker        ? context.reranker
                          : context.load_reranker ? context.load_reranker()
                                                  : nullptr;
    auto found = chat_routing::search_turn_knowledge(*context.vault, embedder, reranker, *state,
                                                     request, sink);
    if (!found) return std::unexpected(chat_failure(found.error()));
    out.hits = std::move(found->hits);
  }
  if (auto searched = chat_routing::finish_pre_search(std::move(pre_search), sink)) {
    out.web_results = std::move(searched->results);
    out.pre_search_step = pre_search_step_of(*searched);
  }
  out.recall = !out.retrieval_wanted ? "none"
               : out.hits.empty()    ? "miss"
                                     : "hit:" + std::to_string(out.hits.size());
  if (!out.hits.empty() && route.intent == chat::ToolIntent::direct) {
    route.intent = chat::ToolIntent::knowledge;
  }
  return out;
}

bool wants_no_hit_answer(const TurnSnapshot& snapshot, const TurnRoute& route,
                         const TurnKnowledge& knowledge) {
  const bool remote_tools = !snapshot.chosen.local && snapshot.limits.tools_usable;
  const bool document_route = remote_tools && route.intent == chat::ToolIntent::document;
  const bool edit_wanted = remote_tools && (route.intent == chat::ToolIntent::edit ||
                                            (knowledge.retrieval_wanted && route.knowledge_change));
  return knowledge.retrieval_wanted && knowledge.hits.empty() && !snapshot.has_documents &&
         !snapshot.has_images && route.intent != chat::ToolIntent::solve && !edit_wanted &&
         !document_route && knowledge.web_results.empty();
}

std::expected<void, ChatError> add_table_results(vault::Vault& vault, const TurnSnapshot& snapshot,
                                                 const rag::ModelCall& planner,
                                                 TurnKnowledge& knowledge) {
  const ChatTurnJob& job = snapshot.job;
  const chat_store::ChatSessionScope& scope = snapshot.scope();
  if (knowledge.hits.empty() ||
      !table::is_statistics_question(job.text, snapshot.history.previous_question)) {
    return {};
  }
  const std::vector<std::string> categories =
      scope.grounded_only ? scope.category_ids : std::vector<std::string>{};
  auto candidates = rag::select_table_candidates(vault, knowledge.hits, categories, job.text);
  if (!candidates) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
  if (candidates->empty()) return {};
  std::uint64_t plan_tokens = 0;
  auto plan = rag::plan_table_queries(planner, plan_tokens, job.text, *candidates);
  if (!plan) {
    if (const auto* model = std::get_if<rag::ModelCallError>(&plan.error())) {
      return std::unexpected(chat_failure(model->code));
    }
    return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
  }
  if (plan->kind != rag::TablePlan::Kind::none) {
    auto results = rag::run_table_queries(vault, *plan, *candidates);
    if (!results) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
    knowledge.table_results = std::move(*results);
  }
  trace_turn_line(snapshot.trace_id,
                  "table_results=" + std::to_string(knowledge.table_results.size()));
  return {};
}

}  // namespace lorvex::chat_turn
