// The window's commands on turn checkpoints: `chat_turn_list` reports the live checkpoints and,
// once, the interrupted ones (deleting those it reported), and `chat_turn_resume` puts the turn of
// a checkpoint back on the chat scheduler, optionally with a deck-template choice.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_error_map.h"
#include "gui/chat/chat_session_control.h"
#include "gui/chat/deck_template_prompt.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/store/turn_checkpoints.h"
#include "infra/common/json_text.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Answers two window commands from the checkpoint rows of the open vault. Listing joins two reads
// of the store, orders them by creation time and turns each row into an object, in which an absent
// assistant message or task becomes null. Resuming decodes its input, finds the row by request id
// and passes the ids stored there to the chat scheduler's resumer, so the caller supplies no
// session or message ids. The code here keeps no state between calls; the vault and the scheduler
// are looked up anew each time.
json checkpoint_object(const chat_store::TurnCheckpointRow& r) {
  return json{{"id", r.id},
              {"sessionId", r.session_id},
              {"userMessageId", r.user_message_id},
              {"assistantMessageId", common::json_text_or_null(r.assistant_message_id)},
              {"taskId", common::json_text_or_null(r.task_id)},
              {"state", r.state},
              {"checkpointJson", r.checkpoint_json},
              {"createdAt", r.created_at},
              {"updatedAt", r.updated_at}};
}

// The two failures of a resume share one text, so the code is what tells a failed read from a
// missing row.
CommandError checkpoint_error(std::string_view code) {
  return command_error(code, "backend.error.internal", "error.general_next_step", false);
}

CommandResult chat_turn_list(CommandContext& ctx, const args::chat_turn_list&) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // This read comes first because taking the interrupted rows deletes them: if it fails, they are
  // still there for the next call.
  auto rows = chat_store::list_live_turn_checkpoints(**vault);
  if (!rows) return std::unexpected(map_chat_store_error(rows.error()));
  // Another command may use the connection between the two reads.
  auto interrupted = chat_store::take_interrupted_turn_checkpoints(**vault);
  if (!interrupted) return std::unexpected(map_chat_store_error(interrupted.error()));
  rows->insert(rows->end(), std::make_move_iterator(interrupted->begin()),
               std::make_move_iterator(interrupted->end()));
  // The stamps are compared as text, which is time order for UTC stamps of one fixed format. Being
  // stable, the sort keeps a live row ahead of an interrupted one with the same stamp, since the
  // live rows come first in the vector.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  json out = json::array();
  for (const auto& r : *rows) out.push_back(checkpoint_object(r));
  return out;
}

struct TurnResumeInput {
  std::string request_id;
  std::optional<DeckPromptSelection> choice;
};

// Takes either an object with named members or an array of exactly two elements, request id then
// choice. In an object the choice may be left out, and unknown members are ignored; in an array
// its place must be filled, with null for none. The error is plain text, which the caller wraps
// with the command and argument name.
std::expected<TurnResumeInput, std::string> decode_turn_resume_input(const json& value) {
  const json* request_id = nullptr;
  const json* choice = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(std::string("expected 2 elements"));
    request_id = &value[0];
    choice = &value[1];
  } else if (value.is_object()) {
    if (auto it = value.find("requestId"); it != value.end()) request_id = &*it;
    if (auto it = value.find("choice"); it != value.end()) choice = &*it;
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  if (request_id == nullptr) return std::unexpected(std::string("missing field `requestId`"));
  if (!request_id->is_string()) return std::unexpected(std::string("requestId must be a string"));
  TurnResumeInput out;
  out.request_id = request_id->get<std::string>();
  if (choice != nullptr && !choice->is_null()) {
    auto selection = decode_deck_selection(*choice);
    if (!selection) return std::unexpected("choice: " + selection.error());
    out.choice = std::move(*selection);
  }
  return out;
}

CommandResult chat_turn_resume(CommandContext& ctx, const args::chat_turn_resume& args) {
  auto input = decode_turn_resume_input(args.input);
  if (!input) {
    return std::unexpected(
        Rejection::text(invalid_args_text(args.command, "input", input.error())));
  }
  // Checked before the vault and the row, so without a scheduler the reply is the same whether or
  // not the checkpoint exists.
  auto resumer = chat_turn_resumer(*ctx.state.runtime);
  if (!resumer) return std::unexpected(scheduler_not_ready_error());
  std::optional<DeckTemplateChoice> choice;
  if (input->choice) choice = resume_deck_choice(*input->choice);
  auto vault = current_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(vault_not_open_error());
  auto row = chat_store::load_turn_checkpoint(*vault, input->request_id);
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no row has this id.
  if (!row) return std::unexpected(checkpoint_error("CHECKPOINT_ERROR"));
  if (!*row) return std::unexpected(checkpoint_error("CHECKPOINT_NOT_FOUND"));
  // Any state can be resumed; the scheduler rewrites the row as queued.
  TurnResumeRequest request;
  request.request_id = input->request_id;
  request.session_id = (*row)->session_id;
  request.user_message_id = (*row)->user_message_id;
  request.assistant_message_id = (*row)->assistant_message_id;
  request.task_id = (*row)->task_id;
  request.choice = std::move(choice);
  auto submitted = resumer->submit_resume_job(std::move(request));
  // The scheduler's own refusal reaches the window unchanged.
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  return json(nullptr);
}

constexpr std::string_view kTurnCheckpointWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb;

}  // namespace

const CommandHandler chat_turn_list_handler =
    command_handler<chat_turn_list>(kTurnCheckpointWorkerKey);
const CommandHandler chat_turn_resume_handler =
    command_handler<chat_turn_resume>(kTurnCheckpointWorkerKey);

}  // namespace lorvex::gui
