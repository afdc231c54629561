// The hand-over of a chat request to an agent task; see agent_handoff.h.
#include "gui/chat/agent_handoff.h"

#include "core/helpers/unicode_text.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/turn/turn_phases.h"

namespace lorvex::gui {
namespace {

// Turns a stored user message into a task request and passes it to the maker. The launch finds the
// open vault through the hub, reads and checks the message, requires a remote chat provider, and
// only then calls the maker, so a refusal before that point asks for no task. Vault failures are
// converted to chat errors on the way out, keeping the operation's code when there is one.
chat::ChatError chat_error(std::string code) {
  chat::ChatError e;
  e.code = std::move(code);
  return e;
}

// The store error's own code, or CHAT_STORAGE_FAILED.
chat::ChatError storage_error(const vault::VaultError& error) {
  if (const auto* operation = error.operation(); operation && !operation->code.empty()) {
    return chat_error(operation->code);
  }
  return chat_error("CHAT_STORAGE_FAILED");
}

}  // namespace

// The slot starts null and is returned by reference, so it can be filled by assignment; it must be
// tested before its maker is used.
std::shared_ptr<AgentTaskMaker>& installed_agent_task_maker() {
  static std::shared_ptr<AgentTaskMaker> maker;
  return maker;
}

std::expected<std::string, chat::ChatError> launch_agent_task(
    const std::weak_ptr<RuntimeServices>& runtime, AgentTaskMaker& maker,
    std::string_view session_id, std::string_view message_id) {
  const auto hub = runtime.lock();
  if (!hub) return std::unexpected(chat_error("VAULT_NOT_OPEN"));
  std::shared_ptr<vault::Vault> vault;
  {
    // Copying the pointer out under the mutex keeps the vault alive for the reads below without
    // holding the lock across them.
    std::lock_guard lock(hub->open_vault_mutex);
    vault = hub->open_vault.lock();
  }
  if (!vault) return std::unexpected(chat_error("VAULT_NOT_OPEN"));
  auto message = chat_store::load_chat_message(*vault, message_id);
  if (!message) return std::unexpected(storage_error(message.error()));
  const std::string text(helpers::trim_white_space(message->content));
  const bool attached = !message->attachments.empty() || !message->files.empty();
  if (message->session_id != session_id || message->role != chat::ChatRole::user ||
      (text.empty() && !attached)) {
    return std::unexpected(chat_error("INVALID_INPUT"));
  }
  auto provider = chat::load_chat_provider(*vault);
  // Two different refusals: a failed read gives its storage code, while a successful read that
  // found no provider means the on-device engine.
  if (!provider) return std::unexpected(storage_error(provider.error()));
  if (!*provider) return std::unexpected(chat_error("AGENT_ON_DEVICE_UNSUPPORTED"));
  AgentTaskRequest request;
  request.session_id = std::string(session_id);
  request.goal =
      text.empty()
          ? std::string(chat_turn::default_attachment_prompt(kAttachmentOnlyGoalLocale, true))
          : text;
  request.message_id = std::string(message_id);
  request.images = message->attachments;
  request.files = message->files;
  return maker.make_task(*vault, request);
}

}  // namespace lorvex::gui
