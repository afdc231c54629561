// The prompt phase of a turn; see turn_phases.h. The user part (the question or the default
// request for attachments, the attached documents, the edit route's instructions and the
// attachment notes) and the system prompt are fixed costs; the history gets its share of what is
// left (compacted to fit), the knowledge the rest, and the tool results what the first request
// leaves of the window.
#include "core/chat/route_refinement.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/turn/history_compaction.h"
#include "infra/chat/turn/kb_instructions.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/prompts/attached_documents.h"
#include "infra/prompts/prompt_file.h"
#include "infra/rag/knowledge_scope.h"
#include "infra/rag/turn_context.h"
#include "infra/skill_store/skill_catalog.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

// The session's skill (unless switched off) heads the system prompt with its instruction.
std::optional<std::string> session_skill_head(const ChatServiceContext& context,
                                              const std::optional<std::string>& skill_id) {
  if (!skill_id) return std::nullopt;
  const auto& off = context.services->chat.disabled_skills;
  if (std::find(off.begin(), off.end(), *skill_id) != off.end()) return std::nullopt;
  std::shared_ptr<const skills::SkillCatalog> catalog = context.skills;
  if (!catalog) {
    auto loaded = skills::load_skill_catalog(context.locale);
    if (!loaded) return std::nullopt;  // no catalogue: the turn runs without the skill
    catalog = *loaded;
  }
  const skills::SkillCatalogEntry* entry = skills::get_skill(*catalog, *skill_id);
  if (entry == nullptr) return std::nullopt;
  return entry->definition.instruction;
}

// The question with its attached documents; on the knowledge-base edit route, how the edit tools
// work; then the attachment notes.
std::expected<std::string, ChatError> build_user_part(ChatServiceContext& context,
                                                      const TurnSnapshot& snapshot,
                                                      const TurnRoute& route,
                                                      const OfferedTools& offer,
                                                      bool& edit_instructions) {
  const ChatTurnJob& job = snapshot.job;
  std::vector<rag::AttachedDocument> attached;
  for (const auto& d : job.documents) attached.push_back({d.title, d.context, d.truncated});
  const std::string question = helpers::trim_white_space(job.text).empty()
                                   ? std::string(default_attachment_prompt(
                                         context.locale, route.intent == chat::ToolIntent::solve))
                                   : job.text;
  std::string user_part =
      prompts::append_attached_documents(question, rag::render_attached_documents(attached));
  if (route.intent == chat::ToolIntent::edit) {
    const auto offered = [&offer](std::string_view name) {
      return std::any_of(offer.specs.begin(), offer.specs.end(),
                         [name](const tools::ToolSpec* s) { return s->name == name; });
    };
    const bool fill_offered = offered("fill_apply") || offered("template_apply");
    if (fill_offered || offered("kb_edit") || offered("kb_create") || offered("kb_delete")) {
      user_part += "\n\n";
      user_part +=
          fill_offered && chat::is_fill_request(job.text)
              ? kFillInstructions
              : choose_kb_instruction(job.text, !job.documents.empty() || route.pending_drafts ||
                                                    route.edit_focus.has_value());
      edit_instructions = true;
    }
  }
  auto notes = chat_store::build_attachment_notes(
      *context.vault, snapshot.user_message_id, static_cast<std::uint32_t>(snapshot.image_count),
      snapshot.image_reader.has_value(), snapshot.pdf_reader.has_value(),
      static_cast<std::uint32_t>(context.services->chat.max_attachment_images));
  if (!notes) {
    ChatError error = chat_failure(notes.error().code);
    error.detail = notes.error().detail;
    return std::unexpected(std::move(error));
  }
  for (const std::string& note : *notes) user_part += "\n\n" + note;
  return user_part;
}

// The documents the edit tools may take by handle: the attachments, the edit focus, and the
// cited documents the message names.
std::string editable_documents_note(vault::Vault& vault, const TurnSnapshot& snapshot,
                                    const TurnRoute& route, std::span<const Citation> citations) {
  const ChatTurnJob& job = snapshot.job;
  std::vector<rag::DocumentReference> references;
  for (const auto& d : job.documents) references.push_back({d.document_id, d.title});
  std::optional<rag::DocumentReference> focus;
  if (route.edit_focus) {
    focus = rag::DocumentReference{route.edit_focus->document_id, route.edit_focus->title};
  }
  std::vector<rag::MentionCandidate> mentioned;
  for (const auto& c : citations) mentioned.push_back({c.document_id, c.version_id, c.title});
  std::vector<EditableDocument> editable;
  for (auto& h : rag::resolve_knowledge_scope(vault, references, focus, mentioned, job.text))
    editable.push_back({std::move(h.handle), std::move(h.title)});
  return format_editable_documents_note(editable);
}

// On the image reading route the reading tool reads the images; the chat model never gets them.
std::expected<std::vector<chat::ChatImage>, ChatError> prompt_images(vault::Vault& vault,
                                                                     const TurnSnapshot& snapshot) {
  if (snapshot.image_reader) return std::vector<chat::ChatImage>{};
  if (snapshot.stored_user) {
    if (snapshot.stored_user->attachments.empty()) return std::vector<chat::ChatImage>{};
    return load_turn_images(vault, snapshot.user_message_id);
  }
  std::vector<chat_store::StoredChatImage> staged;
  staged.reserve(snapshot.job.images.size());
  for (const auto& i : snapshot.job.images) {
    staged.push_back({i.id, i.mime, std::vector<std::uint8_t>(i.data.begin(), i.data.end())});
  }
  return chat_store::to_chat_images(staged);
}

// The knowledge items seed the tool state's citations (exact table results first).
tools::TurnToolState seeded_tool_state(const KnowledgeItems& knowledge) {
  tools::ToolStateSeed seed;
  for (const auto& c : knowledge.citations) {
    const bool table_item = c.ref <= knowledge.table_results;
    seed.citations.push_back(
        {c, table_item ? tools::CitationKind::table_result : tools::CitationKind::passage});
  }
  tools::TurnToolState state = tools::new_tool_state(std::move(seed));
  // The model has these chunks in its references already: a tool that finds them again must not
  // number them a second time. (They do not count against the tools' cited-chunk cap.)
  for (const auto& c : state.citations) {
    state.seen_chunk_ids.insert(c.citation.chunk_ids.begin(), c.citation.chunk_ids.end());
  }
  return state;
}

}  // namespace

std::string_view default_attachment_prompt(std::string_view locale, bool solve) {
  if (helpers::ascii_lower(locale.substr(0, 5)).starts_with("en")) {
    return solve ? "Please solve the questions in the attachment."
                 : "Please analyze the attached content.";
  }
  return solve ? "请解答附件中的题目。" : "请分析附件内容。";
}

std::expected<std::shared_ptr<const prompts::AppPrompts>, ChatError> turn_prompt_set(
    const ChatServiceContext& context) {
  if (context.prompts) return context.prompts;
  auto loaded = prompts::prompts_for_ui_language();
  if (!loaded) return std::unexpected(chat_failure("PROMPT_CONFIG_ERROR"));
  return std::shared_ptr<const prompts::AppPrompts>(*loaded);
}

std::expected<TurnPrompt, ChatError> assemble_turn_prompt(
    ChatServiceContext& context, TurnSnapshot& snapshot, const TurnRoute& route,
    TurnKnowledge& knowledge, const OfferedTools& offer, const rag::ModelCall& summarise,
    tools::ToolRunContext& run, TurnProgress& progress) {
  vault::Vault& vault = *context.vault;
  const std::uint64_t window = snapshot.limits.window;
  const std::uint64_t max_output = snapshot.limits.max_output;
  TurnPrompt out;
  auto prompt_set = turn_prompt_set(context);
  if (!prompt_set) return std::unexpected(prompt_set.error());
  out.prompts = std::move(*prompt_set);
  out.skill_head = session_skill_head(context, snapshot.scope().skill_id);
  const std::uint64_t web_tokens =
      rag::estimate_tokens(rag::web_results_block(knowledge.web_results));
  // The parts of the first request whose size does not depend on the history or the knowledge.
  struct FixedParts {
    std::string system_prompt;
    std::string user_part;
    bool edit_instructions = false;
    std::uint64_t cost = 0;
  };
  auto fixed_parts = [&](const OfferedTools& tools) -> std::expected<FixedParts, ChatError> {
    FixedParts parts;
    parts.system_prompt = rag::build_system_prompt(
        out.prompts->chat, out.prompts->knowledge, out.skill_head, knowledge.retrieval_wanted,
        !knowledge.web_results.empty(), !tools.specs.empty());
    auto user_part = build_user_part(context, snapshot, route, tools, parts.edit_instructions);
    if (!user_part) return std::unexpected(user_part.error());
    parts.user_part = std::move(*user_part);
    parts.cost = rag::estimate_tokens(parts.user_part) + web_tokens + tools.cost + max_output +
                 rag::estimate_tokens(parts.system_prompt);
    return parts;
  };
  auto fixed = fixed_parts(offer);
  if (!fixed) return std::unexpected(fixed.error());
  // Whether the knowledge a turn wants may still fit beside fixed costs: the history takes at
  // most its share of what they leave (nothing when there is no history yet).
  const bool has_history = !snapshot.history.older.empty() || !snapshot.history.kept.empty() ||
                           snapshot.summary.has_value();
  const auto knowledge_may_fit = [&](std::uint64_t cost) {
    if (window < cost) return false;
    const rag::HistoryBudgets b = rag::history_budgets(window, cost);
    return b.remaining - (has_history ? b.history : 0) >= kMinKnowledgeTokens;
  };
  // A window too small for the offered tools' definitions beside the knowledge the turn wants
  // answers from the knowledge without tools, instead of not at all.
  static const OfferedTools kNoTools;
  const OfferedTools* tools_in_use = &offer;
  if (knowledge.retrieval_wanted && !offer.specs.empty() && !knowledge_may_fit(fixed->cost)) {
    auto bare = fixed_parts(kNoTools);
    if (!bare) return std::unexpected(bare.error());
    if (knowledge_may_fit(bare->cost)) {
      fixed = std::move(bare);
      tools_in_use = &kNoTools;
      out.tools_dropped = true;
      trace_turn_line(snapshot.trace_id, "tools dropped reason=context_window");
    }
  }
  const OfferedTools& used_offer = *tools_in_use;
  const std::string system_prompt = std::move(fixed->system_prompt);
  out.user_part = std::move(fixed->user_part);
  out.edit_instructions = fixed->edit_instructions;

  // The history's share of what the fixed parts leave, compacted to fit; the knowledge the rest.
  const std::uint64_t fixed_cost = fixed->cost;
  const rag::HistoryBudgets budgets = rag::history_budgets(window, fixed_cost);
  std::optional<std::string> stored_summary;
  if (snapshot.summary) stored_summary = snapshot.summary->summary;
  out.history =
      compact_history(vault, summarise, out.prompts->chat,
                      {snapshot.job.session_id, snapshot.request_id, stored_summary,
                       history_entries(std::move(snapshot.history.older)),
                       history_entries(std::move(snapshot.history.kept)), budgets.history});
  const std::uint64_t history_tokens = sum_message_tokens(out.history);
  std::uint64_t knowledge_budget = 0;
  if (knowledge.retrieval_wanted) {
    const std::uint64_t reserved = std::min(budgets.history, history_tokens);
    if (window < fixed_cost || budgets.remaining - reserved < kMinKnowledgeTokens) {
      return std::unexpected(chat_failure("CHAT_CONTEXT_TOO_SMALL"));
    }
    knowledge_budget = budgets.remaining - reserved;
  }
  out.knowledge = fit_knowledge_context(vault, std::move(knowledge.hits),
                                        std::move(knowledge.table_results), knowledge_budget);
  run.state = seeded_tool_state(out.knowledge);
  progress.citations = out.knowledge.citations;
  if (out.edit_instructions) {
    const std::string note =
        editable_documents_note(vault, snapshot, route, out.knowledge.citations);
    if (!note.empty()) out.user_part += "\n\n" + note;
  }
  auto images = prompt_images(vault, snapshot);
  if (!images) return std::unexpected(images.error());
  out.images = std::move(*images);

  // Tool result room: what the window leaves after everything the first request carries.
  std::uint64_t knowledge_tokens = 0;
  for (const auto& r : out.knowledge.references)
    knowledge_tokens += rag::estimate_tokens(r.content);
  const std::uint64_t used = history_tokens + rag::estimate_tokens(out.user_part) + web_tokens +
                             used_offer.cost + rag::estimate_tokens(system_prompt) +
                             knowledge_tokens + 512;
  const std::uint64_t room = window > max_output + used ? window - max_output - used : 0;
  run.class_budgets = tools::chat_turn_class_budgets(room);
  out.tool_room = room;
  return out;
}

}  // namespace lorvex::chat_turn
