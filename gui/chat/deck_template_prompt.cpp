// The deck-template prompt and its answering commands; see the header.
#include "gui/chat/deck_template_prompt.h"

#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/store/deck_store.h"
#include "infra/common/json_text.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Puts a question to the window from a worker thread and turns the window's reply into a deck
// choice. The prompter blocks on a channel whose sender sits in the shared pending table under the
// request id, and the two commands reach it through that table. A selection is decoded, then made
// into a choice, then delivered; a failure in the first two steps leaves the table alone, so the
// prompt goes on waiting and the window can try again. Resuming a parked turn uses the same record
// but accepts what the command refuses.
constexpr std::string_view kDefaultDeckTheme = "business";

// Reads an optional text member: absent or null is none, a string is itself, anything else is
// refused.
std::expected<std::optional<std::string>, std::string> deck_optional_string(const json& value,
                                                                            std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(std::string(key) + " must be a string or null");
  return std::optional<std::string>(value.get<std::string>());
}

// The choice `chat_deck_template_select` sends, with its one side effect: a built-in choice set
// as default leaves no stored template active.
std::expected<DeckTemplateChoice, CommandError> select_deck_choice(
    const AppState& state, const DeckPromptSelection& selection) {
  if (selection.kind == "builtin") {
    if (selection.set_as_default) {
      // Clearing the active template is best effort: without an open vault, or when the store
      // fails, the choice is still returned. It also happens when no prompt is waiting under the
      // request id.
      if (auto vault = require_open_vault(*state.vault_slot)) {
        (void)chat_store::deactivate_deck_templates(**vault);
      }
    }
    // Just a missing name becomes the default theme; an empty string is a given name and stays
    // empty.
    return DeckChoiceBuiltin{selection.name.value_or(std::string(kDefaultDeckTheme))};
  }
  if (selection.kind == "free") return DeckChoiceFree{};
  if (selection.kind == "template" && selection.template_id) {
    // The default flag is only passed along here; no stored template is activated.
    return DeckChoiceTemplate{*selection.template_id, selection.set_as_default};
  }
  // Reached by an unknown kind, including one in other letter case such as "Builtin", and by
  // "template" without an id. An empty id counts as present and does not end here.
  return std::unexpected(invalid_input_error("error.invalid_input"));
}

CommandResult chat_deck_template_select(CommandContext& ctx,
                                        const args::chat_deck_template_select& args) {
  // A value of the wrong shape is rejected as a bad argument with a text, while a well-formed
  // value that names no valid choice becomes a CommandError below.
  auto selection = decode_deck_selection(args.selection);
  if (!selection) {
    return std::unexpected(
        Rejection::text(invalid_args_text(args.command, "selection", selection.error())));
  }
  auto choice = select_deck_choice(ctx.state, *selection);
  if (!choice) return std::unexpected(std::move(choice.error()));
  answer_deck_prompt(*ctx.state.pending_deck_prompts, args.requestId, std::move(*choice));
  return json(nullptr);
}

CommandResult chat_deck_template_cancel(CommandContext& ctx,
                                        const args::chat_deck_template_cancel& args) {
  // This sends a real answer, Cancelled, which the turn can tell apart from the empty result it
  // gets when its own job is cancelled.
  answer_deck_prompt(*ctx.state.pending_deck_prompts, args.requestId, DeckChoiceCancelled{});
  return json(nullptr);
}

}  // namespace

DeckTemplatePrompter::Links DeckTemplatePrompter::links_of(const AppState& state) {
  // The vault is looked up once, so a prompter made before another vault opens keeps referring to
  // the earlier one.
  return Links{current_vault(*state.vault_slot), state.events, state.pending_deck_prompts};
}

std::optional<DeckTemplateChoice> DeckTemplatePrompter::prompt_deck_template(
    const DeckTemplatePrompt& prompt) const {
  json templates = json::array();
  if (auto vault = links_.vault.lock()) {
    // A failed read is treated like a closed vault: the list stays empty and the question is still
    // asked.
    if (auto rows = chat_store::list_deck_templates(*vault)) {
      for (const auto& row : *rows) {
        templates.push_back({{"id", row.id}, {"name", row.name}, {"isActive", row.is_active}});
      }
    }
  }
  // Checked after the store read, which may take time, and before anything is registered or
  // emitted, so a job already cancelled leaves no entry and shows no question.
  if (cancel_->load() || stop_->load()) return std::nullopt;

  // The sender has to be in the table before the event goes out, because the window may answer as
  // soon as it knows the id. The lock ends with this block, so other prompts can use the table
  // during the wait.
  auto channel = std::make_shared<DeckAnswerChannel>();
  {
    auto& table = *links_.pending;
    std::lock_guard lock(table.mutex);
    // A prompt still waiting under this id loses its sender and ends without an answer.
    table.senders.insert_or_assign(request_id_, std::make_unique<DeckAnswerSender>(channel));
  }
  json palette = nullptr;
  if (prompt.palette) {
    palette = {{"primary", prompt.palette->primary},
               {"accent", prompt.palette->accent},
               {"text", prompt.palette->text}};
  }
  emit_app_event(*links_.events, AppEvent::ChatDeckTemplatePrompt,
                 {{"requestId", request_id_},
                  {"sessionId", session_id_},
                  {"title", prompt.title},
                  {"slideCount", prompt.slide_count},
                  {"suggestedTheme", common::json_text_or_null(prompt.suggested_theme)},
                  {"palette", std::move(palette)},
                  {"look", common::json_text_or_null(prompt.look)},
                  {"templates", std::move(templates)}});

  std::optional<DeckTemplateChoice> answer;
  // Fixed once, so the steps cannot stretch the whole wait; the steady clock ignores changes to
  // the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  for (;;) {
    // The last step is cut to the deadline: with a limit of 250 ms the steps end at about 100, 200
    // and 250 ms, not 300. A raised flag is noticed after one step at the latest.
    const auto step_end = std::min(std::chrono::steady_clock::now() + kDeckPromptStep, deadline);
    answer = channel->receive_until(step_end);
    if (answer || channel->closed() || cancel_->load() || stop_->load() ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  {
    auto& table = *links_.pending;
    std::lock_guard lock(table.mutex);
    // Only this prompt's own entry: a newer prompt of the same id may have replaced it.
    auto it = table.senders.find(request_id_);
    // A closed channel means this prompt's sender is already gone, so whatever stands under the id
    // now belongs to another prompt and must stay.
    if (it != table.senders.end() && !channel->closed()) table.senders.erase(it);
  }
  return answer;
}

std::expected<DeckPromptSelection, std::string> decode_deck_selection(const json& value) {
  const json* kind = nullptr;
  const json* name = nullptr;
  const json* template_id = nullptr;
  const json* set_as_default = nullptr;
  if (value.is_array()) {
    // The fourth element may be left out: ["template", null, "t9"] reads as kind "template", no
    // name, id "t9" and a default flag of false.
    if (value.size() != 3 && value.size() != 4) {
      return std::unexpected(std::string("expected 3 or 4 elements"));
    }
    kind = &value[0];
    name = &value[1];
    template_id = &value[2];
    if (value.size() == 4) set_as_default = &value[3];
  } else if (value.is_object()) {
    // Members are fetched by name, so unknown ones are ignored and absent ones stay null pointers.
    kind = common::json_member(value, "kind");
    name = common::json_member(value, "name");
    template_id = common::json_member(value, "templateId");
    set_as_default = common::json_member(value, "setAsDefault");
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  if (kind == nullptr) return std::unexpected(std::string("missing field `kind`"));
  if (!kind->is_string()) return std::unexpected(std::string("kind must be a string"));
  DeckPromptSelection out;
  out.kind = kind->get<std::string>();
  if (name != nullptr) {
    auto n = deck_optional_string(*name, "name");
    if (!n) return std::unexpected(n.error());
    out.name = std::move(*n);
  }
  if (template_id != nullptr) {
    auto t = deck_optional_string(*template_id, "templateId");
    if (!t) return std::unexpected(t.error());
    out.template_id = std::move(*t);
  }
  if (set_as_default != nullptr) {
    // Unlike name and templateId, an explicit null is refused here; only leaving the member out
    // keeps false.
    if (!set_as_default->is_boolean()) {
      return std::unexpected(std::string("setAsDefault must be a boolean"));
    }
    out.set_as_default = set_as_default->get<bool>();
  }
  return out;
}

// Cannot fail and does not touch the vault, so the default flag of a built-in choice has no effect
// on this path.
DeckTemplateChoice resume_deck_choice(const DeckPromptSelection& selection) {
  if (selection.kind == "free") return DeckChoiceFree{};
  if (selection.kind == "template") {
    return DeckChoiceTemplate{selection.template_id.value_or(""), selection.set_as_default};
  }
  if (selection.kind == "builtin") {
    return DeckChoiceBuiltin{selection.name.value_or(std::string(kDefaultDeckTheme))};
  }
  return DeckChoiceBuiltin{std::string(kDefaultDeckTheme)};
}

const CommandHandler chat_deck_template_select_handler = command_handler<chat_deck_template_select>(
    i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb);
const CommandHandler chat_deck_template_cancel_handler = command_handler<chat_deck_template_cancel>(
    i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb);

}  // namespace lorvex::gui
