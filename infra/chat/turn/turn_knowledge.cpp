// The knowledge phase of a turn; see turn_phases.h. With web search switched on for the session,
// the web is searched on its own thread while the vault's index is searched, and the web search
// tool is not offered; in the automatic mode the decision's web answer (or, without one, the
// keyword rules) decides both, and a knowledge miss may still bring a late search when no search
// ran. A statistics question with hits gets exact table results from one planning round.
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

struct WebSearchPlan {
  bool pre_search = false;     // search before the model is asked
  bool keep_web_tool = false;  // the web search tool may stay on offer
};

// Whether the catalogue holds a web search tool that can be offered at all (an unbuilt entry never
// is, so it must not stand in for a search the turn would otherwise make).
bool web_search_tool_built(const TurnSnapshot& snapshot) {
  const tools::Tool* tool =
      snapshot.catalogue ? tools::find_tool(*snapshot.catalogue, "web_search") : nullptr;
  return tool != nullptr && dynamic_cast<const tools::UnbuiltTool*>(tool) == nullptr;
}

// By the session's web search mode: "on" searches (unless the tool-only answer holds) and never
// offers the tool; "auto" follows the decision's web answer, or the keyword rules without one;
// "off" does neither. A picture or video to make, and a solving task, never search first.
WebSearchPlan plan_web_search(const TurnSnapshot& snapshot, const TurnRoute& route) {
  if (route.generate_route || route.intent == chat::ToolIntent::solve) return {};
  switch (snapshot.scope().web_search_mode) {
    case config::WebSearchMode::On:
      return {!snapshot.tool_only, false};
    case config::WebSearchMode::Auto: {
      const chat::PreSearchChoice choice =
          chat::decide_pre_search(snapshot.job.text, snapshot.limits.tools_usable,
                                  route.routing.engine_authoritative, route.routing.web_verdict);
      return {choice.pre_search && !snapshot.tool_only,
              choice.keep_web_tool && web_search_tool_built(snapshot)};
    }
    case config::WebSearchMode::Off:
      break;
  }
  return {};
}

}  // namespace

std::expected<TurnKnowledge, ChatError> gather_knowledge(ChatServiceContext& context,
                                                         const TurnSnapshot& snapshot,
                                                         TurnRoute& route, ChatTurnSink& sink) {
  const ChatTurnJob& job = snapshot.job;
  const chat_store::ChatSessionScope& scope = snapshot.scope();
  const WebSearchPlan web = plan_web_search(snapshot, route);
  const bool can_search = !snapshot.delivery && context.web_search != nullptr;
  std::optional<chat_routing::PreSearch> pre_search;
  if (web.pre_search && can_search) {
    pre_search = chat_routing::start_pre_search(context.web_search, job.text,
                                                std::string(chat_routing::kPreSearchCallId), sink);
  }
  const bool pre_search_started = pre_search.has_value();

  TurnKnowledge out;
  out.retrieval_wanted = snapshot.knowledge_wanted && !route.generate_route && !snapshot.delivery;
  // Without a remote knowledge client nothing is found in the remote knowledge base.
  bool retrieval_missed = out.retrieval_wanted;
  rag::RetrievalRequest request;
  request.query = job.text;
  request.categories = scope.category_ids;
  request.context =
      chat::followup_context(job.text, snapshot.history.previous_question,
                             route.routing.followup_verdict, route.routing.engine_authoritative);
  request.request_id = turn_call_id(snapshot.request_id, "retrieval");
  request.rerank_min_score = context.rerank_min_score;
  if (out.retrieval_wanted && scope.remote_kb) {
    auto found =
        chat_routing::search_remote_knowledge(context.remote_knowledge.get(), request, sink);
    out.hits = std::move(found.hits);
    retrieval_missed = found.missed;
  } else if (out.retrieval_wanted) {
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
    retrieval_missed = found->missed;
  }
  // After a miss in the automatic mode with no search yet, the decision may still want the web.
  if (!pre_search_started && can_search) {
    chat::LateSearchFlags flags;
    flags.presearch_results = false;
    flags.presearch_started = false;
    flags.mode_auto = scope.web_search_mode == config::WebSearchMode::Auto;
    flags.has_images = snapshot.has_images;
    flags.keep_web_tool = web.keep_web_tool;
    flags.retrieval_missed = retrieval_missed;
    if (chat::late_search_wanted(flags, route.routing.web_verdict, route.routing.engine_kind)) {
      pre_search = chat_routing::start_pre_search(
          context.web_search, job.text, std::string(chat_routing::kPreSearchMissCallId), sink);
    }
  }
  if (auto searched = chat_routing::finish_pre_search(std::move(pre_search), sink)) {
    out.web_results = std::move(searched->results);
    out.pre_search_step = pre_search_step_of(*searched);
  }
  out.web_tool_offered = web.keep_web_tool && out.web_results.empty();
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
         !document_route && knowledge.web_results.empty() && !knowledge.web_tool_offered;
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
