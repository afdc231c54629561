// The decision engine commands of the model settings: save the engine choice and its threshold
// (`decision_save_config`), store the keys of the two keyed services (`decision_save_zaz_key`,
// `decision_save_devazuvu_key`) and test an engine (`decision_test_connection`). The status
// (`decision_get_status`) is in model_provider_commands.cpp beside the other model reads.
//
// Keys go straight to the secret store (service "com.corvane.lorvex.provider", accounts
// "decision-zaz" and "decision-devazuvu"); no answer, record or log line carries one, and there
// is no command that reads one back. The settings save holds `config::config_lock()` from its
// load to its save and releases it before the provider row and the chat services follow.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_services.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/decision/decision_probe.h"
#include "infra/decision/remote_decision.h"
#include "infra/decision/rerank_judge.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform/secret_store.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

CommandError keychain_unavailable_error() {
  return command_error("KEYCHAIN_UNAVAILABLE",
                       i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba,
                       i18n::keys::backend::next::keychain_unavailable_c0f79e3c06, true);
}

// The saved model follows into the vault: the decision row it names becomes the active one;
// any other value (a built-in engine, off) leaves no decision row active. Failures are ignored:
// the file holds the choice, and the next vault open aligns the rows again.
void follow_decision_row(vault::Vault& vault, const std::string& model) {
  if (!model.empty()) {
    auto row = providers::get_provider_config(vault, model);
    if (row && *row && (*row)->model_type == "decision" &&
        providers::activate_provider_config(vault, model)) {
      return;
    }
  }
  (void)providers::deactivate_provider_type(vault, "decision");
}

CommandResult decision_save_config(CommandContext& ctx, const args::decision_save_config& args) {
  const AppState& state = ctx.state;
  const std::string model =
      args.model == "rerank" ? std::string(decision::kRerankJudgeModelId) : args.model;
  config::GlobalConfig saved;
  {
    std::lock_guard lock(config::config_lock());
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto set = config::set_config_value(*config, "decision.model", model); !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
    // The shortest text that reads back as the same 32-bit float.
    const std::string score = fmt::format("{}", static_cast<float>(args.minScore));
    if (auto set = config::set_config_value(*config, "decision.min_score", score); !set) {
      return std::unexpected(invalid_config_input_error(set.error()));
    }
    if (state.config_file_in_use) {
      if (auto written = config::save_global_config(*config); !written) {
        return std::unexpected(config_save_error(written.error()));
      }
    }
    saved = std::move(*config);
  }
  if (auto vault = current_vault(*state.vault_slot)) {
    follow_decision_row(*vault, model);
    rebuild_chat_services(service_handles(state), saved);
  }
  return json::object();
}

// Stores one service key: trimmed, refused when blank, under the shared side of the vault gate
// (a vault being opened or closed makes the command wait for nothing and answer VAULT_BUSY).
CommandResult save_decision_key(const AppState& state, std::string_view account,
                                const std::string& key) {
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  const std::string_view trimmed = helpers::trim_white_space(key);
  if (trimmed.empty()) {
    return std::unexpected(invalid_input_error("error.invalid_input"));
  }
  if (!state.secrets->set(platform::kProviderSecretService, account, trimmed)) {
    return std::unexpected(keychain_unavailable_error());
  }
  return json::object();
}

CommandResult decision_save_zaz_key(CommandContext& ctx, const args::decision_save_zaz_key& args) {
  return save_decision_key(ctx.state, decision::kZazKeyAccount, args.key);
}

CommandResult decision_save_devazuvu_key(CommandContext& ctx,
                                         const args::decision_save_devazuvu_key& args) {
  return save_decision_key(ctx.state, decision::kDevazuvuKeyAccount, args.key);
}

// The connected platform account's send for the relay engine; none without an account.
std::optional<decision::PlatformDecisionSend> platform_decision_send() {
  auto client = platform_client::current_platform_session();
  if (!client) return std::nullopt;
  return [client](std::string_view path, std::string_view body)
             -> std::expected<decision::PlatformDecisionAnswer, decision::PlatformDecisionError> {
    auto answer = platform_client::platform_json_call(*client, "POST", path, body);
    if (!answer) {
      return std::unexpected(
          decision::PlatformDecisionError{answer.error().code, answer.error().http_status});
    }
    return decision::PlatformDecisionAnswer{answer->status, std::move(answer->body)};
  };
}

CommandResult decision_test_connection(CommandContext& ctx,
                                       const args::decision_test_connection& args) {
  const AppState& state = ctx.state;
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string target = args.target.value_or(config->decision.model);
  auto vault = current_vault(*state.vault_slot);
  decision::DecisionTestSources sources;
  sources.secrets = state.secrets;
  sources.vault = vault.get();
  sources.platform = platform_decision_send();
  const decision::DecisionProbeResult result = decision::probe_decision_engine(
      decision::decision_test_engine(target, config->decision, sources));
  json out = json::object();
  out["ok"] = result.ok;
  out["latencyMs"] = result.latency_ms;
  if (!result.ok) out["errorCode"] = result.error_code;
  return out;
}

}  // namespace

// A failed worker of these commands answers IO_ERROR.
const CommandHandler decision_save_config_handler = command_handler<decision_save_config>();
const CommandHandler decision_save_zaz_key_handler = command_handler<decision_save_zaz_key>();
const CommandHandler decision_save_devazuvu_key_handler =
    command_handler<decision_save_devazuvu_key>();
const CommandHandler decision_test_connection_handler = command_handler<decision_test_connection>();

}  // namespace lorvex::gui
