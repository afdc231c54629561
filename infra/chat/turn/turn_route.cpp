// The route phase of a turn; see turn_phases.h. A request for a new slide deck (once per user
// message, unless the job skips routing) or one the decision judges an agent task becomes an
// agent task and the turn ends; otherwise the routing decision gives the intent, which drafts,
// the edit focus and a requested knowledge-base change may still steer to the edit route.
#include "core/chat/intent_detectors.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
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
                                              const TurnSnapshot& snapshot, const TurnRoute& route,
                                              ChatTurnSink& sink) {
  const ChatTurnJob& job = snapshot.job;
  if (!context.handoff || job.skip_routing || snapshot.delivery || snapshot.chosen.local ||
      !snapshot.limits.tools_usable || route.pending_drafts) {
    return false;
  }
  auto task = agent_task_of_message(*context.vault, snapshot.user_message_id);
  if (!task) return std::unexpected(task.error());
  if (task->has_value() || !route.image_generation || !chat::detect_deck_intent(job.text)) {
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

// The routing decision: a tool-only question computes; else the engine (or the keyword rules).
chat_routing::TurnRouting decide_route(ChatServiceContext& context, const TurnSnapshot& snapshot) {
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
  route.question_text = job.text;
  route.ask_agent = static_cast<bool>(context.handoff) && !snapshot.delivery;
  if (context.decision || !context.decision_services) {
    chat_routing::decide_turn_route_with(context.decision, route, routing);
  } else {
    chat_routing::decide_turn_route(*context.decision_services, snapshot.chosen.record, route,
                                    routing);
  }
  return routing;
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
  auto deck = hand_over_deck(context, snapshot, route, sink);
  if (!deck) return std::unexpected(deck.error());
  if (*deck) {
    route.handed_over = true;
    return route;
  }

  route.routing = decide_route(context, snapshot);
  // The decision found that the request needs an agent task.
  if (context.handoff && route.routing.agent_verdict && route.routing.agent_verdict->verdict) {
    if (auto handed = context.handoff(job.session_id, snapshot.user_message_id)) {
      sink.emit_chat_routed(*handed);
      route.handed_over = true;
      return route;
    }
  }
  route.intent = route.routing.intent;

  // Drafts, the edit focus and a requested knowledge-base change steer the edit route; a request
  // to change the knowledge base that attaches documents edits them.
  if (auto focus = chat_store::load_edit_focus(vault, job.session_id)) route.edit_focus = *focus;
  route.knowledge_change = chat::detect_kb_change_intent(job.text);
  if (route.knowledge_change && !job.documents.empty() && !snapshot.delivery &&
      route.intent != chat::ToolIntent::image && route.intent != chat::ToolIntent::document) {
    route.intent = chat::ToolIntent::edit;
    route.attached_edit = true;
  }
  progress.intent = route.intent;
  trace_turn_line(snapshot.trace_id,
                  "final_intent=" + std::string(chat::tool_intent_name(route.intent)) +
                      " attached_edit=" + (route.attached_edit ? "true" : "false"));
  // A picture or video to make needs no knowledge and no web search; an agent delivery no
  // knowledge.
  route.generate_route =
      route.intent == chat::ToolIntent::image && (route.image_generation || route.video_generation);
  return route;
}

}  // namespace lorvex::chat_turn
