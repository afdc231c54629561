// The slide preview commands: one slide of a document's PowerPoint original, of a deck file made
// in a chat, or of the deck an agent task is still writing, as the preview record the page draws.
//
// Invariants: nothing is cached or written; every call reads the bytes (or the draft) again. A
// slide that cannot be shown is SLIDE_PREVIEW_FAILED whatever the cause, with no detail; a
// document or task with nothing to preview answers null. None of them takes the vault access
// gate. A negative index is refused like any argument of the wrong type.
#include <nlohmann/json.hpp>

#include "gui/chat/chat_error_map.h"
#include "gui/command_args.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/deck/agent_deck_preview.h"
#include "infra/slide_preview/slide_sources.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

CommandError slide_preview_failed() {
  return command_error("SLIDE_PREVIEW_FAILED", "backend.error.slide_preview_failed",
                       "backend.next.slide_preview_failed", false);
}

CommandError failure_error(const slide_preview::SlideSourceFailure& failure) {
  return failure.store ? map_chat_store_error(*failure.store) : slide_preview_failed();
}

// The index as the page gave it, refused like a wrongly typed argument when negative.
std::expected<std::uint64_t, Rejection> slide_index(std::string_view command, std::int64_t index) {
  if (index >= 0) return static_cast<std::uint64_t>(index);
  return std::unexpected(Rejection::text(invalid_args_text(
      command, "index", "invalid value: integer `" + std::to_string(index) + "`, expected u64")));
}

CommandResult document_slide(CommandContext& ctx, const args::document_slide& args) {
  auto index = slide_index(args.command, args.index);
  if (!index) return std::unexpected(std::move(index.error()));
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto slide = slide_preview::document_slide_preview(v, args.docId, *index);
    if (!slide) return std::unexpected(failure_error(slide.error()));
    if (!*slide) return json(nullptr);
    return slide_preview::slide_preview_json(**slide);
  });
}

CommandResult chat_file_slide(CommandContext& ctx, const args::chat_file_slide& args) {
  auto index = slide_index(args.command, args.index);
  if (!index) return std::unexpected(std::move(index.error()));
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto slide = slide_preview::chat_file_slide_preview(v, args.fileId, *index);
    if (!slide) return std::unexpected(failure_error(slide.error()));
    return slide_preview::slide_preview_json(*slide);
  });
}

CommandResult agent_deck_slide(CommandContext& ctx, const args::agent_deck_slide& args) {
  auto index = slide_index(args.command, args.index);
  if (!index) return std::unexpected(std::move(index.error()));
  // The configuration first: its slide limit is the deck's.
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::uint64_t limit = config->chat.pptx_max_slides;
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto slide = chat_deck::agent_deck_slide_preview(v, args.taskId, *index, limit);
    if (!slide) return std::unexpected(failure_error(slide.error()));
    if (!*slide) return json(nullptr);
    return slide_preview::slide_preview_json(**slide);
  });
}

}  // namespace

const CommandHandler document_slide_handler = command_handler<document_slide>();
const CommandHandler chat_file_slide_handler = command_handler<chat_file_slide>();
const CommandHandler agent_deck_slide_handler = command_handler<agent_deck_slide>();

}  // namespace lorvex::gui
