// The status commands the chat page reads; see the header.
//
// None of these commands takes the vault access gate or needs an open vault; without one they
// report the vault-less values. The retrieval status record itself is gui/rag_status.h's.
#include "gui/chat/commands/retrieval_status_commands.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/events.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/rag_status.h"
#include "gui/vault_access.h"
#include "infra/catalog/chat_models.h"
#include "infra/media_settings/generation_settings.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// A 32-bit setting written as the shortest decimal that reads back as the same float.
json shortest_float_json(float value) {
  // NaN and infinity have no JSON number and are answered as null.
  if (!std::isfinite(value)) return json(nullptr);
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return json(static_cast<double>(value));
  double out = 0;
  // Reading the short text back as a double is what keeps the digits short: 0.7f becomes "0.7" and
  // then the double 0.7, while a direct cast would show 0.699999988079071.
  std::from_chars(text, end, out);
  return json(out);
}

// Answers the record without sending an event; publish_rag_status below is the variant that also
// sends it. The vault may be null, which gives the values for no open vault.
CommandResult rag_status(CommandContext& ctx, const args::rag_status&) {
  auto status =
      build_rag_status(service_handles(ctx.state), current_vault(*ctx.state.vault_slot), false);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

CommandResult rag_perf_get_config(CommandContext& ctx, const args::rag_perf_get_config&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Stays false without an open vault, so the page is not offered video before a provider can be
  // looked up.
  bool video = false;
  if (auto vault = current_vault(*ctx.state.vault_slot)) {
    auto provider = media::resolve_video_provider(*vault, nullptr);
    // Two levels to check: the lookup itself can fail, and a successful lookup can still find no
    // provider. Both count as not available and neither fails the command.
    video = provider && provider->has_value();
  }
  // References into the loaded configuration, which must stay alive until the record is complete.
  const auto& p = config->performance;
  const auto& c = config->chat;
  // The camelCase keys are what the page reads, so renaming a configuration field must leave them
  // unchanged.
  json performance = json::object();
  performance["accelerator"] = p.accelerator;
  performance["rerankDevice"] = p.rerank_device;
  performance["indexThreads"] = p.index_threads;
  performance["chatThreads"] = p.chat_threads;
  performance["chatPrefillChunk"] = p.chat_prefill_chunk;
  performance["memoryBudgetMb"] = p.memory_budget_mb;
  performance["vectorPrecision"] = p.vector_precision;
  json chat = json::object();
  chat["contextTokens"] = c.context_tokens;
  chat["maxOutputTokens"] = c.max_output_tokens;
  chat["maxOutputTokensAuto"] = c.max_output_tokens_auto;
  chat["agentTokenBudget"] = c.agent_token_budget;
  chat["historyTurns"] = c.history_turns;
  chat["autoFailover"] = c.auto_failover;
  chat["pptxMaxSlides"] = c.pptx_max_slides;
  chat["deckMaxImages"] = c.deck_max_images;
  chat["deckVideoEnabled"] = c.deck_video_enabled;
  chat["maxAttachmentImages"] = c.max_attachment_images;
  // Derived from the vault, not from the configuration. It can be false while deckVideoEnabled is
  // true, when the user has switched video on but no provider is set up.
  chat["deckVideoAvailable"] = video;
  chat["contextCompactionThreshold"] = c.context_compaction_threshold;
  // The one value here that passes through the shortest decimal form, so that the page shows 0.7
  // as it was set.
  chat["temperature"] = shortest_float_json(c.temperature);
  chat["groundedOnlyDefault"] = c.grounded_only_default;
  chat["showThinking"] = c.show_thinking;
  chat["webSearchToolbarVisible"] = c.web_search_toolbar_visible;
  chat["disabledTools"] = c.disabled_tools;
  chat["disabledSkills"] = c.disabled_skills;
  json network = json::object();
  network["connectTimeoutSecs"] = config->network.connect_timeout_secs;
  json out = json::object();
  // The parts are moved in, so performance, chat and network must not be read after this point.
  out["performance"] = std::move(performance);
  out["chat"] = std::move(chat);
  out["network"] = std::move(network);
  return out;
}

CommandResult chat_model_status(CommandContext& ctx, const args::chat_model_status& args) {
  const std::optional<std::string>& engine = args.engine;
  const std::optional<std::string>& model_id = args.modelId;
  // The llama engine is assumed unless the caller names one. A named engine is parsed first, and
  // an unknown name ends the command before any model is looked up.
  bool is_llama = true;
  if (engine) {
    auto parsed = parse_chat_engine(*engine);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    is_llama = *parsed;
  } else if (!model_id || model_id->empty()) {
    auto config = load_config_for_command(ctx.state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
  }
  // The model id may still be absent or empty here; the resolver gets it unchanged together with
  // the engine choice and answers a catalogue entry or the error to return.
  auto entry = resolve_local_chat_model(is_llama, model_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto status = build_chat_model_status(service_handles(ctx.state), is_llama, **entry);
  if (!status) return std::unexpected(std::move(status.error()));
  return chat_model_status_json(*status);
}

}  // namespace

// Builds the record for the vault passed in, not for the one in the state's slot, so the caller
// decides which vault is reported.
std::expected<json, CommandError> publish_rag_status(const AppState& state,
                                                     const std::shared_ptr<vault::Vault>& vault) {
  auto status = build_rag_status(service_handles(state), vault, true);
  // A failed build sends no event: the page keeps its last record and only the caller learns of
  // the error.
  if (!status) return status;
  // The event and the return value carry the same record, so a caller can answer with it without
  // building it a second time.
  emit_app_event(*state.events, AppEvent::RagStatus, *status);
  return status;
}

// A failed worker of these commands answers IO_ERROR.
const CommandHandler rag_status_handler = command_handler<rag_status>();
const CommandHandler rag_perf_get_config_handler = command_handler<rag_perf_get_config>();
const CommandHandler chat_model_status_handler = command_handler<chat_model_status>();

}  // namespace lorvex::gui
