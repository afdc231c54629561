// The chat turn; see the header. The phases run in order: preparation (checks, model and limits,
// history window, user message), routing, knowledge context, prompt and budget, model rounds,
// answer and storage. Each phase may end the turn; from the running-turn counter on, every way
// out lowers it again.
#include "infra/chat/turn/chat_turn.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/chat/answer_preamble.h"
#include "core/chat/intent_detectors.h"
#include "core/chat/route_refinement.h"
#include "core/chat/routing_rules.h"
#include "core/chat/tool_call_text.h"
#include "core/chat/tool_only_question.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "core/table/stat_intent.h"
#include "infra/chat/context_meter/turn_budget.h"
#include "infra/chat/images/chat_image_prep.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/model/model_round.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/chat/model/provider_messages.h"
#include "infra/chat/routing/knowledge_search.h"
#include "infra/chat/routing/turn_routing.h"
#include "infra/chat/routing/web_presearch.h"
#include "infra/chat/store/assistant_messages.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/tool_steps.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_runner.h"
#include "infra/chat/tools/tool_selection.h"
#include "infra/chat/tools/tool_solutions.h"
#include "infra/chat/turn/history_compaction.h"
#include "infra/chat/turn/history_messages.h"
#include "infra/chat/turn/kb_instructions.h"
#include "infra/chat/turn/knowledge_fit.h"
#include "infra/chat/turn/request_size_guard.h"
#include "infra/chat/turn/turn_reading_routes.h"
#include "infra/chat/turn/turn_scope_tables.h"
#include "infra/chat/turn/turn_session_extras.h"
#include "infra/chat/turn/usage_accounting.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/prompts/attached_documents.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/vision_provider.h"
#include "infra/rag/knowledge_scope.h"
#include "infra/rag/table_planning.h"
#include "infra/rag/turn_context.h"
#include "infra/skill_store/skill_catalog.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;
using chat_store::ChatMessageRecord;
using chat_store::ChatMessageStatus;

ChatError turn_storage_error(const vault::VaultError& error) {
  const auto mapped = chat_store::chat_storage_error(error);
  ChatError out = chat_failure(mapped.code);
  out.detail = mapped.detail;
  return out;
}

void trace_turn_line(const std::string& trace_id, std::string_view line) {
  trace::append_decision_trace(trace_id + " " + std::string(line));
}

// Lowers the vault's running-turn counter on every way out.
class RunningTurn {
 public:
  explicit RunningTurn(std::atomic<std::uint64_t>& counter) : counter_(counter) { ++counter_; }
  ~RunningTurn() { --counter_; }
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

 private:
  std::atomic<std::uint64_t>& counter_;
};

// The summarising and planning rounds: silent, no tools, the turn's provider and window.
rag::ModelCall silent_model_round(ChatServiceContext& context, const std::atomic<bool>* cancel,
                                  std::string session_id, providers::StoredProvider provider,
                                  std::uint64_t window, std::uint64_t max_output) {
  return [&context, cancel, session_id = std::move(session_id), provider = std::move(provider),
          window, max_output](const rag::ModelCallRequest& request)
             -> std::expected<rag::ModelCallReply, rag::ModelCallError> {
    chat::ChatStreamRecord record;
    chat::SilentChatSink silent;
    const std::string attempt = request.request_id.value_or(common::new_uuid_v4());
    auto out = chat::run_model_round(
        *context.services,
        {.messages = request.messages,
         .provider = provider,
         .context_tokens = window,
         .max_output_tokens = request.max_output_tokens.value_or(max_output),
         .temperature = request.temperature.value_or(context.services->chat.temperature),
         .attempt_key = attempt,
         .session_key = session_id,
         .cancel = cancel},
        record, silent);
    if (!out) {
      return std::unexpected(
          rag::ModelCallError{out.error().code, out.error().detail.value_or("")});
    }
    rag::ModelCallReply reply;
    reply.stopped = out->kind == chat::RoundOutcome::Kind::Cancelled;
    if (!record.answer.empty()) reply.text = record.answer;
    if (record.usage)
      reply.tokens_used = record.usage->prompt_tokens + record.usage->completion_tokens;
    return reply;
  };
}

struct TurnProvider {
  std::optional<providers::ProviderRecord> record;
  providers::StoredProvider provider;
  bool local = false;  // no remote chat provider: the local engine answers
  // The platform's chat catalogue entry of the model (platform provider only); none when the
  // platform is not connected, its catalogue cannot be read or has no entry for the model.
  std::optional<platform_client::AccountCatalogItem> catalog_entry;
};

void find_catalog_entry(const chat::ModelCallServices& services, TurnProvider& chosen) {
  if (chosen.local || chosen.provider.provider_type != providers::kProviderPlatform) return;
  platform_client::SharedPlatformClient client =
      services.platform ? services.platform : platform_client::current_platform_session();
  if (!client) return;
  auto entry =
      platform_client::cached_platform_catalog(*client, "chat", chosen.provider.model_name);
  if (entry && *entry) chosen.catalog_entry = std::move(**entry);
}

std::expected<TurnProvider, ChatError> load_turn_provider(vault::Vault& vault) {
  auto record = chat::load_chat_provider(vault);
  if (!record) return std::unexpected(turn_storage_error(record.error()));
  TurnProvider out;
  out.record = *record;
  out.local = !record->has_value();
  if (out.local) {
    out.provider.id = std::string(providers::kProviderLocal);
    out.provider.name = std::string(providers::kProviderLocal);
    out.provider.provider_type = std::string(providers::kProviderLocal);
  } else {
    out.provider = chat::stored_provider_of(**record);
  }
  return out;
}

struct TurnLimits {
  std::uint64_t window = 0;
  std::uint64_t max_output = 0;
  bool tools_usable = false;
};

std::expected<TurnLimits, ChatError> turn_model_limits(ChatServiceContext& context,
                                                       const TurnProvider& chosen) {
  chat::ModelCallServices& services = *context.services;
  const config::ChatConfig& settings = services.chat;
  TurnLimits out{settings.context_tokens, settings.max_output_tokens, false};
  if (chosen.local) {
    if (!services.local_engine) return std::unexpected(chat_failure("CHAT_LOCAL_MODEL_NOT_READY"));
    auto model = services.local_engine->chat_model_registry();
    if (!model) return std::unexpected(chat_failure(model.error().code, model.error().retryable));
    const auto w = chat::local_turn_window(
        settings.context_tokens, settings.max_output_tokens,
        context.local_engine_on_gpu ? chat::kLocalGpuWindowCap : chat::kLocalCpuWindowCap);
    out.window = w.context_window;
    out.max_output = w.answer_reserve;
    out.tools_usable = services.local_engine->supports_tool_calling(*model);
  } else {
    {
      std::lock_guard lock(services.native_tool_refusals.mutex);
      out.tools_usable =
          !services.native_tool_refusals.keys.contains(chat::provider_key(chosen.provider));
    }
    if (chosen.catalog_entry) {
      // The platform model's own limits narrow the settings.
      const platform_client::AccountCatalogItem& entry = *chosen.catalog_entry;
      if (entry.max_input_tokens > 0) {
        out.window = std::min<std::uint64_t>(
            out.window,
            std::max<std::uint64_t>(static_cast<std::uint64_t>(entry.max_input_tokens) / 4, 512));
      }
      if (entry.max_output_tokens > 0) {
        const auto entry_output = static_cast<std::uint64_t>(entry.max_output_tokens);
        out.max_output =
            settings.max_output_tokens_auto
                ? std::clamp<std::uint64_t>(std::min(entry_output, out.window / 4), 128, 32768)
                : std::min(entry_output, out.max_output);
      }
      out.tools_usable = out.tools_usable && entry.capabilities.tools;
    }
  }
  return out;
}

bool tool_switched_off(const config::ChatConfig& settings, std::string_view name) {
  return std::find(settings.disabled_tools.begin(), settings.disabled_tools.end(), name) !=
         settings.disabled_tools.end();
}

// A vision-capable chat provider other than a model without vision (the current one first); none
// when there is none.
std::expected<std::optional<providers::ProviderRecord>, ChatError> vision_reader(
    vault::Vault& vault, const chat::ModelCallServices& services, const TurnProvider& chosen) {
  if (!services.secrets) return std::optional<providers::ProviderRecord>();
  auto found = providers::resolve_chat_provider(vault, *services.secrets, chosen.record);
  if (!found) return std::unexpected(turn_storage_error(found.error()));
  return std::move(*found);
}

// The offered tools' definitions and their token cost (the text tool prompt for the local
// engine, the JSON text for a remote provider).
struct OfferedTools {
  std::vector<const tools::ToolSpec*> specs;
  nlohmann::json definitions;
  std::uint64_t cost = 0;
};

OfferedTools offered_tools(const tools::ToolCatalogue& catalogue,
                           const tools::ToolSettings& settings, const tools::ToolRunContext& run,
                           bool local, const std::string& trace_id) {
  OfferedTools out;
  out.specs =
      tools::select_tools(catalogue, tools::AvailabilityContext{settings, run},
                          [&trace_id](std::string_view line) { trace_turn_line(trace_id, line); });
  if (out.specs.empty()) return out;
  out.definitions = tools::render_tool_definitions(out.specs);
  if (local) {
    const std::vector<nlohmann::json> list(out.definitions.begin(), out.definitions.end());
    out.cost = rag::estimate_tokens(chat::build_text_tool_prompt(list, ""));
  } else {
    out.cost = rag::estimate_tokens(out.definitions.dump());
  }
  return out;
}

// The images tools generated, prepared as stored chat images (PNG or JPEG, bounded, with a
// thumbnail); one that cannot be prepared is left out with a trace line.
std::vector<chat_store::ImageAttachmentRecord> generated_image_records(
    const std::vector<tools::GeneratedImage>& images, const std::string& trace_id) {
  std::vector<chat_store::ImageAttachmentRecord> out;
  for (const auto& image : images) {
    const std::string_view mime = image.mime_type;
    const std::string_view ext = mime == "image/png"    ? "png"
                                 : mime == "image/webp" ? "webp"
                                 : mime == "image/gif"  ? "gif"
                                                        : "jpg";
    auto prepared = chat_images::sniff_image_type("generated." + std::string(ext), image.bytes);
    if (!prepared) {
      trace_turn_line(trace_id, "generated_image=skipped kind=" +
                                    std::to_string(static_cast<int>(prepared.error())));
      continue;
    }
    chat_store::ImageAttachmentRecord record;
    record.id = std::move(prepared->id);
    record.mime = std::move(prepared->mime);
    record.content_hash = std::move(prepared->content_hash);
    record.data = std::move(prepared->data);
    record.thumb = std::move(prepared->thumbnail);
    record.size = static_cast<std::int64_t>(prepared->size);
    record.width = prepared->width;
    record.height = prepared->height;
    out.push_back(std::move(record));
  }
  return out;
}

// An agent delivery's answer: the last generated file (else the last generated image) becomes the
// delivery message's attachment and the delivery item succeeds with it, then the answer and its
// citations fill the message. The delivery message's id.
std::expected<std::string, ChatError> store_delivery_answer(vault::Vault& vault,
                                                            const ChatTurnJob& job,
                                                            const tools::TurnToolState& state,
                                                            const std::string& answer,
                                                            const std::vector<Citation>& citations,
                                                            const std::string& trace_id) {
  std::optional<chat_store::FileAttachmentRecord> file;
  std::optional<chat_store::ImageAttachmentRecord> image;
  if (!state.files.empty()) {
    file = state.files.back();
  } else if (!state.images.empty()) {
    auto prepared = generated_image_records({state.images.back()}, trace_id);
    if (!prepared.empty()) image = std::move(prepared.back());
  }
  if (!file && !image) return std::unexpected(chat_failure("CHAT_DELIVERY_MISSING_ATTACHMENT"));
  const std::string& message_id = *job.delivery_message_id;
  if (auto r = chat_store::commit_delivery_attachment(vault, *job.delivery_item_id, message_id,
                                                      image, file);
      !r) {
    return std::unexpected(turn_storage_error(r.error()));
  }
  if (auto r = chat_store::finish_assistant_message(
          vault, message_id, chat_store::AssistantMessageStatus::complete, answer, citations);
      !r) {
    return std::unexpected(turn_storage_error(r.error()));
  }
  return message_id;
}

// Saves the turn's solutions under the answer; a failure only leaves a trace line.
void store_turn_solutions(vault::Vault& vault, const std::string& session_id,
                          const std::string& message_id, const tools::TurnToolState& state,
                          const std::string& trace_id) {
  if (state.latest_solutions.empty()) return;
  auto saved = tools::save_solutions(vault, session_id, tools::SolutionOwner::message, message_id,
                                     state.latest_solutions);
  if (saved) return;
  const vault::VaultError& e = saved.error();
  const std::string code = e.operation() != nullptr                       ? e.operation()->code
                           : e.is(vault::VaultError::Kind::AlreadyExists) ? "ALREADY_EXISTS"
                           : e.is(vault::VaultError::Kind::Integrity)     ? "INTEGRITY_ERROR"
                           : e.is(vault::VaultError::Kind::Credential)    ? "CREDENTIAL_ERROR"
                           : e.is(vault::VaultError::Kind::NotFound)      ? "NOT_FOUND"
                           : e.is(vault::VaultError::Kind::Io)            ? "IO_ERROR"
                                                                          : "DATABASE_ERROR";
  trace_turn_line(trace_id, "solutions_store=failed code=" + code);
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

// The stored answer's images, files and solutions as the done report lists them; a message that
// cannot be read back lists none (it is stored all the same).
void collect_result_items(vault::Vault& vault, const std::string& message_id,
                          TurnProgress& progress) {
  auto stored = chat_store::load_chat_message(vault, message_id);
  if (!stored) return;
  progress.pending_items = {std::move(stored->attachments), std::move(stored->files),
                            std::move(stored->solutions)};
}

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

// The request for a message of attachments only: solve the questions in them, else analyse them.
std::string_view default_attachment_prompt(std::string_view locale, bool solve) {
  if (helpers::ascii_lower(locale.substr(0, 5)).starts_with("en")) {
    return solve ? "Please solve the questions in the attachment."
                 : "Please analyze the attached content.";
  }
  return solve ? "请解答附件中的题目。" : "请分析附件内容。";
}

// Whether the session has an edit, create or delete draft waiting; a failed count counts as 0.
bool has_pending_drafts(vault::Vault& vault, std::string_view session_id) {
  auto positive = [](const std::expected<std::int64_t, vault::VaultError>& n) {
    return n.has_value() && *n > 0;
  };
  return positive(chat_store::count_edit_drafts(vault, session_id)) ||
         positive(chat_store::count_create_drafts(vault, session_id)) ||
         positive(chat_store::count_delete_drafts(vault, session_id));
}

std::vector<chat::ChatImage> job_images(const ChatTurnJob& job) {
  std::vector<chat_store::StoredChatImage> staged;
  staged.reserve(job.images.size());
  for (const auto& i : job.images) {
    staged.push_back({i.id, i.mime, std::vector<std::uint8_t>(i.data.begin(), i.data.end())});
  }
  return chat_store::to_chat_images(staged);
}

std::expected<std::vector<chat::ChatImage>, ChatError> load_turn_images(vault::Vault& vault,
                                                                        std::string_view id) {
  auto images = chat_store::load_message_images(vault, id);
  if (!images) return std::unexpected(turn_storage_error(images.error()));
  return chat_store::to_chat_images(*images);
}

std::vector<rag::HistoryEntry> history_entries(std::vector<OrdinalMessage> messages) {
  std::vector<rag::HistoryEntry> out;
  out.reserve(messages.size());
  for (auto& [ordinal, message] : messages) {
    out.push_back({static_cast<std::uint64_t>(ordinal), std::move(message)});
  }
  return out;
}

chat_routing::ToolStepEvent tool_step_event(const tools::ToolCallEvent& e) {
  chat_routing::ToolStepEvent out;
  out.call_id = e.call_id;
  out.tool = e.tool;
  out.argument_preview = e.label;
  out.finished = e.phase == tools::ToolCallPhase::finished;
  if (out.finished) {
    out.status = e.status == tools::ToolStatus::ok ? "ok" : "failed";
    out.error_code = e.reason;
    out.result_count = e.item_count;
    out.provider_label = e.provider.value_or("");
    out.web_items = e.web_items;
  }
  return out;
}

std::vector<rag::ToolResultText> prompt_tool_results(const tools::TurnToolState& state) {
  std::vector<rag::ToolResultText> out;
  out.reserve(state.result_texts.size());
  for (const auto& r : state.result_texts) out.emplace_back(r.tool, r.text);
  return out;
}

std::vector<Citation> turn_citations(const tools::TurnToolState& state) {
  std::vector<Citation> out;
  out.reserve(state.citations.size());
  for (const auto& c : state.citations) out.push_back(c.citation);
  return out;
}

std::uint64_t highest_reference(std::span<const Citation> citations) {
  std::uint64_t top = 0;
  for (const auto& c : citations) top = std::max(top, c.ref);
  return top;
}

// The tool layer keeps its own copy of the intent enumeration, with the same numbers.
tools::ToolIntent tools_intent_of(chat::ToolIntent intent) {
  return static_cast<tools::ToolIntent>(static_cast<std::uint8_t>(intent));
}

std::optional<DoneDecisionTrace> done_decision_of(const chat_routing::TurnRouting& routing) {
  if (routing.decision_items.empty() && !routing.source) return std::nullopt;
  return DoneDecisionTrace{routing.source, routing.decision_items};
}

bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string final_answer_text(std::string_view answer) {
  return std::string(
      helpers::trim_white_space(chat::strip_tool_call_echo(chat::strip_answer_preamble(answer))));
}

std::vector<Citation> cited_sources(std::span<const Citation> sources, std::string_view answer,
                                    std::uint64_t limit) {
  std::vector<std::uint64_t> cited;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < answer.size() && j - i - 1 < 5 && is_ascii_digit_char(answer[j])) ++j;
    const std::size_t digits = j - i - 1;
    if (digits == 0 || digits > 4 || j >= answer.size() || answer[j] != ']') continue;
    const std::uint64_t n = std::stoull(std::string(answer.substr(i + 1, digits)));
    if (n >= 1 && n <= limit) cited.push_back(n);
  }
  if (cited.empty()) return {sources.begin(), sources.end()};
  std::vector<Citation> out;
  for (const auto& s : sources) {
    if (std::find(cited.begin(), cited.end(), s.ref) != cited.end()) out.push_back(s);
  }
  return out;
}

std::expected<void, ChatError> run_chat_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                             TurnProgress& progress, ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  chat::ModelCallServices& services = *context.services;
  const config::ChatConfig& settings = services.chat;
  const std::atomic<bool>* cancel = job.cancel_flag.get();

  // ---- preparation ----
  progress.trace_id = common::new_uuid_v4().substr(0, 8);
  const std::string& trace_id = progress.trace_id;

  auto session = chat_store::load_chat_session(vault, job.session_id);
  if (!session) return std::unexpected(turn_storage_error(session.error()));
  const chat_store::ChatSessionScope& scope = session->scope;

  if (job.images.size() > settings.max_attachment_images) {
    return std::unexpected(chat_failure("CHAT_IMAGE_LIMIT"));
  }
  std::uint64_t image_bytes = 0;
  for (const auto& i : job.images)
    image_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(i.size, 0));
  if (image_bytes > kMaxAttachmentBytes) {
    return std::unexpected(chat_failure("CHAT_ATTACHMENT_BUDGET"));
  }

  std::optional<ChatMessageRecord> stored_user;
  if (job.user_message_id) {
    auto m = chat_store::load_chat_message(vault, *job.user_message_id);
    if (!m) return std::unexpected(turn_storage_error(m.error()));
    if (m->session_id == job.session_id) stored_user = std::move(*m);
  }
  const bool has_images = !job.images.empty() || (stored_user && !stored_user->attachments.empty());
  const bool has_documents =
      !job.documents.empty() || (stored_user && !stored_user->documents.empty());
  if (!has_images && !has_documents && helpers::trim_white_space(job.text).empty()) {
    return std::unexpected(chat_failure("INVALID_INPUT"));
  }

  auto chosen = load_turn_provider(vault);
  if (!chosen) return std::unexpected(chosen.error());
  find_catalog_entry(services, *chosen);
  const providers::StoredProvider& provider = chosen->provider;
  const bool local = chosen->local;
  const bool vision =
      !local && (provider.provider_type == providers::kProviderPlatform
                     ? chosen->catalog_entry && chosen->catalog_entry->capabilities.vision
                     : provider.supports_vision);
  // Images for a model without vision are read into text by a tool through a vision-capable
  // provider (the image reading route); the chat model is not sent them.
  std::optional<providers::ProviderRecord> image_reader;
  if (has_images && !vision) {
    if (local || tool_switched_off(settings, "ocr_recognize")) {
      return std::unexpected(chat_failure("CHAT_VISION_UNSUPPORTED"));
    }
    auto reader = vision_reader(vault, services, *chosen);
    if (!reader) return std::unexpected(reader.error());
    if (!*reader) return std::unexpected(chat_failure("CHAT_VISION_UNSUPPORTED"));
    image_reader = std::move(*reader);
  }
  auto limits = turn_model_limits(context, *chosen);
  if (!limits) return std::unexpected(limits.error());
  const std::uint64_t window = limits->window;
  const std::uint64_t max_output = limits->max_output;
  const bool tools_usable = limits->tools_usable;

  // History window: the complete messages after the stored summary, without this turn's message.
  const std::uint64_t window_messages = 2 * settings.history_turns;
  auto summary = chat_store::load_session_summary(vault, job.session_id);
  if (!summary) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
  std::vector<ChatMessageRecord> history_read;
  if (window_messages != 0) {
    auto read = chat_store::list_messages_after_ordinal(
        vault, job.session_id, job.user_message_id, *summary ? (*summary)->covered_ordinal : -1);
    if (!read) return std::unexpected(turn_storage_error(read.error()));
    history_read = std::move(*read);
  }
  auto [older_records, kept_records] =
      take_last_messages(std::move(history_read), static_cast<std::size_t>(window_messages));
  std::optional<std::string> previous_question;
  std::optional<std::string> earlier_images;
  for (auto it = kept_records.rbegin(); it != kept_records.rend(); ++it) {
    if (it->role != chat::ChatRole::user) continue;
    if (!previous_question) previous_question = it->content;
    if (vision && !has_images && !earlier_images && !it->attachments.empty()) {
      earlier_images = it->id;
    }
  }
  const TurnImageLoader loader = [&vault](std::string_view id) {
    return load_turn_images(vault, id);
  };
  auto older = build_history_messages(older_records, std::nullopt, loader);
  if (!older) return std::unexpected(older.error());
  auto kept = build_history_messages(kept_records, earlier_images, loader);
  if (!kept) return std::unexpected(kept.error());

  std::string user_message_id;
  if (job.user_message_id) {
    user_message_id = *job.user_message_id;
  } else {
    auto id = chat_store::append_chat_message(vault, job.session_id, chat::ChatRole::user,
                                              ChatMessageStatus::complete, job.text, {}, job.images,
                                              job.documents, {}, std::nullopt);
    if (!id) return std::unexpected(turn_storage_error(id.error()));
    user_message_id = std::move(*id);
  }
  sink.report_user_message(user_message_id);

  // PDF pages of the message are read by a tool through a vision-capable provider.
  std::optional<providers::ProviderRecord> pdf_reader;
  auto pdf_count = chat_store::count_message_pdfs(vault, user_message_id);
  if (!pdf_count) return std::unexpected(turn_storage_error(pdf_count.error()));
  if (*pdf_count > 0 && !local && !tool_switched_off(settings, "pdf_read")) {
    auto reader = vision_reader(vault, services, *chosen);
    if (!reader) return std::unexpected(reader.error());
    pdf_reader = std::move(*reader);
  }
  const std::uint64_t image_count =
      !job.images.empty() ? job.images.size() : (stored_user ? stored_user->attachments.size() : 0);

  const bool tool_only = tools_usable && !has_images && chat::try_tool_only_answer(job.text);
  const bool knowledge_wanted =
      !tool_only && scope.grounded_only && !(!has_images && chat::is_small_talk(job.text));

  // ---- routing ----
  // Generation tools need a remote provider with tools and a configured generation provider.
  bool image_generation = false;
  bool video_generation = false;
  if (!local && tools_usable) {
    const chat::SessionPlatformMediaCatalog session_catalog;
    const media::PlatformMediaCatalog* media_catalog =
        platform_client::current_platform_session() ? &session_catalog : nullptr;
    auto image = media::resolve_image_provider(vault, media_catalog);
    if (!image) return std::unexpected(turn_storage_error(image.error()));
    auto video = media::resolve_video_provider(vault, media_catalog);
    if (!video) return std::unexpected(turn_storage_error(video.error()));
    image_generation = image->has_value();
    video_generation = video->has_value();
  }
  // A request for a new slide deck becomes an agent task, once per user message.
  const bool delivery = job.delivery_item_id.has_value() && job.delivery_message_id.has_value();
  const bool pending_drafts = has_pending_drafts(vault, job.session_id);
  bool handoff_allowed = false;
  if (context.handoff && !job.no_handoff && !delivery && !local && tools_usable &&
      !pending_drafts) {
    auto task = agent_task_of_message(vault, user_message_id);
    if (!task) return std::unexpected(task.error());
    handoff_allowed = !task->has_value();
    if (handoff_allowed && image_generation && chat::detect_deck_intent(job.text)) {
      auto handed = context.handoff(job.session_id, user_message_id);
      if (handed) {
        trace_turn_line(trace_id, "deck_route=handoff");
        sink.emit_chat_routed(*handed);
        return {};
      }
      trace_turn_line(trace_id, "deck_route=skip handoff_failed=" + handed.error().code);
    }
  }

  chat_routing::TurnRouting routing = chat_routing::new_turn_routing();
  routing.turn_id = trace_id;
  if (tool_only) {
    routing.intent = chat::ToolIntent::compute;
  } else {
    chat_routing::RouteRequest route;
    route.text = job.text;
    route.previous_question = previous_question;
    route.ask_web = scope.web_search_mode == config::WebSearchMode::Auto;
    route.followup_allowed = true;
    route.tools_usable = tools_usable;
    route.local_engine = local;
    route.has_images = has_images;
    route.question_text = job.text;
    route.ask_agent = static_cast<bool>(context.handoff) && !delivery;
    if (context.decision || !context.decision_services) {
      chat_routing::decide_turn_route_with(context.decision, route, routing);
    } else {
      chat_routing::decide_turn_route(*context.decision_services, chosen->record, route, routing);
    }
  }
  // The decision found that the request needs an agent task.
  if (context.handoff && routing.agent_verdict && routing.agent_verdict->verdict) {
    if (auto handed = context.handoff(job.session_id, user_message_id)) {
      sink.emit_chat_routed(*handed);
      return {};
    }
  }
  chat::ToolIntent intent = routing.intent;

  // Drafts, the edit focus and a requested knowledge-base change steer the edit route; a request
  // to change the knowledge base that attaches documents edits them.
  std::optional<chat_store::EditFocus> edit_focus;
  if (auto focus = chat_store::load_edit_focus(vault, job.session_id)) edit_focus = *focus;
  const bool knowledge_change = chat::detect_kb_change_intent(job.text);
  bool attached_edit = false;
  if (knowledge_change && !job.documents.empty() && !delivery &&
      intent != chat::ToolIntent::image && intent != chat::ToolIntent::document) {
    intent = chat::ToolIntent::edit;
    attached_edit = true;
  }
  progress.intent = intent;
  trace_turn_line(trace_id, "final_intent=" + std::string(chat::tool_intent_name(intent)) +
                                " attached_edit=" + (attached_edit ? "true" : "false"));

  // A picture or video to make needs no knowledge and no web search; an agent delivery no
  // knowledge.
  const bool generate_route =
      intent == chat::ToolIntent::image && (image_generation || video_generation);

  // ---- web pre-search ----
  // With web search switched on for the session, the web is searched while the knowledge is
  // retrieved; the web search tool is not offered then.
  std::optional<chat_routing::PreSearch> pre_search;
  if (scope.web_search_mode == config::WebSearchMode::On && !generate_route &&
      intent != chat::ToolIntent::solve && !tool_only && !delivery && context.web_search) {
    pre_search = chat_routing::start_pre_search(context.web_search, job.text,
                                                std::string(chat_routing::kPreSearchCallId), sink);
  }

  // ---- knowledge ----
  const bool retrieval_wanted = knowledge_wanted && !generate_route && !delivery;
  std::vector<rag::ContextPassage> hits;
  if (retrieval_wanted && !scope.remote_kb) {
    rag::RetrievalRequest request;
    request.query = job.text;
    request.categories = scope.category_ids;
    request.context = chat::followup_context(job.text, previous_question, routing.followup_verdict,
                                             routing.engine_authoritative);
    auto state = context.retrieval ? context.retrieval : rag::retrieval_state_for(context.vault);
    auto found = chat_routing::search_turn_knowledge(vault, context.embedder, context.reranker,
                                                     *state, request, sink);
    if (!found) return std::unexpected(chat_failure(found.error()));
    hits = std::move(found->hits);
  }
  std::vector<chat::WebSnippet> web_results;
  std::optional<chat_store::ChatToolStep> pre_search_step;
  if (auto searched = chat_routing::finish_pre_search(std::move(pre_search), sink)) {
    web_results = std::move(searched->results);
    chat_store::ChatToolStep step;
    step.tool = searched->tool;
    step.status =
        searched->failed ? chat_store::ToolStepStatus::failed : chat_store::ToolStepStatus::ok;
    step.reason = searched->error_code;
    step.label = searched->argument_preview;
    step.item_count = searched->result_count;
    step.web_items = std::move(searched->web_items);
    pre_search_step = std::move(step);
  }
  const std::string recall = !retrieval_wanted ? "none"
                             : hits.empty()    ? "miss"
                                               : "hit:" + std::to_string(hits.size());
  if (!hits.empty() && intent == chat::ToolIntent::direct) intent = chat::ToolIntent::knowledge;

  RunningTurn running(context.running_turns);

  const bool remote_tools = !local && tools_usable;
  const bool document_route = remote_tools && intent == chat::ToolIntent::document;
  const bool edit_wanted =
      remote_tools && (intent == chat::ToolIntent::edit || (retrieval_wanted && knowledge_change));
  if (retrieval_wanted && hits.empty() && !has_documents && !has_images &&
      intent != chat::ToolIntent::solve && !edit_wanted && !document_route && web_results.empty()) {
    auto id = chat_store::append_chat_message(vault, job.session_id, chat::ChatRole::assistant,
                                              ChatMessageStatus::no_hit, chat_store::kNoHitAnswer,
                                              {}, {}, {}, {}, std::nullopt);
    if (!id) return std::unexpected(turn_storage_error(id.error()));
    sink.emit_chat_done({*id,
                         std::string(chat_store::kNoHitAnswer),
                         {},
                         progress.usage,
                         false,
                         chat_store::ChatMessageStatus::no_hit,
                         false,
                         done_decision_of(routing)});
    return {};
  }

  const rag::ModelCall summarise =
      silent_model_round(context, cancel, job.session_id, provider, window, max_output);
  std::vector<rag::TableResult> table_results;
  if (!hits.empty() && table::is_statistics_question(job.text, previous_question)) {
    const std::vector<std::string> categories =
        scope.grounded_only ? scope.category_ids : std::vector<std::string>{};
    auto candidates = rag::select_table_candidates(vault, hits, categories, job.text);
    if (!candidates) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
    if (!candidates->empty()) {
      std::uint64_t plan_tokens = 0;
      auto plan = rag::plan_table_queries(summarise, plan_tokens, job.text, *candidates);
      if (!plan) {
        if (const auto* model = std::get_if<rag::ModelCallError>(&plan.error())) {
          return std::unexpected(chat_failure(model->code));
        }
        return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
      }
      if (plan->kind != rag::TablePlan::Kind::none) {
        auto results = rag::run_table_queries(vault, *plan, *candidates);
        if (!results) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
        table_results = std::move(*results);
      }
      trace_turn_line(trace_id, "table_results=" + std::to_string(table_results.size()));
    }
  }

  // ---- tools ----
  tools::CatalogueParts parts;
  parts.built_tools = context.built_tools;
  auto catalogue =
      std::make_shared<const tools::ToolCatalogue>(tools::build_tool_catalogue(std::move(parts)));
  const tools::ToolCaps caps =
      tools::chat_turn_tool_caps(local, tools_intent_of(intent), pending_drafts);
  tools::ToolSettings tool_settings;
  // The table tools compute on the tables of the knowledge scope (the session's categories when
  // it is grounded, else the whole base); a remote knowledge base has none here.
  if ((attached_edit || retrieval_wanted) && tools_usable && !scope.remote_kb) {
    const std::vector<std::string> all_categories;
    auto loaded =
        rag::load_scope_tables(vault, scope.grounded_only ? scope.category_ids : all_categories);
    if (!loaded) return std::unexpected(turn_storage_error(loaded.error()));
    if (!loaded->empty()) {
      tool_settings.tables =
          std::make_shared<const tools::ScopeTables>(tools::ScopeTables{std::move(*loaded)});
    }
  }
  if (image_reader) {
    tool_settings.ocr_images = std::make_shared<const tools::MessageImages>(
        tools::MessageImages{user_message_id, image_count, image_reader});
  }
  if (pdf_reader) {
    tool_settings.pdf_pages = std::make_shared<const tools::MessagePdfPages>(
        tools::MessagePdfPages{user_message_id, *pdf_count, *pdf_reader});
  }
  // The deck generated earlier in the session; one that cannot be read counts as none.
  if (auto outline = chat_store::latest_deck_outline(vault, job.session_id); outline && *outline) {
    tool_settings.deck = std::make_shared<const tools::ConversationDeck>(
        tools::ConversationDeck{std::move(**outline)});
  }
  tool_settings.denied_tools = settings.disabled_tools;
  tool_settings.user_message = job.text;
  tool_settings.vault = context.vault;
  tool_settings.max_rounds = caps.max_rounds;
  tool_settings.per_round_cap = caps.per_round_cap;
  tool_settings.per_turn_cap = caps.per_turn_cap;
  tool_settings.tool_intent = tools_intent_of(intent);
  tool_settings.image_generation_enabled = image_generation;
  tool_settings.video_generation_enabled = video_generation;
  tool_settings.tools_enabled = tools_usable;
  tools::ToolRunContext run(tools::new_tool_state({}), catalogue, tool_settings, *job.cancel_flag,
                            context.locale, {0, 0, 0});
  // The pre-search is the turn's first step.
  if (pre_search_step) run.steps.push_back(std::move(*pre_search_step));
  OfferedTools offer;
  if (tools_usable) offer = offered_tools(*catalogue, tool_settings, run, local, trace_id);
  const std::vector<const tools::ToolSpec*>& specs = offer.specs;
  const nlohmann::json& definitions = offer.definitions;
  std::string offered;
  for (const auto* s : specs) offered += (offered.empty() ? "" : ",") + s->name;
  trace_turn_line(trace_id, "tools intent=" + std::string(chat::tool_intent_name(intent)) +
                                " overruled=" + (intent != routing.intent ? "true" : "false") +
                                " recall=" + recall + " offered=" + offered);
  const std::uint64_t tool_cost = offer.cost;

  // ---- prompt and budget ----
  std::shared_ptr<const prompts::AppPrompts> prompt_set = context.prompts;
  if (!prompt_set) {
    auto loaded = prompts::prompts_for_ui_language();
    if (!loaded) return std::unexpected(chat_failure("PROMPT_CONFIG_ERROR"));
    prompt_set = *loaded;
  }
  // The session's skill (unless switched off) heads the system prompt with its instruction.
  const std::optional<std::string> skill_head = session_skill_head(context, scope.skill_id);
  const std::string system_prompt =
      rag::build_system_prompt(prompt_set->chat, prompt_set->knowledge, skill_head,
                               retrieval_wanted, !web_results.empty(), !specs.empty());
  std::vector<rag::AttachedDocument> attached;
  for (const auto& d : job.documents) attached.push_back({d.title, d.context, d.truncated});
  const std::string question = helpers::trim_white_space(job.text).empty()
                                   ? std::string(default_attachment_prompt(
                                         context.locale, intent == chat::ToolIntent::solve))
                                   : job.text;
  std::string user_part =
      prompts::append_attached_documents(question, rag::render_attached_documents(attached));
  // The knowledge-base edit route tells the model how its edit tools work.
  bool edit_instructions = false;
  if (intent == chat::ToolIntent::edit) {
    const auto offered_tool = [&specs](std::string_view name) {
      return std::any_of(specs.begin(), specs.end(),
                         [name](const tools::ToolSpec* s) { return s->name == name; });
    };
    const bool fill_offered = offered_tool("fill_apply") || offered_tool("template_apply");
    if (fill_offered || offered_tool("kb_edit") || offered_tool("kb_create") ||
        offered_tool("kb_delete")) {
      user_part += "\n\n";
      user_part += fill_offered && chat::is_fill_request(job.text)
                       ? kFillInstructions
                       : choose_kb_instruction(job.text, !job.documents.empty() || pending_drafts ||
                                                             edit_focus.has_value());
      edit_instructions = true;
    }
  }
  auto notes = chat_store::build_attachment_notes(
      vault, user_message_id, static_cast<std::uint32_t>(image_count), image_reader.has_value(),
      pdf_reader.has_value(), static_cast<std::uint32_t>(settings.max_attachment_images));
  if (!notes) {
    ChatError error = chat_failure(notes.error().code);
    error.detail = notes.error().detail;
    return std::unexpected(std::move(error));
  }
  for (const std::string& note : *notes) user_part += "\n\n" + note;
  const std::uint64_t web_tokens = rag::estimate_tokens(rag::web_results_block(web_results));
  const std::uint64_t fixed_cost = rag::estimate_tokens(user_part) + web_tokens + tool_cost +
                                   max_output + rag::estimate_tokens(system_prompt);
  const rag::HistoryBudgets budgets = rag::history_budgets(window, fixed_cost);
  std::optional<std::string> stored_summary;
  if (*summary) stored_summary = (*summary)->summary;
  const std::vector<chat::ChatMessage> history =
      compact_history(vault, summarise, prompt_set->chat,
                      {job.session_id, stored_summary, history_entries(std::move(*older)),
                       history_entries(std::move(*kept)), budgets.history});
  const std::uint64_t history_tokens = sum_message_tokens(history);
  std::uint64_t knowledge_budget = 0;
  if (retrieval_wanted) {
    const std::uint64_t reserved = std::min(budgets.history, history_tokens);
    if (window < fixed_cost || budgets.remaining - reserved < kMinKnowledgeTokens) {
      return std::unexpected(chat_failure("CHAT_CONTEXT_TOO_SMALL"));
    }
    knowledge_budget = budgets.remaining - reserved;
  }
  KnowledgeItems knowledge =
      fit_knowledge_context(vault, std::move(hits), std::move(table_results), knowledge_budget);
  {
    tools::ToolStateSeed seed;
    for (const auto& c : knowledge.citations) {
      const bool table_item = c.ref <= knowledge.table_results;
      seed.citations.push_back(
          {c, table_item ? tools::CitationKind::table_result : tools::CitationKind::passage});
    }
    run.state = tools::new_tool_state(std::move(seed));
  }
  progress.citations = knowledge.citations;
  if (edit_instructions) {
    // The documents the edit tools may take by handle: the attachments, the edit focus, and
    // the cited documents the message names.
    std::vector<rag::DocumentReference> references;
    for (const auto& d : job.documents) references.push_back({d.document_id, d.title});
    std::optional<rag::DocumentReference> focus;
    if (edit_focus) focus = rag::DocumentReference{edit_focus->document_id, edit_focus->title};
    std::vector<rag::MentionCandidate> mentioned;
    for (const auto& c : knowledge.citations)
      mentioned.push_back({c.document_id, c.version_id, c.title});
    std::vector<EditableDocument> editable;
    for (auto& h : rag::resolve_knowledge_scope(vault, references, focus, mentioned, job.text))
      editable.push_back({std::move(h.handle), std::move(h.title)});
    if (const std::string note = format_editable_documents_note(editable); !note.empty()) {
      user_part += "\n\n" + note;
    }
  }

  // On the image reading route the reading tool reads the images; the chat model never gets them.
  std::vector<chat::ChatImage> images;
  if (!image_reader && stored_user && !stored_user->attachments.empty()) {
    auto loaded = load_turn_images(vault, user_message_id);
    if (!loaded) return std::unexpected(loaded.error());
    images = std::move(*loaded);
  } else if (!image_reader && !stored_user) {
    images = job_images(job);
  }

  // Tool result room: what the window leaves after everything the first request carries.
  std::uint64_t knowledge_tokens = 0;
  for (const auto& r : knowledge.references) knowledge_tokens += rag::estimate_tokens(r.content);
  const std::uint64_t used = history_tokens + rag::estimate_tokens(user_part) + web_tokens +
                             tool_cost + rag::estimate_tokens(system_prompt) + knowledge_tokens +
                             512;
  const std::uint64_t room = window > max_output + used ? window - max_output - used : 0;
  run.class_budgets = tools::chat_turn_class_budgets(room);

  // The session's effort, else (remote) the provider record's, else the application's.
  std::optional<config::ThinkingEffort> chosen_effort = scope.thinking_effort;
  if (!chosen_effort && chosen->record) chosen_effort = chosen->record->thinking_effort;
  const config::ThinkingEffort effort = chosen_effort.value_or(context.default_thinking_effort);
  auto request_messages =
      [&](bool with_tools) -> std::expected<std::vector<chat::ChatMessage>, ChatError> {
    auto messages =
        rag::build_prompt_messages(prompt_set->chat, prompt_set->knowledge, skill_head, history,
                                   user_part, images, knowledge.references, web_results,
                                   prompt_tool_results(run.state), with_tools, retrieval_wanted);
    auto guarded = guard_request_size(messages);
    if (!guarded) return std::unexpected(guarded.error());
    return messages;
  };

  // The knowledge part of the usage, measured on the first request.
  std::optional<KnowledgeUsage> usage_base;
  if (retrieval_wanted) {
    auto first = request_messages(!specs.empty());
    if (!first) return std::unexpected(first.error());
    const std::uint64_t request_tokens =
        first->empty() ? 0 : rag::estimate_tokens(first->back().content);
    auto base = knowledge_usage_stats(vault, job.session_id, user_message_id, knowledge.citations,
                                      request_tokens, 0);
    if (!base) return std::unexpected(base.error());
    usage_base = std::move(*base);
  }

  // ---- model rounds ----
  chat::ChatStreamRecord record;
  chat::RoundOutcome::Kind outcome = chat::RoundOutcome::Kind::Finished;
  bool calls_left = false;
  auto fail_with_answer = [&](ChatError error) -> std::expected<void, ChatError> {
    progress.answer = record.answer;
    progress.usage = record.usage;
    return std::unexpected(std::move(error));
  };
  for (std::uint64_t round = 0;; ++round) {
    const bool offer = !specs.empty() && round < caps.max_rounds;
    auto messages = request_messages(offer);
    if (!messages) return fail_with_answer(messages.error());
    trace_turn_line(trace_id, "round=" + std::to_string(round) +
                                  " generate tools_offered=" + (offer ? "true" : "false"));
    const std::string attempt = job.request_id + ":" + std::to_string(round);
    auto out = chat::run_model_round(services,
                                     {.messages = *messages,
                                      .tools = offer ? &definitions : nullptr,
                                      .provider = provider,
                                      .thinking = effort,
                                      .context_tokens = window,
                                      .max_output_tokens = max_output,
                                      .temperature = settings.temperature,
                                      .attempt_key = attempt,
                                      .session_key = job.session_id,
                                      .cancel = cancel},
                                     record, sink);
    if (!out) return fail_with_answer(out.error());
    if (out->kind != chat::RoundOutcome::Kind::ToolCalls) {
      outcome = out->kind;
      break;
    }
    record.answer.clear();
    if (!offer) {
      // Calls asked for without tools on offer: one last round, still without tools.
      auto last_messages = request_messages(false);
      if (!last_messages) return fail_with_answer(last_messages.error());
      auto last = chat::run_model_round(services,
                                        {.messages = *last_messages,
                                         .provider = provider,
                                         .thinking = effort,
                                         .context_tokens = window,
                                         .max_output_tokens = max_output,
                                         .temperature = settings.temperature,
                                         .attempt_key = attempt + ":final",
                                         .session_key = job.session_id,
                                         .cancel = cancel},
                                        record, sink);
      if (!last) return fail_with_answer(last.error());
      outcome = last->kind;
      calls_left = last->kind == chat::RoundOutcome::Kind::ToolCalls;
      break;
    }
    std::vector<tools::ModelToolCall> calls;
    std::string names;
    for (const auto& c : out->tool_calls) {
      calls.push_back({c.id, c.name, c.arguments});
      names += (names.empty() ? "" : ",") + c.name;
    }
    trace_turn_line(trace_id, "round=" + std::to_string(round) + " model_calls=" +
                                  std::to_string(calls.size()) + " names=" + names);
    const bool stopped = tools::run_tool_calls(
        run, std::move(calls), round,
        [&sink](const tools::ToolCallEvent& e) { sink.emit_chat_tool(tool_step_event(e)); });
    if (stopped) {
      outcome = chat::RoundOutcome::Kind::Cancelled;
      break;
    }
  }
  progress.answer = record.answer;
  progress.usage = record.usage;
  progress.finish_truncated = record.output_truncated;
  if (calls_left) return std::unexpected(chat_failure("CHAT_STREAM_FAILED", true));

  // ---- answer and storage ----
  const std::vector<Citation> sources = turn_citations(run.state);
  const std::uint64_t limit = highest_reference(sources);
  const bool generated = !run.state.images.empty() || !run.state.files.empty();
  const std::optional<std::string> skill = scope.skill_id;

  if (outcome == chat::RoundOutcome::Kind::Cancelled) {
    std::optional<std::string> message_id;
    std::vector<Citation> citations = cited_sources(sources, progress.answer, limit);
    if (!progress.answer.empty() || generated) {
      auto id = chat_store::append_chat_message(
          vault, job.session_id, chat::ChatRole::assistant, ChatMessageStatus::cancelled,
          progress.answer, citations, generated_image_records(run.state.images, trace_id), {},
          run.state.files, skill);
      if (!id) return std::unexpected(turn_storage_error(id.error()));
      message_id = *id;
      (void)chat_store::insert_chat_tool_steps(vault, *id, run.steps);
      store_turn_solutions(vault, job.session_id, *id, run.state, trace_id);
      if (progress.usage) (void)chat_store::update_message_usage(vault, *id, *progress.usage, {});
    }
    if (message_id) collect_result_items(vault, *message_id, progress);
    ChatDoneRecord done{message_id, progress.answer, std::move(citations), progress.usage, true};
    done.items = std::exchange(progress.pending_items, {});
    done.status = chat_store::ChatMessageStatus::cancelled;
    done.truncated = progress.finish_truncated;
    done.decision = done_decision_of(routing);
    sink.emit_chat_done(done);
    return {};
  }

  if (progress.answer.empty() && !generated) {
    return std::unexpected(progress.finish_truncated ? chat_failure("CHAT_OUTPUT_TRUNCATED")
                                                     : chat_failure("CHAT_STREAM_FAILED", true));
  }
  std::string answer = final_answer_text(progress.answer);
  if (answer.empty()) {
    if (!run.state.images.empty()) {
      answer = i18n::text("backend.chat.image_turn_caption");
    } else if (!run.state.files.empty()) {
      answer = i18n::text("backend.chat.file_turn_caption");
    }
  }
  if (edit_instructions && !edit_was_applied(run.steps)) {
    answer += "\n\n" + i18n::text("backend.chat.edit_not_applied");
  }
  std::vector<Citation> citations = cited_sources(sources, answer, limit);
  std::expected<std::string, ChatError> id;
  if (job.delivery_item_id && job.delivery_message_id) {
    id = store_delivery_answer(vault, job, run.state, answer, citations, trace_id);
  } else {
    auto appended = chat_store::append_chat_message(
        vault, job.session_id, chat::ChatRole::assistant, ChatMessageStatus::complete, answer,
        citations, generated_image_records(run.state.images, trace_id), {}, run.state.files, skill);
    if (!appended) return std::unexpected(turn_storage_error(appended.error()));
    id = std::move(*appended);
  }
  if (!id) return std::unexpected(id.error());
  (void)chat_store::insert_chat_tool_steps(vault, *id, run.steps);
  store_turn_solutions(vault, job.session_id, *id, run.state, trace_id);

  if (progress.usage) {
    const UsageStats usage =
        usage_base ? complete_turn_usage(*progress.usage, *usage_base) : *progress.usage;
    progress.usage = usage;
    const std::vector<std::string> no_chunks;
    (void)chat_store::update_message_usage(vault, *id, usage,
                                           usage_base ? usage_base->chunk_ids : no_chunks);
  }
  progress.answer = answer;
  progress.citations = citations;
  collect_result_items(vault, *id, progress);
  ChatDoneRecord done{*id, answer, std::move(citations), progress.usage, false};
  done.items = std::exchange(progress.pending_items, {});
  done.status = chat_store::ChatMessageStatus::complete;
  done.truncated = progress.finish_truncated;
  done.decision = done_decision_of(routing);
  sink.emit_chat_done(done);
  return {};
}

namespace {

// The turn budget with what forced compaction needs besides the figures.
struct PreparedBudget {
  ChatTurnBudget budget;
  TurnProvider chosen;
  bool local_model_ready = true;
};

std::expected<PreparedBudget, ChatError> prepare_chat_turn_budget(ChatServiceContext& context,
                                                                  std::string_view session_id,
                                                                  bool require_local_model) {
  vault::Vault& vault = *context.vault;
  const config::ChatConfig& settings = context.services->chat;
  auto session = chat_store::load_chat_session(vault, session_id);
  if (!session) return std::unexpected(turn_storage_error(session.error()));
  auto chosen = load_turn_provider(vault);
  if (!chosen) return std::unexpected(chosen.error());
  find_catalog_entry(*context.services, *chosen);
  PreparedBudget out;
  auto limits = turn_model_limits(context, *chosen);
  if (!limits) {
    // Without a ready local model the figures are still those of the local window on the CPU,
    // without tools, for a caller that only wants to show them.
    if (require_local_model || !chosen->local ||
        limits.error().code != "CHAT_LOCAL_MODEL_NOT_READY") {
      return std::unexpected(limits.error());
    }
    const auto w = chat::local_turn_window(settings.context_tokens, settings.max_output_tokens,
                                           chat::kLocalCpuWindowCap);
    limits = TurnLimits{w.context_window, w.answer_reserve, false};
    out.local_model_ready = false;
  }
  std::shared_ptr<const prompts::AppPrompts> prompt_set = context.prompts;
  if (!prompt_set) {
    auto loaded = prompts::prompts_for_ui_language();
    if (!loaded) return std::unexpected(chat_failure("PROMPT_CONFIG_ERROR"));
    prompt_set = *loaded;
  }
  const std::string trace_id = common::new_uuid_v4().substr(0, 8);
  std::uint64_t tool_cost = 0;
  if (limits->tools_usable) {
    tools::CatalogueParts parts;
    parts.built_tools = context.built_tools;
    auto catalogue =
        std::make_shared<const tools::ToolCatalogue>(tools::build_tool_catalogue(std::move(parts)));
    tools::ToolSettings tool_settings;
    tool_settings.denied_tools = settings.disabled_tools;
    tool_settings.vault = context.vault;
    const std::atomic<bool> never{false};
    tools::ToolRunContext run(tools::new_tool_state({}), catalogue, tool_settings, never,
                              context.locale, {0, 0, 0});
    tool_cost = offered_tools(*catalogue, tool_settings, run, chosen->local, trace_id).cost;
  }
  const std::string system_prompt =
      rag::build_system_prompt(prompt_set->chat, prompt_set->knowledge, std::nullopt,
                               session->scope.grounded_only, false, tool_cost > 0);
  out.budget.context_window = limits->window;
  out.budget.reserved_output_tokens = limits->max_output;
  out.budget.history_limit = settings.history_turns;
  out.budget.system_prompt_tokens = rag::estimate_tokens(system_prompt);
  out.budget.tool_definition_tokens = tool_cost;
  out.budget.prompts = std::move(prompt_set);
  out.chosen = std::move(*chosen);
  return out;
}

}  // namespace

std::expected<ChatTurnBudget, ChatError> chat_turn_budget(ChatServiceContext& context,
                                                          std::string_view session_id,
                                                          bool require_local_model) {
  auto prepared = prepare_chat_turn_budget(context, session_id, require_local_model);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->budget);
}

std::expected<std::optional<std::int64_t>, ChatError> force_compact_session(
    ChatServiceContext& context, std::string_view session_id, const std::atomic<bool>* cancel) {
  vault::Vault& vault = *context.vault;
  auto prepared = prepare_chat_turn_budget(context, session_id, true);
  if (!prepared) return std::unexpected(prepared.error());
  const ChatTurnBudget& turn_budget = prepared->budget;
  const std::shared_ptr<const prompts::AppPrompts>& prompt_set = turn_budget.prompts;
  if (turn_budget.history_limit == 0) return std::optional<std::int64_t>();

  auto summary = chat_store::load_session_summary(vault, session_id);
  if (!summary) return std::unexpected(turn_storage_error(summary.error()));
  auto read = chat_store::list_messages_after_ordinal(vault, session_id, std::nullopt,
                                                      *summary ? (*summary)->covered_ordinal : -1);
  if (!read) return std::unexpected(turn_storage_error(read.error()));
  const TurnImageLoader no_images = [](std::string_view) {
    return std::expected<std::vector<chat::ChatImage>, ChatError>(std::vector<chat::ChatImage>{});
  };
  auto built = build_history_messages(*read, std::nullopt, no_images);
  if (!built) return std::unexpected(built.error());
  const std::vector<rag::HistoryEntry> entries = history_entries(std::move(*built));
  std::size_t last_user = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].message.role == chat::ChatRole::user) {
      last_user = i;
      break;
    }
  }
  if (last_user == entries.size() || last_user == 0) return std::optional<std::int64_t>();

  const rag::HistoryBudgets budgets =
      rag::history_budgets(turn_budget.context_window, turn_budget.system_prompt_tokens +
                                                           turn_budget.reserved_output_tokens +
                                                           turn_budget.tool_definition_tokens);
  const rag::ModelCall round =
      silent_model_round(context, cancel, std::string(session_id), prepared->chosen.provider,
                         turn_budget.context_window, turn_budget.reserved_output_tokens);
  std::optional<std::string> previous;
  if (*summary) previous = (*summary)->summary;
  auto folded = summarize_history_in_batches(round, session_id, prompt_set->chat, previous, entries,
                                             last_user, budgets.batch, budgets.history);
  if (!folded) return std::unexpected(chat_failure("CHAT_COMPACTION_FAILED", true));

  auto now = chat_store::load_session_summary(vault, session_id);
  if (!now) return std::unexpected(turn_storage_error(now.error()));
  const bool unchanged =
      now->has_value() == summary->has_value() &&
      (!now->has_value() || ((*now)->summary == (*summary)->summary &&
                             (*now)->covered_ordinal == (*summary)->covered_ordinal));
  if (!unchanged) return std::unexpected(chat_failure("CHAT_COMPACTION_FAILED"));
  auto saved =
      chat_store::save_session_summary(vault, session_id, folded->summary, folded->covered_ordinal);
  if (!saved) return std::unexpected(turn_storage_error(saved.error()));
  trace::append_decision_trace("history_compaction forced covered=" +
                               std::to_string(folded->covered_ordinal));
  return std::optional<std::int64_t>(folded->covered_ordinal);
}

}  // namespace lorvex::chat_turn
