// `rag_perf_save_config`: the retrieval, chat and network settings of the settings page, saved in
// one call that takes effect at once.
//
// Every given value is checked before anything is written: the three groups are read into one
// ordered list of (configuration key, text), each set through the configuration's single-key
// setter (the one place ranges and choices are enforced); then the answer length is recomputed
// when it is automatic, and the window is checked against the answer budget. The first refusal
// ends the call naming its key, and config.toml is left as it was. The load, the changes and the
// save happen under `config::config_lock()`, so saves running side by side (this command or any
// other writer of config.toml) never lose each other's values.
//
// After the save the loaded embedding back end and reranker are dropped (their next use loads
// them under the new settings), the open vault's index gets the new memory settings and its
// runner is woken, the chat services are rebuilt from the new configuration, and the answer is
// the fresh retrieval status, also sent as lorvex://rag-status.
#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gui/chat/chat_services.h"
#include "gui/command_family.h"
#include "gui/perf/perf_settings.h"
#include "gui/vault_access.h"
#include "gui/vault_runtime.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/library/version_writer.h"
#include "infra/prompts/chat_window.h"
#include "infra/providers/model_limits.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

enum class FieldType { text, unsigned64, unsigned32, float32, boolean, text_list };

struct SettingField {
  std::string_view json_key;
  FieldType type;
  std::string_view config_key;
};

// The fields of each group, in the order they are applied.
constexpr SettingField kPerformanceFields[] = {
    {"accelerator", FieldType::text, "performance.accelerator"},
    {"gpuDeviceId", FieldType::text, "performance.gpu_device_id"},
    {"indexThreads", FieldType::unsigned64, "performance.index_threads"},
    {"rerankDevice", FieldType::text, "performance.rerank_device"},
    {"chatThreads", FieldType::unsigned64, "performance.chat_threads"},
    {"chatPrefillChunk", FieldType::unsigned64, "performance.chat_prefill_chunk"},
    {"memoryBudgetMb", FieldType::unsigned64, "performance.memory_budget_mb"},
    {"vectorPrecision", FieldType::text, "performance.vector_precision"},
};
constexpr SettingField kChatFields[] = {
    {"contextTokens", FieldType::unsigned64, "chat.context_tokens"},
    {"maxOutputTokens", FieldType::unsigned64, "chat.max_output_tokens"},
    {"maxOutputTokensAuto", FieldType::boolean, "chat.max_output_tokens_auto"},
    {"agentTokenBudget", FieldType::unsigned64, "chat.agent_token_budget"},
    {"historyTurns", FieldType::unsigned64, "chat.history_turns"},
    {"autoFailover", FieldType::boolean, "chat.auto_failover"},
    {"pptxMaxSlides", FieldType::unsigned64, "chat.pptx_max_slides"},
    {"deckMaxImages", FieldType::unsigned64, "chat.deck_max_images"},
    {"deckVideoEnabled", FieldType::boolean, "chat.deck_video_enabled"},
    {"maxAttachmentImages", FieldType::unsigned64, "chat.max_attachment_images"},
    {"contextCompactionThreshold", FieldType::unsigned32, "chat.context_compaction_threshold"},
    {"temperature", FieldType::float32, "chat.temperature"},
    {"groundedOnlyDefault", FieldType::boolean, "chat.grounded_only_default"},
    {"showThinking", FieldType::boolean, "chat.show_thinking"},
    {"webSearchToolbarVisible", FieldType::boolean, "chat.web_search_toolbar_visible"},
    {"disabledTools", FieldType::text_list, "chat.disabled_tools"},
    {"disabledSkills", FieldType::text_list, "chat.disabled_skills"},
};
constexpr SettingField kNetworkFields[] = {
    {"connectTimeoutSecs", FieldType::unsigned64, "network.connect_timeout_secs"},
};

// The settings a call gives, in the order they are applied, and which of the window's inputs it
// gave.
struct SettingsChange {
  std::vector<std::pair<std::string, std::string>> values;
  bool gave_context_tokens = false;
  bool gave_max_output_tokens = false;
};

std::string float_text(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(text, end);
}

// The text of one value, or the reason its JSON type is refused.
std::expected<std::string, std::string> field_text(const SettingField& field, const json& value) {
  switch (field.type) {
    case FieldType::text:
      if (value.is_string()) return value.get<std::string>();
      return std::unexpected("expected a string");
    case FieldType::boolean:
      if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
      return std::unexpected("expected a boolean");
    case FieldType::unsigned64:
    case FieldType::unsigned32:
      if (value.is_number_unsigned() ||
          (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        const std::uint64_t n = value.get<std::uint64_t>();
        if (field.type == FieldType::unsigned32 && n > UINT32_MAX) {
          return std::unexpected("the value is out of range for a 32-bit unsigned integer");
        }
        return std::to_string(n);
      }
      if (value.is_number_integer()) return std::unexpected("expected a non-negative integer");
      return std::unexpected("expected an unsigned integer");
    case FieldType::float32:
      if (value.is_number()) return float_text(static_cast<float>(value.get<double>()));
      return std::unexpected("expected a number");
    case FieldType::text_list: {
      if (!value.is_array()) return std::unexpected("expected an array of strings");
      std::string joined;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) return std::unexpected("expected an array of strings");
        if (i > 0) joined += ',';
        joined += value[i].get<std::string>();
      }
      return joined;
    }
  }
  return std::unexpected("unsupported value");
}

// Reads one group (absent or null: nothing); a value of the wrong JSON type refuses the call.
std::expected<void, Rejection> read_group(std::string_view group_key,
                                          const std::optional<json>& group,
                                          std::span<const SettingField> fields,
                                          SettingsChange& change) {
  if (!group || group->is_null()) return {};
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(
        Rejection::text(invalid_args_text("rag_perf_save_config", group_key, reason)));
  };
  if (!group->is_object()) return refuse("expected an object");
  for (const SettingField& field : fields) {
    const auto found = group->find(field.json_key);
    if (found == group->end() || found->is_null()) continue;
    auto text = field_text(field, *found);
    if (!text) return refuse(std::string(field.json_key) + ": " + text.error());
    if (field.json_key == "contextTokens") change.gave_context_tokens = true;
    if (field.json_key == "maxOutputTokens") change.gave_max_output_tokens = true;
    change.values.emplace_back(field.config_key, std::move(*text));
  }
  return {};
}

// The changed configuration, checked, saved under the configuration lock; nothing is written
// when a value or the window is refused.
std::expected<config::GlobalConfig, CommandError> save_checked_settings(
    const AppState& state, const SettingsChange& change, vault::Vault* vault) {
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  for (const auto& [key, value] : change.values) {
    if (auto refused = set_setting(*config, key, value)) return std::unexpected(*refused);
  }
  auto& chat = config->chat;
  if (chat.max_output_tokens_auto && !change.gave_max_output_tokens) {
    chat.max_output_tokens = providers::max_output_for_window(
        chat, chat.context_tokens, providers::active_chat_max_output(vault));
  }
  if (change.gave_context_tokens || change.gave_max_output_tokens) {
    if (auto fits = prompts::check_chat_window(chat); !fits) {
      return std::unexpected(invalid_config_input_error(fits.error()));
    }
  }
  if (auto failed = save_when_in_use(state, *config)) return std::unexpected(*failed);
  return std::move(*config);
}

CommandResult rag_perf_save_config(CommandContext& ctx, const args::rag_perf_save_config& args) {
  SettingsChange change;
  if (auto read = read_group("performance", args.performance, kPerformanceFields, change); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = read_group("chat", args.chat, kChatFields, change); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = read_group("network", args.network, kNetworkFields, change); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::shared_ptr<vault::Vault> vault = open_vault(ctx.state);
  auto config = save_checked_settings(ctx.state, change, vault.get());
  if (!config) return std::unexpected(std::move(config.error()));
  // The next embedding and rerank load under the new settings.
  drop_retrieval_engines(*ctx.state.runtime);
  if (vault) {
    if (auto retrieval = rag::retrieval_state_for(vault)) {
      apply_index_memory_settings(*retrieval, *config);
    }
    library::notify_rag_runner(*vault);
    rebuild_chat_services(service_handles(ctx.state), *config);
  }
  auto status = publish_perf_rag_status(ctx.state);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(*status);
}

}  // namespace

const CommandHandler rag_perf_save_config_handler = command_handler<rag_perf_save_config>();

}  // namespace lorvex::gui
