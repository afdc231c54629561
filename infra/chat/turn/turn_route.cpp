// The route phase of a turn; see turn_phases.h. A request for a new slide deck (once per user
// message, unless the job skips routing) or one the decision judges an agent task becomes an
// agent task and the turn ends; otherwise the routing decision gives the intent, which the
// keyword rules then correct in a fixed order: drafts and the edit focus, create or delete
// requests within the document route, dataset filling, and a requested knowledge-base change
// with attached documents; last, an exercise may take the solving route (or, when too big for one
// answer, become an agent task). When solving may be offered, an attachment that may hold the
// question is read first so that the decision sees it.
#include <algorithm>

#include "core/chat/intent_detectors.h"
#include "core/chat/route_refinement.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat_turn {
namespace {

// Whether the session has an edit, create or delete draft waiting; a failed count counts as 0.
bool has_pending_drafts(vault::Vault& vault, std::string_view session_id) {
  auto positive = [](const std::expected<std::int64_t, vault::VaultError>& n) {
    return n.has_value() && *n > 0;
  };
  return positive(chat_store::count_edit_drafts(vault, session_id)) ||
         positive(chat_store::count_create_drafts(vault, session_id)) ||
         positive(chat_store::count_delete_drafts(vault, session_id));
}

// The agent task already created for the user message, if any (a retried request is not handed
// over twice).
std::expected<std::optional<std::string>, ChatError> agent_task_of_message(
    vault::Vault& vault, std::string_view user_message_id) {
  auto db = vault.lock_db();
  auto id = db->query_optional_text(
      "SELECT id FROM agent_task WHERE user_message_id = ?1 ORDER BY created_at LIMIT 1",
      user_message_id);
  if (!id) return std::unexpected(turn_storage_error(vault::db_error(std::move(id.error()))));
  return std::move(*id);
}

// Generation tools need a remote provider with tools and a configured generation provider.
std::expected<void, ChatError> find_generation_providers(vault::Vault& vault,
                                                         const TurnSnapshot& snapshot,
                                                         TurnRoute& route) {
  if (snapshot.chosen.local || !snapshot.limits.tools_usable) return {};
  const chat::SessionPlatformMediaCatalog session_catalog;
  const media::PlatformMediaCatalog* media_catalog =
      platform_client::current_platform_session() ? &session_catalog : nullptr;
  auto image = media::resolve_image_provider(vault, media_catalog);
  if (!image) return std::unexpected(turn_storage_error(image.error()));
  auto video = media::resolve_video_provider(vault, media_catalog);
  if (!video) return std::unexpected(turn_storage_error(video.error()));
  route.image_generation = image->has_value();
  route.video_generation = video->has_value();
  return {};
}

// A request for a new slide deck becomes an agent task, once per user message. True: handed
// over (and reported).
std::expected<bool, ChatError> hand_over_deck(ChatServiceContext& context,
                                              const TurnSnapshot& snapshot, TurnRoute& route,
                                              ChatTurnSink& sink) {
  const ChatTurnJob& job = snapshot.job;
  if (!context.handoff || job.skip_routing || snapshot.delivery || snapshot.chosen.local ||
      !snapshot.limits.tools_usable || route.pending_drafts) {
    return false;
  }
  auto task = agent_task_of_message(*context.vault, snapshot.user_message_id);
  if (!task) return std::unexpected(task.error());
  // Once an agent task exists for the message, neither a deck nor a solving task is handed over.
  route.handoff_allowed = !task->has_value();
  if (!route.handoff_allowed || !route.image_generation || !chat::detect_deck_intent(job.text)) {
    return false;
  }
  auto handed = context.handoff(job.session_id, snapshot.user_message_id);
  if (!handed) {
    trace_turn_line(snapshot.trace_id, "deck_route=skip handoff_failed=" + handed.error().code);
    return false;
  }
  trace_turn_line(snapshot.trace_id, "deck_route=handoff");
  sink.emit_chat_routed(*handed);
  return true;
}

bool tool_switched_off(const ChatServiceContext& context, std::string_view name) {
  const auto& off = context.services->chat.disabled_tools;
  return std::find(off.begin(), off.end(), name) != off.end();
}

// The titles of the user's document attachments, retained PDFs left out: the job's, else the
// stored message's.
std::vector<std::string> attachment_titles(const TurnSnapshot& snapshot) {
  std::vector<std::string> titles;
  const auto add = [&titles](const std::string& title) {
    if (!title.empty() && !chat_routing::is_retained_pdf_marker(title)) titles.push_back(title);
  };
  for (const auto& d : snapshot.job.documents) add(d.title);
  if (titles.empty() && snapshot.stored_user) {
    for (const auto& d : snapshot.stored_user->documents) add(d.title);
  }
  return titles;
}

// What the decision is asked about the message beyond its text: the question text (the message
// with the excerpt of an attachment read for it), and whether it is to judge a solving task.
struct DecisionInput {
  std::string question_text;
  bool ask_solve = false;
  bool solve_available = false;
};

// Solving may be offered when a remote provider can use tools and answer_question is not switched
// off (never for an agent delivery). Then an attachment is read when neither the text nor an
// attachment title already says what the turn is about, and the decision judges solving when the
// message has attachments or option lines but no solve words of its own.
DecisionInput decision_input(ChatServiceContext& context, const TurnSnapshot& snapshot,
                             const TurnRoute& route) {
  const ChatTurnJob& job = snapshot.job;
  DecisionInput out{job.text, false, false};
  out.solve_available =
      !snapshot.delivery &&
      chat::answer_question_available(snapshot.limits.tools_usable, snapshot.chosen.local,
                                      context.services->chat.disabled_tools);
  if (!out.solve_available) return out;
  const bool solve_words = chat::detect_solve_intent(job.text, snapshot.has_images);
  std::vector<std::string> attachment_texts;
  if (!solve_words && attachment_titles(snapshot).empty()) {
    attachment_texts = read_attachments_for_decision(context, snapshot);
  }
  out.question_text = chat_routing::decision_question_text(job.text, attachment_texts);
  const bool attachments = snapshot.has_images || snapshot.has_documents;
  out.ask_solve = !route.knowledge_change && !chat::detect_deck_intent(job.text) &&
                  (attachments || chat::scan_text_lines(job.text)) && !solve_words;
  return out;
}

// The routing decision: a tool-only question computes; else the engine (or the keyword rules).
chat_routing::TurnRouting decide_route(ChatServiceContext& context, const TurnSnapshot& snapshot,
                                       const DecisionInput& input) {
  const ChatTurnJob& job = snapshot.job;
  chat_routing::TurnRouting routing = chat_routing::new_turn_routing();
  routing.turn_id = snapshot.trace_id;
  if (snapshot.tool_only) {
    routing.intent = chat::ToolIntent::compute;
    return routing;
  }
  chat_routing::RouteRequest route;
  route.text = job.text;
  route.previous_question = snapshot.history.previous_question;
  route.ask_web = snapshot.scope().web_search_mode == config::WebSearchMode::Auto;
  route.followup_allowed = true;
  route.tools_usable = snapshot.limits.tools_usable;
  route.local_engine = snapshot.chosen.local;
  route.has_images = snapshot.has_images;
  route.question_text = input.question_text;
  route.ask_solve = input.ask_solve;
  route.ask_agent = static_cast<bool>(context.handoff) && !snapshot.delivery;
  if (context.decision || !context.decision_services) {
    chat_routing::decide_turn_route_with(context.decision, route, routing);
  } else {
    chat_routing::decide_turn_route(*context.decision_services, snapshot.chosen.record, route,
                                    routing);
  }
  return routing;
}

// The decision's intent corrected by the keyword rules, in this order: pending drafts and the
// edit focus; create or delete requests within the document route (on a remote provider with
// tools); dataset filling, when the catalogue has a fill or template tool, a remote provider can
// use tools and dataset_lookup is not switched off.
chat::ToolIntent adjusted_intent(const ChatServiceContext& context, const TurnSnapshot& snapshot,
                                 const TurnRoute& route) {
  const std::string& text = snapshot.job.text;
  const bool remote_tools = !snapshot.chosen.local && snapshot.limits.tools_usable;
  const bool fill_tools =
      snapshot.catalogue && (tools::find_tool(*snapshot.catalogue, "fill_apply") != nullptr ||
                             tools::find_tool(*snapshot.catalogue, "template_apply") != nullptr);
  const bool fill_via_edits =
      remote_tools && fill_tools && !tool_switched_off(context, "dataset_lookup");
  chat::ToolIntent intent = route.routing.intent;
  intent = chat::refine_route_for_edits(intent, text, route.pending_drafts,
                                        route.edit_focus.has_value());
  intent = chat::refine_document_route(intent, text, remote_tools);
  return chat::refine_route_for_fill(intent, text, fill_via_edits);
}

// The decision's answer to whether an agent task is needed: "true", "false" or "unknown".
std::string_view agent_signal_word(const std::optional<chat::DecisionVerdict>& verdict) {
  if (!verdict) return "unknown";
  return verdict->verdict ? "true" : "false";
}

// An exercise to solve: when solving may be offered and the decision judged the message one, or
// its words ask for answers, or a blank message's attachment shows option lines, the exam rule
// may turn the route to solving. A solving task too big for one answer (see
// `chat::solve_needs_agent`) becomes an agent task when hand-off is allowed.
std::expected<void, ChatError> route_for_solving(ChatServiceContext& context,
                                                 const TurnSnapshot& snapshot,
                                                 const DecisionInput& input, TurnRoute& route,
                                                 ChatTurnSink& sink) {
  const ChatTurnJob& job = snapshot.job;
  const bool judged_solve = route.routing.solve_verdict && route.routing.solve_verdict->verdict;
  const bool blank = helpers::trim_white_space(job.text).empty();
  const bool options_only = blank && chat::scan_text_lines(input.question_text);
  if (!input.solve_available ||
      !(judged_solve || chat::is_exam_request(job.text) || options_only)) {
    return {};
  }
  auto message = chat_store::load_chat_message(*context.vault, snapshot.user_message_id);
  if (!message) return std::unexpected(turn_storage_error(message.error()));
  const bool has_images = !message->attachments.empty();
  const bool has_documents = !message->documents.empty();
  const chat::ToolIntent solved = chat::refine_route_for_solve(
      route.intent, job.text, has_images, has_documents, judged_solve || options_only);
  if (solved != chat::ToolIntent::solve) return {};
  route.intent = chat::ToolIntent::solve;
  std::vector<chat::SolveDocumentSummary> documents;
  for (const auto& d : message->documents) {
    documents.push_back(chat::SolveDocumentSummary{
        d.truncated, d.pdf_pages ? std::optional<std::uint64_t>(*d.pdf_pages) : std::nullopt});
  }
  const bool handoff_wanted =
      route.handoff_allowed && chat::solve_needs_agent(documents, message->attachments.size());
  trace_turn_line(snapshot.trace_id, std::string("solve=on source=") +
                                         (has_images || has_documents ? "true" : "false") +
                                         " handoff_wanted=" + (handoff_wanted ? "true" : "false"));
  if (!handoff_wanted || !context.handoff) return {};
  auto handed = context.handoff(job.session_id, snapshot.user_message_id);
  if (!handed) {
    trace_turn_line(snapshot.trace_id, " solve_route=skip handoff_failed=" + handed.error().code);
    return {};
  }
  sink.emit_chat_routed(*handed);
  route.handed_over = true;
  return {};
}

}  // namespace

std::optional<DoneDecisionTrace> done_decision_of(const chat_routing::TurnRouting& routing) {
  if (routing.decision_items.empty() && !routing.source) return std::nullopt;
  return DoneDecisionTrace{routing.source, routing.decision_items};
}

std::expected<TurnRoute, ChatError> route_turn(ChatServiceContext& context,
                                               const TurnSnapshot& snapshot, TurnProgress& progress,
                                               ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  const ChatTurnJob& job = snapshot.job;
  TurnRoute route;
  if (auto found = find_generation_providers(vault, snapshot, route); !found) {
    return std::unexpected(found.error());
  }
  route.pending_drafts = has_pending_drafts(vault, job.session_id);
  // A focus that cannot be read counts as none.
  if (auto focus = chat_store::load_edit_focus(vault, job.session_id)) route.edit_focus = *focus;
  route.knowledge_change = chat::detect_kb_change_intent(job.text);
  auto deck = hand_over_deck(context, snapshot, route, sink);
  if (!deck) return std::unexpected(deck.error());
  if (*deck) {
    route.handed_over = true;
    return route;
  }

  const DecisionInput input = decision_input(context, snapshot, route);
  route.routing = decide_route(context, snapshot, input);
  // The decision found that the request needs an agent task.
  if (context.handoff && route.routing.agent_verdict && route.routing.agent_verdict->verdict) {
    if (auto handed = context.handoff(job.session_id, snapshot.user_message_id)) {
      sink.emit_chat_routed(*handed);
      route.handed_over = true;
      return route;
    }
  }
  route.intent = adjusted_intent(context, snapshot, route);

  // A request to change the knowledge base that attaches documents edits them.
  if (route.knowledge_change && !job.documents.empty() && !snapshot.delivery &&
      route.intent != chat::ToolIntent::image && route.intent != chat::ToolIntent::document) {
    route.intent = chat::ToolIntent::edit;
    route.attached_edit = true;
  }
  auto solved = route_for_solving(context, snapshot, input, route, sink);
  if (!solved) return std::unexpected(solved.error());
  if (route.handed_over) return route;
  progress.intent = route.intent;
  trace_turn_line(snapshot.trace_id,
                  "final_intent=" + std::string(chat::tool_intent_name(route.intent)) +
                      " attached_edit=" + (route.attached_edit ? "true" : "false") +
                      " agent=" + std::string(agent_signal_word(route.routing.agent_verdict)));
  // A picture or video to make needs no knowledge and no web search; an agent delivery no
  // knowledge.
  route.generate_route =
      route.intent == chat::ToolIntent::image && (route.image_generation || route.video_generation);
  return route;
}

}  // namespace lorvex::chat_turn
