// The provider activation service; see the header.
//
// Lock order: the configuration lock first, then (inside the repository calls) the vault
// connection's mutex, each engine slot's mutex only to take its engine out. The chat services
// are rebuilt after the configuration lock is released.
#include "gui/chat/commands/provider_activation.h"

#include <algorithm>
#include <mutex>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_services.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/embedding/backend_selection.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/version_writer.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/model_limits.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"

namespace lorvex::gui {
namespace {

using providers::ProviderRecord;

// The window a chat model gets when no chat provider is in use, and the output it may then ask.
constexpr std::uint64_t kDefaultChatWindow = 32'768;
// Applies when the output is automatic; a value set by the user is clamped instead, with
// kManualOutputCeiling as the upper end.
constexpr std::uint64_t kDefaultChatOutput = 4'096;
constexpr std::uint64_t kManualOutputCeiling = 8'192;

CommandError provider_not_found_error() {
  return command_error("PROVIDER_NOT_FOUND",
                       i18n::keys::backend::error::provider_not_found_8357aa5e1c,
                       i18n::keys::backend::next::provider_not_found_1c8218d8e4, false);
}

// Shares its code and next step with provider_config_save_error() but has another message key. It
// is the answer for a chat change that was undone, or had nothing to undo, after the settings
// could not be saved.
CommandError chat_config_save_error() {
  return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_d392741bbb, true);
}

// Reported when the settings were not saved and the earlier chat row could not be put back either,
// so the vault and the settings may now name different chat providers.
CommandError rollback_failed_error() {
  return command_error("PROVIDER_ROLLBACK_FAILED",
                       i18n::keys::backend::error::settings_rollback_failed_f132bbfa2a,
                       i18n::keys::backend::next::provider_rollback_failed_d3398bf463, true);
}

CommandError platform_error(std::string_view code, bool retryable) {
  return command_error(code, "backend.error.platform_request_failed",
                       "backend.next.platform_request_failed", retryable);
}

// The platform operation of a model type, or none.
std::optional<std::string_view> platform_operation(std::string_view model_type) {
  if (model_type == "chat") return "chat";
  if (model_type == "image") return "image_generate";
  if (model_type == "video") return "video_generate";
  if (model_type == "speech") return "asr";
  if (model_type == "decision") return "decision";
  // Rerank and embedding end up here as well. The activation pre-check leaves those two types out
  // before it asks for an operation, so they are not refused for having none.
  return std::nullopt;
}

// Empties the slot so that the engine built from the earlier settings is no longer handed out.
// Work that already holds the shared pointer finishes with the old engine.
template <class Engine>
void drop_engine(EngineSlot<Engine>& slot) {
  // Declared outside the locked block so that it outlives the guard. If this is the last
  // reference, the engine's destructor runs after the mutex is free and cannot hold up other users
  // of the slot.
  std::shared_ptr<Engine> dropped;
  {
    std::lock_guard lock(slot.engine_mutex);
    dropped = std::move(slot.engine);
  }
  // `dropped` goes here, outside the lock; a user still holding the engine keeps it alive.
}

// Puts the chat row that was active before back (or none), after the settings that should follow
// a change could not be saved.
std::expected<void, CommandError> restore_chat_row(vault::Vault& vault,
                                                   const std::optional<ProviderRecord>& previous) {
  // This function never returns success, even when the row is put back: the caller's change has
  // failed either way, and the result only says which error to report. With no earlier row,
  // restoring means switching the chat type off.
  const bool restored = previous
                            ? providers::activate_provider_config(vault, previous->id).has_value()
                            : providers::deactivate_provider_type(vault, "chat").has_value();
  if (!restored) return std::unexpected(rollback_failed_error());
  return std::unexpected(chat_config_save_error());
}

// The chat limits of no particular model: a 32,768-token window with an automatic output of
// 4,096 tokens; a configured output is kept within 128..8,192.
void reset_chat_limit_values(config::ChatConfig& chat) {
  // Changes only the values in memory; saving is left to the caller. The automatic flag itself is
  // kept. With a manual output, 100 becomes 128, 2,000 stays and 20,000 becomes 8,192.
  chat.context_tokens = kDefaultChatWindow;
  chat.history_turns = 6;
  chat.max_output_tokens =
      chat.max_output_tokens_auto
          ? kDefaultChatOutput
          : std::clamp<std::uint64_t>(chat.max_output_tokens, 128, kManualOutputCeiling);
}

// Resets the chat limits; the caller holds the configuration lock.
std::expected<void, CommandError> reset_chat_limits(const AppState& state) {
  // The flag decides where the settings come from, and the same flag below decides whether they
  // are written back. A load or save error returns before the rebuild, so the running chat
  // services keep their old limits.
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  reset_chat_limit_values(config->chat);
  if (state.config_file_in_use) {
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                                           i18n::keys::backend::next::config_save_failed_a322912a16,
                                           true));
    }
  }
  rebuild_chat_services(service_handles(state), *config);
  return {};
}

// After an embedding provider was turned off: the engine the settings now select becomes the
// vault's index space and the indexing runner is woken. Every failure is ignored.
void refresh_index_space(const AppState& state) {
  // The cached engine belongs to the provider that was just turned off, so it is dropped before a
  // new one is chosen from the settings.
  drop_engine(state.runtime->embedding_backend);
  auto vault = current_vault(*state.vault_slot);
  if (auto config = load_config_for_command(state.config_file_in_use)) {
    // Opening can fail or give no engine, and the vault may have been closed meanwhile. In each of
    // these cases the active index space is left as it is.
    if (auto engine = embedding::open_embedding_engine(*config, *state.secrets, std::nullopt);
        engine && *engine && vault) {
      // The space is described entirely by the engine's identity, so vectors of another model or
      // another dimension count do not end up in the same space.
      const embedding::EmbeddingIdentity id = (*engine)->identity();
      (void)rag::activate_index_space(
          *vault, rag::IndexState{id.space_id, id.source_kind, id.model_id, id.dimensions});
    }
  }
  // The runner is woken whenever a vault is open, even if no new space was activated above.
  if (vault) library::notify_rag_runner(*vault);
}

// The pre-checks of an activation that end the activation themselves or refuse it. Answers the
// row to return when the activation is complete (speech), none when it goes on.
std::expected<std::optional<ProviderRecord>, CommandError> activation_prechecks(
    const AppState& state, vault::Vault& vault, std::string_view key, const ProviderRecord& row) {
  // The two excluded types have no entry in platform_operation(); without this condition their
  // activation would end in PLATFORM_UPGRADE_REQUIRED.
  if (row.provider_type == providers::kProviderPlatform && row.model_type != "rerank" &&
      row.model_type != "embedding") {
    if (auto item = require_platform_catalog_item(row); !item) {
      return std::unexpected(std::move(item.error()));
    }
  }
  if (row.model_type == "speech") {
    const SpeechHandOver& speech = speech_hand_over();
    // The hook is filled in by other code at run time. While it is unset, speech activation is
    // refused instead of calling an empty function.
    if (!speech.activate) return std::unexpected(command_not_built_error("speech_confirm_cloud"));
    if (auto done = speech.activate(state, row.id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // The hook may have changed the row, so it is read again for the answer. If it can no longer
    // be found, the copy from before the activation is returned.
    auto again = providers::get_provider_config(vault, key);
    if (!again) return std::unexpected(map_vault_error(again.error()));
    return std::optional<ProviderRecord>(*again ? std::move(**again) : row);
  }
  // An OpenAI-compatible embedding provider has to pass a live test before it becomes active. A
  // row whose endpoint is missing or only white space skips the test.
  if (row.model_type == "embedding" && row.provider_type == providers::kProviderOpenAiCompatible &&
      row.endpoint && !helpers::trim_white_space(*row.endpoint).empty()) {
    auto secret = resolve_provider_secret(state, row);
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto tested = run_provider_test(row, helpers::trim_white_space(*row.endpoint), *secret);
    if (!tested) return std::unexpected(std::move(tested.error()));
    // Two outcomes are kept apart: the line above handles a test that could not be carried out,
    // this one a test that ran and gave a negative result with its own message.
    if (!tested->passed) return std::unexpected(provider_test_failed_error(*tested));
  }
  // A success holding an empty optional means "go on". A success holding a row means that the
  // activation is already finished, and activate_provider() returns that row at once.
  return std::optional<ProviderRecord>();
}

}  // namespace

// One shared instance for the process, created on first use and returned by mutable reference so
// that the speech side can install its hooks. Activation uses activate, deactivation uses
// released.
SpeechHandOver& speech_hand_over() {
  static SpeechHandOver hand_over;
  return hand_over;
}

CommandError provider_config_load_error() {
  return command_error("CONFIG_LOAD_FAILED",
                       i18n::keys::backend::error::config_load_failed_73f9d0f7b9,
                       i18n::keys::backend::next::config_load_failed_bab6f7503f, true);
}

CommandError provider_config_save_error() {
  return command_error("CONFIG_SAVE_FAILED",
                       i18n::keys::backend::error::config_save_failed_93444424bf,
                       i18n::keys::backend::next::config_save_failed_d392741bbb, true);
}

CommandError provider_secret_error(providers::ProviderSecretFailure failure) {
  switch (failure) {
    case providers::ProviderSecretFailure::reference_locked:
      return command_error("OP_LOCKED_OR_DENIED", "gui.error.op_locked_or_denied",
                           "gui.next.op_locked_or_denied", true);
    case providers::ProviderSecretFailure::reference_tool_missing:
      // Retrying cannot help while the tool is not installed, so this is the one failure here
      // marked as not retryable.
      return command_error("OP_CLI_NOT_FOUND", "gui.error.op_cli_not_found",
                           "gui.next.op_cli_not_found", false);
    case providers::ProviderSecretFailure::unavailable:
      break;
  }
  // Placed after the switch so that the unavailable case, and a value outside the enum, still
  // produce an error.
  return command_error("KEYCHAIN_ERROR", i18n::keys::backend::error::keychain_error_ebaae1a3b9,
                       i18n::keys::backend::next::keychain_error_6c421d9d1c, true);
}

std::expected<std::string, CommandError> resolve_provider_secret(const AppState& state,
                                                                 const ProviderRecord& row) {
  // The function of the same name in providers does the lookup; this wrapper only turns its
  // failure into an error that a command can return.
  auto key = providers::resolve_provider_secret(*state.secrets, row);
  if (!key) return std::unexpected(provider_secret_error(key.error()));
  return std::move(*key);
}

// Answers the catalog item or the reason there is none, in a fixed order: a type the platform does
// not serve, no account, a failed catalog read, and last a model that the catalog does not list.
std::expected<platform_client::AccountCatalogItem, CommandError> require_platform_catalog_item(
    const ProviderRecord& row) {
  const auto operation = platform_operation(row.model_type);
  if (!operation) {
    return std::unexpected(command_error("PLATFORM_UPGRADE_REQUIRED",
                                         "backend.error.platform_upgrade_required",
                                         "backend.next.platform_upgrade_required", false));
  }
  auto session = platform_client::current_platform_session();
  if (!session) return std::unexpected(platform_error("PLATFORM_NOT_CONNECTED", false));
  // The result has two layers. An outer error means that the catalog could not be read, and its
  // code and retry flag are passed on. An empty inner value means that it was read and the row's
  // model is not in it.
  auto item = platform_client::cached_platform_catalog(*session, *operation, row.model_name);
  if (!item) return std::unexpected(platform_error(item.error().code, item.error().retryable));
  if (!*item) return std::unexpected(platform_error("PLATFORM_MODEL_UNAVAILABLE", false));
  return std::move(**item);
}

// An error is returned only when the test could not be carried out. A provider that fails the test
// is still a successful return, so callers must look at passed as well.
std::expected<connectivity::ProviderTestResult, CommandError> run_provider_test(
    const ProviderRecord& row, std::string_view endpoint, std::string_view key) {
  auto outcome = connectivity::test_provider_connection(row, endpoint, key);
  if (!outcome) {
    return std::unexpected(command_error(
        "PROVIDER_TEST_FAILED", i18n::keys::backend::error::provider_test_failed_24faf96138,
        i18n::keys::backend::next::provider_test_failed_6ebc52d98e, true));
  }
  return std::move(*outcome);
}

CommandError provider_test_failed_error(const connectivity::ProviderTestResult& outcome) {
  CommandError e;
  e.code = "PROVIDER_TEST_FAILED";
  // The message key comes from the test outcome, so the user sees the particular cause, while the
  // code and the next step are the same for each failed test.
  e.message_key = outcome.message_key;
  e.next_step_key = std::string(i18n::keys::backend::next::provider_test_failed_6ebc52d98e);
  for (const auto& [name, value] : outcome.params) e.params[name] = value;
  std::vector<i18n::MessageArg> args;
  // The arguments are built from the copied parameters, where a name given twice keeps its last
  // value, and they serve both the message and the next step.
  for (const auto& [name, value] : e.params) args.push_back({name, value});
  e.message = i18n::format_message(e.message_key, std::span<const i18n::MessageArg>(args));
  e.next_step = i18n::format_message(e.next_step_key, std::span<const i18n::MessageArg>(args));
  e.retryable = true;
  return e;
}

// Works in a fixed order: checks without the configuration lock, then the lock, the settings read,
// the row change in the vault, and last the settings and engines that depend on the row's type.
// Pre-check failures therefore leave the active rows as they were.
std::expected<ProviderRecord, CommandError> activate_provider(const AppState& state,
                                                              std::string_view raw_key) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // Trimmed once here, and the trimmed key is used for each later lookup, so " abc " and "abc"
  // name the same provider.
  const std::string key(helpers::trim_white_space(raw_key));
  if (key.empty()) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_7b61fae10d,
                                         "error.invalid_input_next_step", false));
  }
  // "local" is a reserved key that is refused before the vault is searched, so a row stored under
  // it could not be activated.
  if (key == "local") {
    return std::unexpected(
        command_error("MODEL_UNAVAILABLE", i18n::keys::backend::error::model_unavailable_84369c191f,
                      i18n::keys::backend::next::model_unavailable_13403a90d9, false));
  }
  auto found = providers::get_provider_config(**vault, key);
  if (!found) return std::unexpected(map_vault_error(found.error()));
  if (!*found) return std::unexpected(provider_not_found_error());
  // Runs before the configuration lock is taken, because it may test a provider over the network
  // and other settings changes should not wait for that.
  auto finished = activation_prechecks(state, **vault, key, **found);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (*finished) return std::move(**finished);

  // Read before the activation, which replaces the active row of its type. Afterwards it would be
  // too late to learn which chat row to put back if the settings cannot be saved.
  auto previous = providers::get_active_provider_config(**vault, "chat");
  if (!previous) return std::unexpected(map_vault_error(previous.error()));
  std::unique_lock config_guard(config::config_lock());
  std::optional<config::GlobalConfig> config;
  // The settings are loaded before the vault is changed, so an unreadable file ends the activation
  // with the rows untouched.
  if (state.config_file_in_use) {
    auto loaded = load_config_for_command(true);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  auto row = providers::activate_provider_config(**vault, key);
  if (!row) return std::unexpected(map_vault_error(row.error()));

  if (row->model_type == "chat") {
    if (config) {
      // The default provider is stored by the row's name, while the decision branch stores the
      // row's id. remove_provider() therefore compares with both.
      config->provider.default_ = row->name;
      const providers::ModelLimits limits =
          providers::model_limits_for_provider(chat::stored_provider_of(*row));
      // The window and output limits follow the new model and are saved together with its name, so
      // the file never pairs one model's name with another's limits.
      providers::apply_context_window(config->chat, limits.context, limits.max_output);
      if (auto saved = config::save_global_config(*config); !saved) {
        // The vault already holds the new active row here, so the earlier one is put back to match
        // the unsaved file. The result is always an error and says whether that worked.
        auto restored = restore_chat_row(**vault, *previous);
        return std::unexpected(std::move(restored.error()));
      }
    }
    config_guard.unlock();
    // With a settings file, the values just saved are used. Without one, the configuration is
    // loaded now, and if that fails the rebuild is skipped and the activation still succeeds.
    auto current = config ? std::expected<config::GlobalConfig, CommandError>(*config)
                          : load_config_for_command(false);
    if (current) rebuild_chat_services(service_handles(state), *current);
  } else if (row->model_type == "decision") {
    if (config) {
      config->decision.model = row->id;
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
      config_guard.unlock();
      // The vault may have been closed since the start of the call, so it is looked up again
      // before the chat services are rebuilt.
      if (current_vault(*state.vault_slot)) rebuild_chat_services(service_handles(state), *config);
    }
  } else if (row->model_type == "rerank") {
    if (config) {
      // For rerank the settings hold only the switch, not the row; which provider to use is
      // recorded by the active row in the vault.
      config->rerank.enabled = true;
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
    }
    config_guard.unlock();
    drop_engine(state.runtime->reranker);
  } else if (row->model_type == "embedding") {
    // Nothing in the settings changes for an embedding provider. The lock is released early and
    // only the cached engine has to go.
    config_guard.unlock();
    drop_engine(state.runtime->embedding_backend);
  }
  return std::move(*row);
}

std::expected<void, CommandError> deactivate_provider(const AppState& state,
                                                      const std::optional<std::string>& key) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  std::unique_lock config_guard(config::config_lock());
  std::optional<ProviderRecord> row;
  // A missing key and a key that finds no row both leave row empty, which leads to the chat branch
  // at the end of the function.
  if (key) {
    if (auto found = providers::get_provider_config(**vault, *key); found && *found) {
      row = std::move(**found);
    }
  }
  if (row) {
    // Deactivation works by model type. The row found by the key supplies that type, and the
    // branches below then clear the settings and engines that belong to it.
    if (auto off = providers::deactivate_provider_type(**vault, row->model_type); !off) {
      return std::unexpected(map_vault_error(off.error()));
    }
    if (row->model_type == "chat") return reset_chat_limits(state);
    if (row->model_type == "rerank") {
      if (state.config_file_in_use) {
        if (auto config = config::load_global_config()) {
          config->rerank.enabled = false;
          if (auto saved = config::save_global_config(*config); !saved) {
            return std::unexpected(config_save_error(saved.error()));
          }
        }
      }
      config_guard.unlock();
      drop_engine(state.runtime->reranker);
      return {};
    }
    if (row->model_type == "speech") {
      if (state.config_file_in_use) {
        // The speech setting is cleared only if it names this row, so a model chosen elsewhere in
        // the meantime is kept.
        if (auto config = config::load_global_config(); config && config->speech.model == row->id) {
          config->speech.model.clear();
          if (auto saved = config::save_global_config(*config); !saved) {
            return std::unexpected(config_save_error(saved.error()));
          }
        }
      }
      config_guard.unlock();
      drop_engine(state.runtime->speech_engine);
      // Called after the engine is dropped and the lock released, so the hook may take the
      // configuration lock itself. It is optional: an unset hook is skipped.
      if (speech_hand_over().released) speech_hand_over().released(state);
      return {};
    }
    if (row->model_type == "decision") {
      if (!state.config_file_in_use) return {};
      auto config = config::load_global_config();
      // The row is already off in the vault, so settings that cannot be read do not turn the
      // deactivation into an error.
      if (!config) return {};
      config->decision.model.clear();
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
      config_guard.unlock();
      if (current_vault(*state.vault_slot)) rebuild_chat_services(service_handles(state), *config);
      return {};
    }
    if (row->model_type == "embedding") {
      // Released first because the refresh loads the settings and may open an engine, which should
      // not happen while other settings changes are kept waiting.
      config_guard.unlock();
      refresh_index_space(state);
    }
    // Image and video rows end here: no setting or cached engine handled in this file follows
    // them, so switching off the row is enough.
    return {};
  }

  // No row: the chat type is turned off, with the settings that followed it.
  auto previous = providers::get_active_provider_config(**vault, "chat");
  // As in activation, the active chat row and the settings are both read before the vault is
  // changed, so that a failure up to that point changes nothing and a later one can be undone.
  if (!previous) return std::unexpected(map_vault_error(previous.error()));
  std::optional<config::GlobalConfig> config;
  if (state.config_file_in_use) {
    auto loaded = load_config_for_command(true);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  if (auto off = providers::deactivate_provider_type(**vault, "chat"); !off) {
    return std::unexpected(map_vault_error(off.error()));
  }
  if (!config) return {};
  config->provider.default_.reset();
  reset_chat_limit_values(config->chat);
  if (auto saved = config::save_global_config(*config); !saved) {
    // With no chat row active before, the vault is already in its earlier state, so the save error
    // is reported without a restore.
    if (!*previous) return std::unexpected(chat_config_save_error());
    return restore_chat_row(**vault, *previous);
  }
  config_guard.unlock();
  rebuild_chat_services(service_handles(state), *config);
  return {};
}

std::expected<void, CommandError> remove_provider(const AppState& state,
                                                  const ProviderRecord& row) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // The deleted record is returned and is needed below: the row is gone from the vault by then,
  // and its key is found through this record.
  auto deleted = providers::delete_provider_config(**vault, row.id);
  if (!deleted) return std::unexpected(map_vault_error(deleted.error()));
  // Platform rows are skipped because they have no key of their own to remove.
  if (row.provider_type != providers::kProviderPlatform) {
    if (auto removed = providers::delete_provider_key(*state.secrets, *deleted); !removed) {
      return std::unexpected(
          command_error("KEYCHAIN_ERROR", i18n::keys::backend::error::keychain_error_3b19c7a8b0,
                        i18n::keys::backend::next::keychain_error_272ac744a9, true));
    }
  }
  if (!state.config_file_in_use) return {};
  std::unique_lock config_guard(config::config_lock());
  // Loaded only after the lock is taken, so the change below starts from the current settings and
  // does not overwrite a save made by someone else in between.
  auto config = config::load_global_config();
  if (!config) {
    return std::unexpected(provider_config_load_error());
  }
  // A setting can refer to a row in two ways: activation writes the name for the default provider
  // and the id for the decision model. Testing one alone would leave a reference to a deleted row
  // behind.
  const auto names_row = [&](std::string_view value) {
    return value == row.id || value == row.name;
  };
  bool changed = false;
  // Kept apart from changed because only a cleared decision model leads to a rebuild of the chat
  // services here; clearing the default provider just has to be saved.
  bool decision_changed = false;
  if (config->provider.default_ && names_row(*config->provider.default_)) {
    config->provider.default_.reset();
    changed = true;
  }
  if (!config->decision.model.empty() && names_row(config->decision.model)) {
    config->decision.model.clear();
    changed = decision_changed = true;
  }
  // When no setting named the row, the file is not written, so removing an unused provider cannot
  // fail on a save.
  if (!changed) return {};
  if (auto saved = config::save_global_config(*config); !saved) {
    return std::unexpected(provider_config_save_error());
  }
  config_guard.unlock();
  // The rebuild comes after the save and the unlock, uses the settings just written, and is
  // skipped if the vault has been closed in the meantime.
  if (decision_changed && current_vault(*state.vault_slot)) {
    rebuild_chat_services(service_handles(state), *config);
  }
  return {};
}

}  // namespace lorvex::gui
