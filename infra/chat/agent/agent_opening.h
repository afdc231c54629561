// The start of an agent task: its two opening messages (the system prompt of the interface
// language and the user message with the goal, the attached documents, the knowledge-base notes
// and a short background of the session), the task row, the status event and the queue.
//
// The order of a start is fixed - checks, opening messages, the user's chat message, the task
// row, the event, the queue - and nothing of a later step happens when an earlier one fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/agent_run.h"
#include "infra/chat/store/message_writing.h"

namespace lorvex::chat_agent {

class AgentScheduler;

// A document quoted in the opening message.
struct OpeningDocument {
  std::string title;
  std::string text;
  bool truncated = false;
};

// The system and user opening messages; the code of a failure (CHAT_SESSION_NOT_FOUND,
// CHAT_STORAGE_FAILED). `exclude_message_id` is left out of the session background.
std::expected<std::vector<chat::ChatMessage>, std::string> build_agent_opening_messages(
    const AgentServices& services, vault::Vault& vault, std::string_view session_id,
    std::string_view goal, std::span<const OpeningDocument> documents,
    std::optional<std::string_view> exclude_message_id);

// Inserts the task as queued, announces it and queues it; the task as reread, or the code.
std::expected<agent::AgentTask, std::string> create_agent_task(
    AgentScheduler& scheduler, const AgentServices& services, std::string_view session_id,
    std::string_view goal, std::uint32_t max_steps, std::vector<chat::ChatMessage> opening,
    std::optional<std::string> user_message_id);

struct StartAgentTask {
  std::string session_id;
  std::string goal;                        // as typed; may be empty with attachments
  std::optional<std::uint32_t> max_steps;  // absent: no limit; above 100 is refused
  std::vector<chat_store::ImageAttachmentRecord> images;
  std::vector<chat_store::DocumentAttachmentRecord> documents;
};

// The whole start of a task from the composer: INVALID_INPUT (nothing to do, more than 100
// steps), VAULT_NOT_OPEN, AGENT_ON_DEVICE_UNSUPPORTED, or the code of the failing step.
std::expected<agent::AgentTask, std::string> start_agent_task(AgentScheduler& scheduler,
                                                              const StartAgentTask& request);

// The goal of a task made of attachments only, in every interface language.
inline constexpr std::string_view kAttachmentOnlyGoal = "请解答附件中的题目。";

}  // namespace lorvex::chat_agent
