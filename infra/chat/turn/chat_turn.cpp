// The chat turn; see the header. The turn is its phases in order (turn_phases.h): prepare,
// route, knowledge, tools, prompt, model rounds, answer. Each phase may end the turn; from the
// running-turn counter on, every way out lowers it again.
#include "infra/chat/turn/chat_turn.h"

#include "infra/chat/deck/deck_context.h"
#include "infra/chat/turn/turn_ids.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::chat_turn {

std::expected<void, ChatError> run_loaded_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                               LoadedSession loaded, TurnProgress& progress,
                                               ChatTurnSink& sink) {
  auto snapshot = prepare_turn(context, job, std::move(loaded), progress, sink);
  if (!snapshot) return std::unexpected(snapshot.error());

  auto route = route_turn(context, *snapshot, progress, sink);
  if (!route) return std::unexpected(route.error());
  if (route->handed_over) return {};

  auto knowledge = gather_knowledge(context, *snapshot, *route, sink);
  if (!knowledge) return std::unexpected(knowledge.error());
  // The vault's running-turn counter: the indexing runner steps aside and the performance
  // measurements wait while it is raised.
  const auto retrieval =
      context.retrieval ? context.retrieval : rag::retrieval_state_for(context.vault);
  rag::ActivityGuard running(retrieval->chat_turns_active);
  if (wants_no_hit_answer(*snapshot, *route, *knowledge)) {
    return store_no_hit_answer(*context.vault, *snapshot, *route, progress, sink);
  }
  // The summarising and planning rounds share the turn's model and window.
  const rag::ModelCall silent_round = silent_model_round(
      context, job.cancel_flag.get(),
      {job.session_id, snapshot->chosen.provider, snapshot->limits.window,
       snapshot->limits.max_output, turn_call_id(snapshot->request_id, "table-plan")});
  if (auto tables = add_table_results(*context.vault, *snapshot, silent_round, *knowledge);
      !tables) {
    return std::unexpected(tables.error());
  }

  auto tools = prepare_turn_tools(context, *snapshot, *route, *knowledge);
  if (!tools) return std::unexpected(tools.error());
  tools::ToolRunContext run(tools::new_tool_state({}), tools->catalogue, tools->settings,
                            *job.cancel_flag, context.locale, {0, 0, 0});
  run.environment = tools->environment;
  if (snapshot->delivery && job.deck_draft) {
    run.state.deck_draft =
        std::make_shared<const tools::DeckDraft>(tools::DeckDraft{*job.deck_draft});
  }
  // The pre-search is the turn's first step.
  if (knowledge->pre_search_step) run.steps.push_back(std::move(*knowledge->pre_search_step));
  const OfferedTools offer = offer_turn_tools(*snapshot, *route, *knowledge, *tools, run);

  auto prompt = assemble_turn_prompt(context, *snapshot, *route, *knowledge, offer, silent_round,
                                     run, progress);
  if (!prompt) return std::unexpected(prompt.error());

  const OfferedTools no_tools;
  auto rounds =
      run_turn_rounds(context, *snapshot, *knowledge, *prompt,
                      prompt->tools_dropped ? no_tools : offer, *tools, run, progress, sink);
  if (!rounds) return std::unexpected(rounds.error());

  return store_turn_answer(*context.vault, *snapshot, *route, *prompt, *rounds, run, progress,
                           sink);
}

std::expected<void, ChatError> run_chat_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                             TurnProgress& progress, ChatTurnSink& sink) {
  auto loaded = load_turn_session(*context.vault, job.session_id);
  if (!loaded) return std::unexpected(loaded.error());
  return run_loaded_turn(context, job, std::move(*loaded), progress, sink);
}

}  // namespace lorvex::chat_turn
