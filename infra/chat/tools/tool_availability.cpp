// Availability rules; see tool_availability.h. The rules read the turn state at the moment they
// are asked, so what an earlier round produced limits the later rounds of the same turn.
#include "infra/chat/tools/tool_availability.h"

#include <algorithm>

#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {
namespace {

// Compares the whole name exactly, including case.
bool is_denied(const ToolSettings& s, std::string_view name) {
  return std::find(s.denied_tools.begin(), s.denied_tools.end(), name) != s.denied_tools.end();
}

// kb_read_section and kb_edit (and, with `agent_needs_nothing`, kb_create and kb_delete): their
// drafts belong to the turn's chat session, so a turn without one has none of them.
bool kb_tool_available(const AvailabilityContext& c, bool agent_needs_nothing) {
  const ToolSettings& s = c.settings;
  if (!s.tools_enabled || !s.vault || s.session_id.empty()) return false;
  // Scope 0 needs nothing more and scope 1 never has these tools. The checks that follow apply to
  // scope 2 only.
  if (s.knowledge_scope == 0) return true;
  if (s.knowledge_scope != 2) return false;
  if (agent_needs_nothing && s.agent_task) return true;
  // A single intent of the three is enough for each of the four tools, so a delete intent also
  // offers kb_edit. A document found in an earlier round does the same.
  return !c.run.state.documents.empty() || s.intents.edit || s.intents.create || s.intents.remove;
}

// The dataset, fill and template tools.
bool fill_tool_available(const ToolSettings& s) {
  // Denying dataset_lookup switches off the whole group, so fill_scan or template_apply disappear
  // with it even when their own names are not denied.
  return s.tools_enabled && !s.agent_task && s.vault &&
         (s.knowledge_scope == 0 || s.knowledge_scope == 2) && !is_denied(s, "dataset_lookup") &&
         s.intents.fill;
}

// Under tool intent document the web tools stop once the turn holds 4 web sources.
bool web_sources_left(const AvailabilityContext& c) {
  // With 3 sources another web call may still be offered, with 4 it is not. The other intents have
  // no such limit.
  return c.settings.tool_intent != ToolIntent::document || c.run.state.web_sources.size() < 4;
}

}  // namespace

bool builtin_tool_available(BuiltinToolId id, const AvailabilityContext& c) {
  const ToolSettings& s = c.settings;
  const TurnToolState& state = c.run.state;
  const bool on = s.tools_enabled;
  using enum BuiltinToolId;
  switch (id) {
    case knowledge_search:
    case answer_question:
      return on && s.knowledge_scope != 2;
    case read_document:
      // There must be something to read: a citation or a document from an earlier round, or state
      // the turn started with.
      return on && s.knowledge_scope == 0 && (!state.citations.empty() || !state.documents.empty());
    case find_documents:
      return on && (s.knowledge_scope == 0 || (s.knowledge_scope == 2 && s.agent_task && s.vault));
    case document_outline:
    case vault_summary:
      return on && s.knowledge_scope == 0;
    case table_query:
      return on && s.knowledge_scope != 2 && s.tables != nullptr;
    case kb_read_section:
    case kb_edit:
      return kb_tool_available(c, false);
    case kb_create:
    case kb_delete:
      return kb_tool_available(c, true);
    case current_datetime:
    case calculator:
    case unit_convert:
    case text_codec:
    case json_query:
      return on;
    case generate_pptx:
      // One deck per turn: a generated deck also closes revise_pptx and assemble_deck below. It
      // leaves read_deck_slide open, which only needs the deck from the settings.
      return on && !has_generated_pptx(state);
    case revise_pptx:
      return on && s.deck != nullptr && !has_generated_pptx(state);
    case read_deck_slide:
      return on && s.deck != nullptr;
    case assemble_deck:
      return on && state.deck_draft != nullptr && !has_generated_pptx(state);
    case generate_pdf:
      return on && !has_generated_pdf(state);
    case ocr_recognize:
      return on && !s.restricted && s.ocr_images != nullptr;
    case pdf_read:
      return on && !s.restricted && s.pdf_pages != nullptr;
    case qr_scan:
      return on && !s.restricted && s.qr_images != nullptr;
    case generate_image:
      return on && s.image_generation_enabled && state.images.empty();
    case generate_video:
      return on && s.video_generation_enabled && !has_generated_video(state);
    case submit_solution:
      return on && s.tool_intent == ToolIntent::solve && !is_denied(s, "answer_question");
    case web_search:
      return on && s.web_search_enabled && web_sources_left(c);
    case web_fetch:
      // Without the web flag, fetching starts only once some address is allowed. Absorbed pages
      // add their same-site links to that set, so an earlier round can make this tool available.
      return on && s.web_mode != kWebModeOff && (state.web_flag || !state.allowed_urls.empty()) &&
             web_sources_left(c);
    case crawler_plan:
      // Planning requires the marker to be exactly 255, so any recorded job state blocks a new
      // plan.
      return on && !s.restricted && !s.agent_task && s.web_mode != kWebModeOff &&
             s.crawl_job_marker == 255;
    case crawler_status:
      // Status and stop deliberately leave out `on`, so a crawl can still be followed and stopped
      // in a turn with tools switched off.
      return !s.restricted && !s.agent_task;
    case crawler_stop:
      // Markers 0 and 1 can be stopped. Both 2 and 255 fail the comparison, so no separate test
      // for a missing job is needed.
      return s.crawl_job_marker < 2;
    case dataset_lookup:
    case fill_scan:
    case fill_apply:
    case template_lookup:
    case template_apply:
      return fill_tool_available(s);
  }
  // Reached only for an id outside the cases above; such a tool is not offered.
  return false;
}

std::optional<std::string_view> builtin_unavailable_reason(BuiltinToolId id,
                                                           const AvailabilityContext& c) {
  const ToolSettings& s = c.settings;
  const bool pptx = has_generated_pptx(c.run.state);
  switch (id) {
    case BuiltinToolId::generate_pptx:
    case BuiltinToolId::assemble_deck:
      // Answers without looking at tools_enabled or the draft. An assemble_deck that merely lacks
      // its draft gets no reason of its own.
      if (pptx) return "deck_already_created";
      return std::nullopt;
    case BuiltinToolId::revise_pptx:
      // When a deck was generated and none is attached, neither reason is given and the caller
      // falls back to its general one.
      if (s.tools_enabled && s.deck == nullptr && !pptx) return "deck_missing";
      return std::nullopt;
    case BuiltinToolId::read_deck_slide:
      if (s.tools_enabled && s.deck == nullptr) return "deck_missing";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool mcp_tool_available(std::string_view name, const AvailabilityContext& c) {
  const ToolSettings& s = c.settings;
  // The scope matters for this one name only; other server tools stay available in scope 2.
  return s.tools_enabled && !s.restricted && !is_denied(s, name) &&
         (name != "knowledge_user_search" || s.knowledge_scope != 2);
}

}  // namespace lorvex::tools
