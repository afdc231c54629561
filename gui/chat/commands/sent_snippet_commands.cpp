// `chat_sent_snippets`: the knowledge passages that went with a stored message, one per citation
// in stored order (none merged, filtered or reordered), as the page lists them under the
// message. Reads only; takes no side of the vault access gate.
#include <nlohmann/json.hpp>

#include "gui/chat/chat_error_map.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/store/message_reads.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

CommandResult chat_sent_snippets(CommandContext& ctx, const args::chat_sent_snippets& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto message = chat_store::load_chat_message(v, args.messageId);
    if (!message) return std::unexpected(map_chat_store_error(message.error()));
    json out = json::array();
    for (const auto& c : message->citations) {
      out.push_back(json{{"ref", c.ref},
                         {"title", c.title},
                         {"headingPath", c.heading_path},
                         {"text", c.excerpt}});
    }
    return out;
  });
}

}  // namespace

const CommandHandler chat_sent_snippets_handler =
    command_handler<chat_sent_snippets>(i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb);

}  // namespace lorvex::gui
