// The desktop commands that start, cancel, retry and regenerate chat turns and act on agent
// deliveries: chat_send, chat_cancel, chat_retry, chat_regenerate, agent_delivery_cancel and
// agent_delivery_retry.
//
// chat_send, chat_retry and chat_regenerate hold the session's reservation from the moment they
// reserve until their job is queued; every way out before that releases it (the guard). They
// answer with the new turn's request id at once; the turn's events follow.
//
// chat_send resolves the documents it names (staged uploads, vault documents, remote articles)
// and copies the staged images it names before anything is stored; only after the user message
// is stored does it release those images and uploads from the staging maps, so a refused send
// leaves everything staged.
#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/unicode_text.h"
#include "gui/chat/attachment_staging.h"
#include "gui/chat/chat_documents.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/document_staging.h"
#include "gui/chat/local_chat_model_gate.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/agent/agent_store.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/message_writing.h"
#include "infra/common/ids.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxChatDocuments = 3;

// The trimmed, distinct, non-empty document ids; CHAT_DOCUMENT_LIMIT above three.
std::expected<std::vector<std::string>, CommandError> chat_document_ids(
    const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    const std::string trimmed(helpers::trim_white_space(id));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(trimmed);
  }
  if (out.size() > kMaxChatDocuments) {
    return std::unexpected(command_error("CHAT_DOCUMENT_LIMIT", "backend.error.chat_document_limit",
                                         "error.invalid_input_next_step", false));
  }
  return out;
}

// The active remote provider (true) or none (false: the local engine answers).
std::expected<bool, CommandError> remote_provider_active(vault::Vault& vault) {
  auto provider = chat::load_chat_provider(vault);
  if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
  return provider->has_value();
}

// Passes when a remote provider answers the turn or the local chat model is ready for it.
std::expected<void, CommandError> turn_model_ready(const AppState& state, vault::Vault& vault) {
  auto remote = remote_provider_active(vault);
  if (!remote) return std::unexpected(remote.error());
  return ensure_local_chat_model_ready(state.config_file_in_use, *remote);
}

// The documents of a message, resolved in order (see gui/chat/chat_documents.h); the first
// failure is the command's.
std::expected<std::vector<chat_store::DocumentAttachmentRecord>, CommandError>
load_message_documents(const AppState& state, vault::Vault& vault,
                       const std::vector<std::string>& ids) {
  std::vector<chat_store::DocumentAttachmentRecord> out;
  for (const std::string& id : ids) {
    auto loaded = load_chat_document(state, vault, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    chat_store::DocumentAttachmentRecord record;
    record.document_id = std::move(loaded->document_id);
    record.title = std::move(loaded->title);
    record.summary = std::move(loaded->summary);
    record.context = std::move(loaded->context);
    record.cover_data_url = std::move(loaded->cover_data_url);
    record.pdf = std::move(loaded->pdf);
    record.pdf_pages = loaded->pdf_pages;
    record.truncated = loaded->truncated;
    out.push_back(std::move(record));
  }
  return out;
}

CommandResult chat_send(CommandContext& ctx, const args::chat_send& args) {
  const std::string& session_id = args.sessionId;
  const std::string& text = args.text;  // trimmed
  const std::vector<std::string> images = args.attachmentIds.value_or(std::vector<std::string>{});
  const std::vector<std::string> documents = args.documentIds.value_or(std::vector<std::string>{});
  const AppState& state = ctx.state;

  return with_open_vault(state, [&](vault::Vault& vault) -> CommandResult {
    if (text.empty() && images.empty() && documents.empty()) {
      return std::unexpected(invalid_input_error("error.invalid_input"));
    }
    if (auto s = chat_store::load_chat_session_with_messages(vault, session_id); !s) {
      return std::unexpected(map_chat_store_error(s.error()));
    }
    auto doc_ids = chat_document_ids(documents);
    if (!doc_ids) return std::unexpected(doc_ids.error());
    auto document_records = load_message_documents(state, vault, *doc_ids);
    if (!document_records) return std::unexpected(document_records.error());
    if (auto ready = turn_model_ready(state, vault); !ready) return std::unexpected(ready.error());
    // Copies of the staged images; the map keeps them until the message is stored.
    auto staged = check_chat_attachment_budget(state, images);
    if (!staged) return std::unexpected(staged.error());
    const std::vector<chat_store::ImageAttachmentRecord> image_rows =
        image_attachment_records(std::move(*staged));
    auto scheduler = current_chat_scheduler(*state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    auto reservation = ChatSessionReservation::take(*scheduler, session_id);
    if (!reservation) return std::unexpected(map_chat_error("CHAT_SESSION_BUSY", false));
    auto message_id = chat_store::append_chat_message(
        vault, session_id, chat::ChatRole::user, chat_store::ChatMessageStatus::complete, text, {},
        image_rows, *document_records, {}, std::nullopt);
    if (!message_id) return std::unexpected(map_chat_store_error(message_id.error()));
    // The message holds its images and documents now: release what it took.
    drop_staged_attachments(state, images);
    for (const std::string& id : documents) unstage_chat_document(state, id);
    const std::string request_id = common::new_uuid_v4();
    auto submitted = build_chat_job(**scheduler, session_id, request_id, *message_id, false);
    reservation->submitted();
    if (!submitted) return std::unexpected(submitted.error());
    json out = json::object();
    out["requestId"] = request_id;
    out["userMessageId"] = *message_id;
    return out;
  });
}

CommandResult chat_cancel(CommandContext& ctx, const args::chat_cancel& args) {
  const std::string& request_id = args.requestId;
  RuntimeServices& runtime = *ctx.state.runtime;
  // The scheduler's request map holds every queued and running turn's flag. The slot lock stays
  // held while the cancellation writes and announces, so a runtime stop cannot interleave with it.
  std::lock_guard lock(runtime.chat_scheduler_mutex);
  if (auto scheduler = std::dynamic_pointer_cast<ChatScheduler>(runtime.chat_scheduler)) {
    scheduler->cancel_request(request_id);
  }
  return json(nullptr);
}

CommandResult chat_retry(CommandContext& ctx, const args::chat_retry& args) {
  const std::string& session_id = args.sessionId;
  const std::string& user_message_id = args.userMessageId;
  const AppState& state = ctx.state;

  return with_vault_handle(state, [&](vault::Vault& vault) -> CommandResult {
    auto scheduler = current_chat_scheduler(*state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    auto reservation = ChatSessionReservation::take(*scheduler, session_id);
    if (!reservation) return std::unexpected(map_chat_error("CHAT_SESSION_BUSY", false));
    auto message = chat_store::load_chat_message(vault, user_message_id);
    if (!message) return std::unexpected(map_chat_store_error(message.error()));
    auto all = chat_store::list_session_messages(vault, session_id);
    if (!all) return std::unexpected(map_chat_store_error(all.error()));
    if (message->session_id != session_id || all->empty() || all->back().id != message->id ||
        message->role != chat::ChatRole::user) {
      return std::unexpected(map_chat_error("CHAT_RETRY_INVALID", false));
    }
    if (auto ready = turn_model_ready(state, vault); !ready) return std::unexpected(ready.error());
    const std::string request_id = common::new_uuid_v4();
    auto submitted = build_chat_job(**scheduler, session_id, request_id, user_message_id,
                                    args.skipRouting.value_or(false));
    reservation->submitted();
    if (!submitted) return std::unexpected(submitted.error());
    json out = json::object();
    out["requestId"] = request_id;
    return out;
  });
}

CommandResult chat_regenerate(CommandContext& ctx, const args::chat_regenerate& args) {
  const std::string& session_id = args.sessionId;
  const std::string& assistant_id = args.assistantMessageId;
  const AppState& state = ctx.state;

  return with_vault_handle(state, [&](vault::Vault& vault) -> CommandResult {
    auto scheduler = current_chat_scheduler(*state.runtime);
    if (!scheduler) return std::unexpected(scheduler.error());
    auto reservation = ChatSessionReservation::take(*scheduler, session_id);
    if (!reservation) return std::unexpected(map_chat_error("CHAT_SESSION_BUSY", false));
    if (auto ready = turn_model_ready(state, vault); !ready) return std::unexpected(ready.error());
    auto all = chat_store::list_session_messages(vault, session_id);
    if (!all) return std::unexpected(map_chat_store_error(all.error()));
    std::size_t at = all->size();
    for (std::size_t i = 0; i < all->size(); ++i) {
      if ((*all)[i].id == assistant_id) {
        at = i;
        break;
      }
    }
    if (at == all->size() || at + 1 != all->size() || at == 0 ||
        (*all)[at - 1].role != chat::ChatRole::user) {
      return std::unexpected(map_chat_error("CHAT_REGENERATE_INVALID", false));
    }
    const std::string user_id = (*all)[at - 1].id;
    const std::string request_id = common::new_uuid_v4();
    auto submitted =
        submit_regenerate_job(**scheduler, session_id, request_id, user_id, assistant_id);
    reservation->submitted();
    if (!submitted) return std::unexpected(submitted.error());
    json out = json::object();
    out["requestId"] = request_id;
    out["userMessageId"] = user_id;
    return out;
  });
}

CommandResult agent_delivery_cancel(CommandContext& ctx, const args::agent_delivery_cancel& args) {
  const std::string& task_id = args.taskId;
  auto scheduler = current_chat_scheduler(*ctx.state.runtime);
  if (!scheduler) return std::unexpected(scheduler.error());
  if (auto cancelled = (*scheduler)->cancel_task_deliveries(task_id); !cancelled) {
    return std::unexpected(cancelled.error());
  }
  return json(nullptr);
}

CommandResult agent_delivery_retry(CommandContext& ctx, const args::agent_delivery_retry& args) {
  const std::string& delivery_id = args.deliveryId;
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault.error());
  auto item = agent::retry_delivery(**vault, delivery_id);
  if (!item) return std::unexpected(map_chat_store_error(item.error()));
  auto scheduler = current_chat_scheduler(*ctx.state.runtime);
  if (!scheduler) return std::unexpected(scheduler.error());
  auto task = agent::load_agent_task(**vault, item->task_id);
  if (!task) return std::unexpected(map_chat_store_error(task.error()));
  auto submitted = (*scheduler)->submit_delivery(task->session_id, item->task_id, item->id);
  if (!submitted) return std::unexpected(submitted.error());
  return json(nullptr);
}

}  // namespace

// A failed worker of the turn commands answers IO_ERROR.
const CommandHandler chat_send_handler = command_handler<chat_send>();
const CommandHandler chat_cancel_handler = command_handler<chat_cancel>();
const CommandHandler chat_retry_handler = command_handler<chat_retry>();
const CommandHandler chat_regenerate_handler = command_handler<chat_regenerate>();
const CommandHandler agent_delivery_cancel_handler = command_handler<agent_delivery_cancel>();
const CommandHandler agent_delivery_retry_handler = command_handler<agent_delivery_retry>();

}  // namespace lorvex::gui
