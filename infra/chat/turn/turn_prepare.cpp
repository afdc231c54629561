// The prepare phase of a turn; see turn_phases.h. The session (row, summary, messages) comes in
// loaded once; this phase adds the chat provider (read once), the vision-capable reader (resolved
// at most once, for both the image and the PDF routes), the limits and the tool catalogue, builds
// the history window from the loaded messages and stores the user message. Nothing but the user
// message is written.
#include "core/chat/intent_detectors.h"
#include "core/chat/tool_only_question.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/turn/turn_ids.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/chat/turn/turn_reading_tools.h"
#include "infra/providers/vision_provider.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;
using chat_store::ChatMessageRecord;

bool tool_switched_off(const config::ChatConfig& settings, std::string_view name) {
  return std::find(settings.disabled_tools.begin(), settings.disabled_tools.end(), name) !=
         settings.disabled_tools.end();
}

// A vision-capable chat provider other than a model without vision (the current one first); none
// when there is none. Asked by the image and the PDF routes; found once.
class VisionReader {
 public:
  VisionReader(vault::Vault& vault, const chat::ModelCallServices& services)
      : vault_(vault), services_(services) {}

  std::expected<std::optional<providers::ProviderRecord>, ChatError> get(
      const TurnProvider& chosen) {
    if (!services_.secrets) return std::optional<providers::ProviderRecord>();
    if (!found_) {
      auto found = providers::resolve_chat_provider(vault_, *services_.secrets, chosen.record);
      if (!found) return std::unexpected(turn_storage_error(found.error()));
      found_ = std::move(*found);
    }
    return *found_;
  }

 private:
  vault::Vault& vault_;
  const chat::ModelCallServices& services_;
  std::optional<std::optional<providers::ProviderRecord>> found_;
};

// The stored user message the job names, from the loaded session; a message of another session
// counts as none. A message the session does not hold is read on its own, for its error.
std::expected<std::optional<ChatMessageRecord>, ChatError> stored_user_message(
    vault::Vault& vault, const ChatTurnJob& job, const LoadedSession& loaded) {
  if (!job.user_message_id) return std::optional<ChatMessageRecord>();
  for (const ChatMessageRecord& m : loaded.messages) {
    if (m.id == *job.user_message_id) return std::optional<ChatMessageRecord>(m);
  }
  auto m = chat_store::load_chat_message(vault, *job.user_message_id);
  if (!m) return std::unexpected(turn_storage_error(m.error()));
  if (m->session_id != job.session_id) return std::optional<ChatMessageRecord>();
  return std::optional<ChatMessageRecord>(std::move(*m));
}

// The attachment limits, the stored message, and a question that is not blank.
std::expected<void, ChatError> check_turn_input(vault::Vault& vault,
                                                const config::ChatConfig& settings,
                                                const LoadedSession& loaded,
                                                TurnSnapshot& snapshot) {
  const ChatTurnJob& job = snapshot.job;
  if (job.images.size() > settings.max_attachment_images) {
    return std::unexpected(chat_failure("CHAT_IMAGE_LIMIT"));
  }
  std::uint64_t image_bytes = 0;
  for (const auto& i : job.images)
    image_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(i.size, 0));
  if (image_bytes > kMaxAttachmentBytes) {
    return std::unexpected(chat_failure("CHAT_ATTACHMENT_BUDGET"));
  }
  auto stored = stored_user_message(vault, job, loaded);
  if (!stored) return std::unexpected(stored.error());
  snapshot.stored_user = std::move(*stored);
  const auto& stored_user = snapshot.stored_user;
  snapshot.has_images = !job.images.empty() || (stored_user && !stored_user->attachments.empty());
  snapshot.has_documents =
      !job.documents.empty() || (stored_user && !stored_user->documents.empty());
  if (!snapshot.has_images && !snapshot.has_documents &&
      helpers::trim_white_space(job.text).empty()) {
    return std::unexpected(chat_failure("INVALID_INPUT"));
  }
  snapshot.image_count =
      !job.images.empty() ? job.images.size() : (stored_user ? stored_user->attachments.size() : 0);
  return {};
}

// The chat model, whether it sees images (else who reads them) and its limits.
std::expected<void, ChatError> choose_turn_model(ChatServiceContext& context, VisionReader& readers,
                                                 TurnSnapshot& snapshot) {
  const config::ChatConfig& settings = context.services->chat;
  auto chosen = load_turn_provider(context);
  if (!chosen) return std::unexpected(chosen.error());
  snapshot.chosen = std::move(*chosen);
  const TurnProvider& model = snapshot.chosen;
  snapshot.vision =
      !model.local && (model.provider.provider_type == providers::kProviderPlatform
                           ? model.catalog_entry && model.catalog_entry->capabilities.vision
                           : model.provider.supports_vision);
  // Images for a model without vision are read into text by a tool through a vision-capable
  // provider (the image reading route); the chat model is not sent them.
  if (snapshot.has_images && !snapshot.vision) {
    if (model.local || tool_switched_off(settings, "ocr_recognize")) {
      return std::unexpected(chat_failure("CHAT_VISION_UNSUPPORTED"));
    }
    auto reader = readers.get(model);
    if (!reader) return std::unexpected(reader.error());
    if (!*reader) return std::unexpected(chat_failure("CHAT_VISION_UNSUPPORTED"));
    snapshot.image_reader = std::move(*reader);
  }
  auto limits = turn_model_limits(context, model);
  if (!limits) return std::unexpected(limits.error());
  snapshot.limits = *limits;
  // The session's effort, else (remote) the provider record's, else the application's.
  std::optional<config::ThinkingEffort> effort = snapshot.scope().thinking_effort;
  if (!effort && model.record) effort = model.record->thinking_effort;
  snapshot.effort = effort.value_or(context.default_thinking_effort);
  return {};
}

// The complete messages after the stored summary, without this turn's message, split at the kept
// window; the latest earlier question, and (for a vision model with no images of its own) the
// images of the latest earlier user message that has some.
std::expected<TurnHistory, ChatError> build_turn_history(vault::Vault& vault,
                                                         const config::ChatConfig& settings,
                                                         const TurnSnapshot& snapshot,
                                                         std::vector<ChatMessageRecord> messages) {
  const ChatTurnJob& job = snapshot.job;
  const std::uint64_t window_messages = 2 * settings.history_turns;
  const std::int64_t covered = snapshot.summary ? snapshot.summary->covered_ordinal : -1;
  std::vector<ChatMessageRecord> history_read;
  if (window_messages != 0) {
    for (ChatMessageRecord& m : messages) {
      if (m.status != chat_store::ChatMessageStatus::complete || m.ordinal <= covered) continue;
      if (job.user_message_id && m.id == *job.user_message_id) continue;
      history_read.push_back(std::move(m));
    }
  }
  auto [older_records, kept_records] =
      take_last_messages(std::move(history_read), static_cast<std::size_t>(window_messages));
  TurnHistory out;
  std::optional<std::string> earlier_images;
  for (auto it = kept_records.rbegin(); it != kept_records.rend(); ++it) {
    if (it->role != chat::ChatRole::user) continue;
    if (!out.previous_question) out.previous_question = it->content;
    if (snapshot.vision && !snapshot.has_images && !earlier_images && !it->attachments.empty()) {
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
  out.older = std::move(*older);
  out.kept = std::move(*kept);
  return out;
}

// The job's stored message, else the job's own stored now; reported once.
std::expected<std::string, ChatError> store_user_message(vault::Vault& vault,
                                                         const ChatTurnJob& job,
                                                         ChatTurnSink& sink) {
  std::string id;
  if (job.user_message_id) {
    id = *job.user_message_id;
  } else {
    auto appended = chat_store::append_chat_message(
        vault, job.session_id, chat::ChatRole::user, chat_store::ChatMessageStatus::complete,
        job.text, {}, job.images, job.documents, {}, std::nullopt);
    if (!appended) return std::unexpected(turn_storage_error(appended.error()));
    id = std::move(*appended);
  }
  sink.report_user_message(id);
  return id;
}

// PDF pages of the message are read by a tool through a vision-capable provider.
std::expected<void, ChatError> find_pdf_reader(vault::Vault& vault,
                                               const config::ChatConfig& settings,
                                               VisionReader& readers, TurnSnapshot& snapshot) {
  auto pdf_count = chat_store::count_message_pdfs(vault, snapshot.user_message_id);
  if (!pdf_count) return std::unexpected(turn_storage_error(pdf_count.error()));
  snapshot.pdf_count = *pdf_count;
  if (*pdf_count > 0 && !snapshot.chosen.local && !tool_switched_off(settings, "pdf_read")) {
    auto reader = readers.get(snapshot.chosen);
    if (!reader) return std::unexpected(reader.error());
    snapshot.pdf_reader = std::move(*reader);
  }
  return {};
}

}  // namespace

std::expected<std::vector<chat::ChatImage>, ChatError> load_turn_images(vault::Vault& vault,
                                                                        std::string_view id) {
  auto images = chat_store::load_message_images(vault, id);
  if (!images) return std::unexpected(turn_storage_error(images.error()));
  return chat_store::to_chat_images(*images);
}

std::expected<LoadedSession, ChatError> load_turn_session(vault::Vault& vault,
                                                          std::string_view session_id) {
  LoadedSession out;
  auto session = chat_store::load_chat_session(vault, session_id);
  if (!session) return std::unexpected(turn_storage_error(session.error()));
  out.session = std::move(*session);
  auto summary = chat_store::load_session_summary(vault, session_id);
  if (!summary) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
  out.summary = std::move(*summary);
  auto messages = chat_store::list_session_messages(vault, session_id);
  if (!messages) return std::unexpected(turn_storage_error(messages.error()));
  out.messages = std::move(*messages);
  return out;
}

std::shared_ptr<const tools::ToolCatalogue> context_tool_catalogue(
    const ChatServiceContext& context) {
  tools::CatalogueParts parts;
  // The attachment reading tools first: a built body of the same name handed in replaces them.
  parts.built_tools = make_reading_tools(context);
  parts.built_tools.insert(parts.built_tools.end(), context.built_tools.begin(),
                           context.built_tools.end());
  parts.mcp_tools = context.mcp_tools;
  parts.dataset_tools = context.dataset_tools;
  parts.crawler_tools = context.crawler_tools;
  parts.template_tools = context.template_tools;
  return std::make_shared<const tools::ToolCatalogue>(
      tools::build_tool_catalogue(std::move(parts)));
}

std::expected<TurnSnapshot, ChatError> prepare_turn(ChatServiceContext& context,
                                                    const ChatTurnJob& job, LoadedSession loaded,
                                                    TurnProgress& progress, ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  const config::ChatConfig& settings = context.services->chat;
  TurnSnapshot snapshot{.job = job};
  snapshot.request_id = turn_request_id(job.request_id);
  snapshot.trace_id = turn_trace_id(snapshot.request_id);
  progress.trace_id = snapshot.trace_id;
  snapshot.session = std::move(loaded.session);
  snapshot.summary = std::move(loaded.summary);
  snapshot.delivery = job.delivery_item_id.has_value() && job.delivery_message_id.has_value();

  if (auto checked = check_turn_input(vault, settings, loaded, snapshot); !checked) {
    return std::unexpected(checked.error());
  }
  VisionReader readers(vault, *context.services);
  if (auto model = choose_turn_model(context, readers, snapshot); !model) {
    return std::unexpected(model.error());
  }
  auto history = build_turn_history(vault, settings, snapshot, std::move(loaded.messages));
  if (!history) return std::unexpected(history.error());
  snapshot.history = std::move(*history);

  auto user_message_id = store_user_message(vault, job, sink);
  if (!user_message_id) return std::unexpected(user_message_id.error());
  snapshot.user_message_id = std::move(*user_message_id);
  if (auto pdfs = find_pdf_reader(vault, settings, readers, snapshot); !pdfs) {
    return std::unexpected(pdfs.error());
  }

  snapshot.catalogue = context_tool_catalogue(context);

  snapshot.tool_only =
      snapshot.limits.tools_usable && !snapshot.has_images && chat::try_tool_only_answer(job.text);
  snapshot.knowledge_wanted = !snapshot.tool_only && snapshot.scope().grounded_only &&
                              !(!snapshot.has_images && chat::is_small_talk(job.text));
  return snapshot;
}

}  // namespace lorvex::chat_turn
