// The deck template commands: list, import, activate and delete the PowerPoint files whose theme
// generated decks may take. The page never receives a file's bytes or its creation time.
//
// Invariants: at most one template is active (the store's statements keep it so); an import
// checks the file (size, name) before it looks for the open vault, and the store checks its theme
// before anything is written. None of the commands takes the vault access gate.
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/deck/deck_template_file.h"
#include "infra/chat/store/deck_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

json template_json(std::string_view id, std::string_view name, bool active) {
  return {{"id", id}, {"name", name}, {"isActive", active}};
}

CommandResult deck_template_list(CommandContext& ctx, const args::deck_template_list&) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto rows = chat_store::list_deck_templates(v);
    if (!rows) return std::unexpected(map_vault_error(rows.error()));
    json out = json::array();
    for (const auto& row : *rows) out.push_back(template_json(row.id, row.name, row.is_active));
    return out;
  });
}

CommandResult deck_template_save(CommandContext& ctx, const args::deck_template_save& args) {
  auto file = chat_deck::read_deck_template_file(args.path);
  if (!file) {
    if (file.error() == chat_deck::DeckTemplateFileError::io) {
      return std::unexpected(io_error_record());
    }
    return std::unexpected(invalid_input_error("error.invalid_input"));
  }
  const bool activate = args.activate.value_or(true);
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto id = chat_store::save_deck_template(v, file->name, file->bytes, activate);
    if (!id) {
      if (id.error().is_operation("template_invalid")) {
        return std::unexpected(command_error("TEMPLATE_INVALID", "backend.error.template_invalid",
                                             "backend.next.template_invalid", false));
      }
      return std::unexpected(map_vault_error(id.error()));
    }
    return template_json(*id, file->name, activate);
  });
}

CommandResult deck_template_activate(CommandContext& ctx,
                                     const args::deck_template_activate& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto r = chat_store::activate_deck_template(v, args.id); !r) {
      return std::unexpected(map_vault_error(r.error()));
    }
    return json(nullptr);
  });
}

CommandResult deck_template_delete(CommandContext& ctx, const args::deck_template_delete& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto r = chat_store::delete_deck_template(v, args.id); !r) {
      return std::unexpected(map_vault_error(r.error()));
    }
    return json(nullptr);
  });
}

}  // namespace

const CommandHandler deck_template_list_handler = command_handler<deck_template_list>();
const CommandHandler deck_template_save_handler = command_handler<deck_template_save>();
const CommandHandler deck_template_activate_handler = command_handler<deck_template_activate>();
const CommandHandler deck_template_delete_handler = command_handler<deck_template_delete>();

}  // namespace lorvex::gui
