// The agent task rows: creation, the whole-row reads and lists, every guarded status change
// (`transition_agent_task`, a compare-and-set on the row's status), the step store, step rows,
// artifacts, the result message and the answer to a pending question.
//
// Each function locks the vault connection itself, for one statement or for its whole
// transaction, and releases it before returning; none calls out (events, network) while it
// holds it. A refused or lost status change leaves the row as it was and fails with
// AGENT_INVALID_TRANSITION; a missing row with AGENT_TASK_NOT_FOUND. A stored value that does not
// read (a status word, the plan, the question, the conversation) fails the read as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/messages.h"
#include "infra/agent/agent_records.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::agent {

using vault::VaultError;

inline constexpr std::string_view kAgentInvalidTransition = "AGENT_INVALID_TRANSITION";

// Stored timestamp text: UTC, milliseconds, suffix Z.
std::string now_timestamp();

// The four token totals of a task (totals, not increments).
struct AgentTokenUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cached = 0;
  std::uint64_t cache_base = 0;
};

// What a status change writes besides the status. Absent suspend reason, question and error
// code are cleared; absent answer, messages, usage, truncated mark and error detail are kept.
struct AgentTaskPatch {
  std::optional<AgentTokenUsage> usage;
  std::optional<AgentAskPayload> ask;
  std::optional<std::string> final_answer;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;
  std::optional<std::vector<chat::ChatMessage>> messages;
  std::optional<bool> truncated;
  std::optional<SuspendReason> suspend_reason;
};

// queued -> planning|cancelled; planning -> running|suspended|completed|failed|cancelled;
// running -> suspended|completed|failed|cancelled; suspended -> queued|cancelled.
bool agent_transition_allowed(AgentTaskStatus from, AgentTaskStatus to);

// Moves the task from `from` to `to` only when its row still reads `from`; the task as reread.
// AGENT_INVALID_TRANSITION "<from> -> <to>" for a change the table refuses (or a suspend reason
// with a target other than suspended); "task is no longer <from>" when the row moved meanwhile.
std::expected<AgentTask, VaultError> transition_agent_task(vault::Vault& vault,
                                                           std::string_view task_id,
                                                           AgentTaskStatus from, AgentTaskStatus to,
                                                           const AgentTaskPatch& patch);

std::expected<bool, VaultError> agent_task_exists(vault::Vault& vault, std::string_view task_id);

// Newest first (ties by id), each with its delivery items; filters are optional.
std::expected<std::vector<AgentTask>, VaultError> list_agent_tasks(
    vault::Vault& vault, std::optional<std::string_view> session_id,
    std::optional<AgentTaskStatus> status);

// The first non-blank line of the goal, cut to 40 characters; "深度任务" without one.
std::string agent_task_title(std::string_view goal);

struct NewAgentTask {
  std::string session_id;
  std::string goal;
  std::uint32_t max_steps = 0;              // 0: no limit
  std::vector<chat::ChatMessage> messages;  // the opening messages
  std::optional<std::string> user_message_id;
  std::uint64_t token_budget = 0;  // 0: no cap
};

// Inserts the task as queued with an empty plan; the task as reread (one lock for both).
std::expected<AgentTask, VaultError> insert_agent_task(vault::Vault& vault,
                                                       const NewAgentTask& task);

// The stored conversation. AGENT_TASK_NOT_FOUND without a row; the integrity error
// "agent task messages_json is unreadable" when it does not read.
std::expected<std::vector<chat::ChatMessage>, VaultError> load_task_messages(
    vault::Vault& vault, std::string_view task_id);

std::expected<void, VaultError> save_task_plan(vault::Vault& vault, std::string_view task_id,
                                               const AgentPlan& plan);

// Steps a run that ended abruptly left running become cancelled; how many.
std::expected<std::int64_t, VaultError> close_open_steps(vault::Vault& vault,
                                                         std::string_view task_id);

// Stores a finished step: current_step, the conversation with every image left out, the token
// totals. AGENT_TASK_NOT_FOUND when the row is gone.
std::expected<void, VaultError> store_task_step(vault::Vault& vault, std::string_view task_id,
                                                std::uint32_t current_step,
                                                const std::vector<chat::ChatMessage>& conversation,
                                                const AgentTokenUsage& usage);

// The conversation with every message's images removed (what the store keeps).
std::vector<chat::ChatMessage> without_images(const std::vector<chat::ChatMessage>& conversation);

// ---- step rows ----

enum class AgentStepStatus : std::uint8_t { running, succeeded, failed, rejected, cancelled };
std::string_view agent_step_status_text(AgentStepStatus status);
// Any word other than the four final ones reads as running.
AgentStepStatus parse_step_status(std::string_view text);

struct StepRowInput {
  std::string task_id;
  std::uint32_t step_index = 0;
  std::optional<std::string> thought;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_arguments;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> result_summary;
  AgentStepStatus status = AgentStepStatus::running;
};

std::expected<std::string, VaultError> insert_step_row(vault::Vault& vault,
                                                       const StepRowInput& row);
std::expected<void, VaultError> update_step_row(vault::Vault& vault, std::string_view step_id,
                                                AgentStepStatus status,
                                                const std::optional<std::string>& summary,
                                                const std::optional<std::string>& artifact_id);

struct AgentStepView {
  std::string id;
  std::uint32_t step_index = 0;
  std::optional<std::string> thought;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_arguments;
  std::optional<std::string> tool_call_id;
  AgentStepStatus status = AgentStepStatus::running;
  std::optional<std::string> result_summary;
  std::optional<std::string> artifact_id;
  std::string created_at;
  std::optional<std::string> finished_at;
};

std::expected<std::vector<AgentStepView>, VaultError> list_task_steps(vault::Vault& vault,
                                                                      std::string_view task_id);

// ---- artifacts ----

struct AgentArtifact {
  std::string id;
  std::string title;
  std::string kind;  // "text" for what the agent stores
  std::string summary;
  std::int64_t char_count = 0;
  std::string created_at;
};

std::expected<AgentArtifact, VaultError> insert_agent_artifact(vault::Vault& vault,
                                                               std::string_view task_id,
                                                               std::string_view title,
                                                               std::string_view content,
                                                               std::string_view summary);
// Creation order (ties by insertion order), without contents.
std::expected<std::vector<AgentArtifact>, VaultError> list_agent_artifacts(
    vault::Vault& vault, std::string_view task_id);

struct ArtifactPage {
  std::string text;  // at most `limit` characters from `offset` on
  std::int64_t char_count = 0;
};
// None when the task has no artifact of that id (another task's artifacts are not found).
std::expected<std::optional<ArtifactPage>, VaultError> read_artifact_page(
    vault::Vault& vault, std::string_view task_id, std::string_view artifact_id,
    std::uint64_t offset, std::uint64_t limit);

// ---- the end of a task ----

// One transaction: the completed task's answer becomes the next assistant message of its
// session, the task points at it and the task's unlinked solutions join it. A task already
// linked writes nothing and gives none; a task that is not completed fails with
// AGENT_INVALID_TRANSITION "task is not completed".
std::expected<std::optional<std::string>, VaultError> link_task_result_message(
    vault::Vault& vault, std::string_view task_id, std::string_view answer);

// The tool message that carries the user's answer to the call `tool_call_id`.
chat::ChatMessage tool_answer_message(std::string_view tool_call_id, std::string_view text);

// One transaction: a task suspended for a question takes the answer as the result of the asking
// call and goes back to queued (question and reason cleared). AGENT_INVALID_TRANSITION when it
// is not waiting for an answer; the integrity error of an unreadable stored conversation.
std::expected<AgentTask, VaultError> reply_to_ask(vault::Vault& vault, std::string_view task_id,
                                                  std::string_view answer);

// The newest task started from the chat message, if any.
std::expected<std::optional<AgentTask>, VaultError> find_task_of_user_message(
    vault::Vault& vault, std::string_view message_id);

}  // namespace lorvex::agent
