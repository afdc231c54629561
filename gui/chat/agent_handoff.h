// The hand-over of a chat request to a long-running agent task: the chat service asks it with
// the session and the stored user message, and gets the new task's id back.
//
// The hand-over checks what only the desktop program can check - the open vault, that the
// message is a user message of that session with text or attachments, that the chat runs on a
// remote provider (the agent cannot run on the on-device engine) - and forms the task's goal; the
// task itself (its opening and its row) is made by the agent task maker the task agent family
// installs. Until one is installed, chat requests are not handed over.
//
// The hand-over keeps the runtime hub only weakly (the hub keeps the chat services) and asks it
// for the vault open now, so a vault closed after the turn started refuses the hand-over.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gui/runtime_services.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/store/message_reads.h"

namespace lorvex::gui {

// What a new agent task is made of.
struct AgentTaskRequest {
  std::string session_id;
  std::string goal;
  std::string message_id;
  std::vector<chat_store::ChatImageSummary> images;
  std::vector<chat_store::ChatFileSummary> files;
};

// Prepares the opening of a new agent task and inserts its row; the new task's id.
class AgentTaskMaker {
 public:
  virtual ~AgentTaskMaker() = default;
  virtual std::expected<std::string, chat::ChatError> make_task(
      vault::Vault& vault, const AgentTaskRequest& request) = 0;
};

// The process's agent task maker; none until the task agent family installs one.
std::shared_ptr<AgentTaskMaker>& installed_agent_task_maker();

// The goal of a message made only of attachments, whatever the interface language.
inline constexpr std::string_view kAttachmentOnlyGoalLocale = "zh-CN";

// VAULT_NOT_OPEN (the hub gone or no vault open), the message's own error code (for example
// CHAT_MESSAGE_NOT_FOUND; CHAT_STORAGE_FAILED without one), INVALID_INPUT (not a user message
// of that session, or neither text nor attachments), the provider read's code,
// AGENT_ON_DEVICE_UNSUPPORTED (no remote chat provider), or the maker's failure.
std::expected<std::string, chat::ChatError> launch_agent_task(
    const std::weak_ptr<RuntimeServices>& runtime, AgentTaskMaker& maker,
    std::string_view session_id, std::string_view message_id);

}  // namespace lorvex::gui
