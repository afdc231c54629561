// The tools phase of a turn; see turn_phases.h. The tool settings carry what the turn hands its
// tools (the scope's tables, the images and PDF pages to read, the session's deck, whether the web
// search tool stays on offer), and the model is offered what the selection keeps for the route
// from the catalogue the turn was prepared with.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/chat/intent_detectors.h"
#include "core/chat/route_refinement.h"
#include "core/chat/tool_call_text.h"
#include "core/rag/budget.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/message_attachments.h"
#include "infra/chat/tools/tool_environment.h"
#include "infra/chat/tools/tool_selection.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/chat/turn/turn_scope_tables.h"
#include "infra/crawler/crawler_store.h"
#include "infra/platform_client/platform_session.h"
#include "infra/rag/scope_tables.h"

namespace lorvex::chat_turn {
namespace {

// The tool layer keeps its own copy of the intent enumeration, with the same numbers.
tools::ToolIntent tools_intent_of(chat::ToolIntent intent) {
  return static_cast<tools::ToolIntent>(static_cast<std::uint8_t>(intent));
}

// The table tools compute on the tables of the knowledge scope (the session's categories when it
// is grounded, else the whole base); a remote knowledge base has none here.
std::expected<void, ChatError> hand_scope_tables(vault::Vault& vault, const TurnSnapshot& snapshot,
                                                 const TurnRoute& route,
                                                 const TurnKnowledge& knowledge,
                                                 tools::ToolSettings& settings) {
  const chat_store::ChatSessionScope& scope = snapshot.scope();
  if (!(route.attached_edit || knowledge.retrieval_wanted) || !snapshot.limits.tools_usable ||
      scope.remote_kb) {
    return {};
  }
  const std::vector<std::string> all_categories;
  auto loaded =
      rag::load_scope_tables(vault, scope.grounded_only ? scope.category_ids : all_categories);
  if (!loaded) return std::unexpected(turn_storage_error(loaded.error()));
  if (!loaded->empty()) {
    settings.tables =
        std::make_shared<const tools::ScopeTables>(tools::ScopeTables{std::move(*loaded)});
  }
  return {};
}

// The knowledge base the tools may use: the remote one when the session searches that, else the
// vault within the session's categories (a session that does not answer from the knowledge base
// still lets the model look things up in it).
void hand_knowledge_scope(const ChatServiceContext& context, const TurnSnapshot& snapshot,
                          tools::ToolSettings& settings) {
  const chat_store::ChatSessionScope& scope = snapshot.scope();
  settings.knowledge_scope = scope.remote_kb ? 1 : 0;
  auto data = std::make_shared<tools::KnowledgeScopeData>();
  data->retrieval = context.retrieval ? context.retrieval : rag::retrieval_state_for(context.vault);
  data->embedder = [engine = context.embedder, load = context.load_embedder]() {
    return engine ? engine : load ? load() : nullptr;
  };
  data->reranker = [engine = context.reranker, load = context.load_reranker]() {
    return engine ? engine : load ? load() : nullptr;
  };
  data->rerank_min_score = context.rerank_min_score;
  // The remote knowledge base of the session, through the chat services' client.
  if (scope.remote_kb && context.remote_knowledge) {
    data->remote_search = [client = context.remote_knowledge](std::string_view query,
                                                              std::size_t top_k)
        -> std::expected<std::vector<rag::ContextPassage>, tools::RemoteSearchFailure> {
      auto answer = client->search(query, top_k);
      if (!answer) {
        return std::unexpected(answer.error() == "unauthorized"
                                   ? tools::RemoteSearchFailure::unauthorized
                                   : tools::RemoteSearchFailure::failed);
      }
      return std::move(answer->hits);
    };
  }
  data->on_device = snapshot.chosen.local;
  settings.scope_data = std::move(data);
}

// The definitions of the specs and what they cost the prompt.
OfferedTools priced_offer(std::vector<const tools::ToolSpec*> specs, bool local) {
  OfferedTools out;
  out.specs = std::move(specs);
  if (out.specs.empty()) return out;
  out.definitions = tools::render_tool_definitions(out.specs);
  if (local) {
    const std::vector<nlohmann::json> list(out.definitions->begin(), out.definitions->end());
    out.cost = rag::estimate_tokens(chat::build_text_tool_prompt(list, ""));
  } else {
    out.cost = rag::estimate_tokens(out.definitions->dump());
  }
  return out;
}

}  // namespace

std::uint8_t tool_web_mode(config::WebSearchMode mode) {
  switch (mode) {
    case config::WebSearchMode::Auto:
      return tools::kWebModeAuto;
    case config::WebSearchMode::On:
      return tools::kWebModeOn;
    case config::WebSearchMode::Off:
      return tools::kWebModeOff;
  }
  return tools::kWebModeOff;
}

OfferedTools offered_tools(const tools::ToolCatalogue& catalogue,
                           const tools::ToolSettings& settings, const tools::ToolRunContext& run,
                           bool local, const std::string& trace_id) {
  return priced_offer(
      tools::select_tools(catalogue, tools::AvailabilityContext{settings, run},
                          [&trace_id](std::string_view line) { trace_turn_line(trace_id, line); }),
      local);
}

OfferedTools round_tool_offer(const OfferedTools& first, std::uint64_t room,
                              const tools::ToolCatalogue& catalogue,
                              const tools::ToolSettings& settings, const tools::ToolRunContext& run,
                              bool local) {
  auto now = tools::select_tools(catalogue, tools::AvailabilityContext{settings, run}, {});
  if (now == first.specs) return first;
  std::uint64_t used = 0;
  for (const std::uint64_t u : run.state.used_tokens) used += u;
  const std::uint64_t left = room > used ? room - used : 0;
  OfferedTools out = priced_offer(now, local);
  if (out.cost <= first.cost + left) return out;
  // No room for the tools that joined: the round keeps to those of the first offer.
  std::erase_if(now, [&first](const tools::ToolSpec* spec) {
    return std::find(first.specs.begin(), first.specs.end(), spec) == first.specs.end();
  });
  return priced_offer(std::move(now), local);
}

std::expected<TurnTools, ChatError> prepare_turn_tools(ChatServiceContext& context,
                                                       const TurnSnapshot& snapshot,
                                                       const TurnRoute& route,
                                                       const TurnKnowledge& knowledge) {
  vault::Vault& vault = *context.vault;
  const ChatTurnJob& job = snapshot.job;
  TurnTools out;
  out.catalogue = snapshot.catalogue;
  out.caps = tools::chat_turn_tool_caps(snapshot.chosen.local, tools_intent_of(route.intent),
                                        route.pending_drafts);
  tools::ToolSettings& settings = out.settings;
  if (auto tables = hand_scope_tables(vault, snapshot, route, knowledge, settings); !tables) {
    return std::unexpected(tables.error());
  }
  if (snapshot.image_reader) {
    settings.ocr_images = std::make_shared<const tools::MessageImages>(tools::MessageImages{
        snapshot.user_message_id, snapshot.image_count, snapshot.image_reader});
  }
  // The images of the message may be scanned for QR codes whoever reads them.
  if (snapshot.image_count > 0) {
    settings.qr_images = std::make_shared<const tools::MessageImages>(
        tools::MessageImages{snapshot.user_message_id, snapshot.image_count, std::nullopt});
  }
  if (snapshot.pdf_reader) {
    settings.pdf_pages = std::make_shared<const tools::MessagePdfPages>(
        tools::MessagePdfPages{snapshot.user_message_id, snapshot.pdf_count, *snapshot.pdf_reader});
  }
  // The deck generated earlier in the session; one that cannot be read counts as none.
  if (auto outline = chat_store::latest_deck_outline(vault, job.session_id); outline && *outline) {
    settings.deck = std::make_shared<const tools::ConversationDeck>(
        tools::ConversationDeck{std::move(**outline)});
  }
  hand_knowledge_scope(context, snapshot, settings);
  settings.denied_tools = context.services->chat.disabled_tools;
  settings.user_message = job.text;
  settings.request_id = job.request_id;
  settings.session_id = job.session_id;
  // A delivery's media jobs belong to its item, so a retried delivery addresses the same
  // platform job; a turn's belong to its request.
  settings.request_key = job.delivery_item_id.value_or(snapshot.request_id);
  if (snapshot.delivery) {
    settings.forced_tool = job.delivery_tool;
    settings.deck_media = job.deck_media;
  }
  if (!snapshot.scope().remote_kb) settings.category_ids = snapshot.scope().category_ids;
  settings.vault = context.vault;
  settings.deck_prompt = context.deck_prompt;
  settings.max_rounds = out.caps.max_rounds;
  settings.per_round_cap = out.caps.per_round_cap;
  settings.per_turn_cap = out.caps.per_turn_cap;
  settings.tool_intent = tools_intent_of(route.intent);
  settings.image_generation_enabled = route.image_generation;
  settings.video_generation_enabled = route.video_generation;
  settings.tools_enabled = snapshot.limits.tools_usable;
  // "off" withholds the web tools whatever the knowledge phase decided: no search, no page
  // fetched, no crawl planned; the solution notice then says the answers were not checked online.
  settings.web_mode = tool_web_mode(snapshot.scope().web_search_mode);
  settings.web_search_enabled =
      knowledge.web_tool_offered && settings.web_mode != tools::kWebModeOff;
  settings.intents = tools::MessageIntents{
      chat::detect_edit_intent(job.text), chat::detect_create_intent(job.text),
      chat::detect_delete_intent(job.text), chat::is_fill_request(job.text)};
  // The session's queued or running crawl as the turn begins; none when it cannot be read.
  if (auto active = crawler::find_active_crawler_job(vault, job.session_id); active && *active) {
    settings.crawl_job_marker = (*active)->status == crawler::CrawlerJobStatus::queued ? 0 : 1;
    settings.crawl_job_id = (*active)->id;
  }
  if (context.services && context.services->secrets) {
    auto environment = std::make_shared<tools::ToolEnvironment>();
    environment->vault = context.vault;
    environment->secrets = context.services->secrets;
    std::shared_ptr<const media::PlatformMediaCatalog> platform;
    if (platform_client::current_platform_session()) {
      platform = std::make_shared<const chat::SessionPlatformMediaCatalog>();
    }
    environment->media =
        tools::bind_media_resolvers(context.vault, context.services->secrets, platform, {});
    out.environment = std::move(environment);
  }
  return out;
}

OfferedTools offer_turn_tools(const TurnSnapshot& snapshot, const TurnRoute& route,
                              const TurnKnowledge& knowledge, const TurnTools& tools,
                              const tools::ToolRunContext& run) {
  OfferedTools offer;
  if (snapshot.limits.tools_usable) {
    offer = offered_tools(*tools.catalogue, tools.settings, run, snapshot.chosen.local,
                          snapshot.trace_id);
  }
  std::string offered;
  for (const auto* s : offer.specs) offered += (offered.empty() ? "" : ",") + s->name;
  trace_turn_line(snapshot.trace_id,
                  "tools intent=" + std::string(chat::tool_intent_name(route.intent)) +
                      " overruled=" + (route.intent != route.routing.intent ? "true" : "false") +
                      " recall=" + knowledge.recall + " offered=" + offered);
  return offer;
}

}  // namespace lorvex::chat_turn
