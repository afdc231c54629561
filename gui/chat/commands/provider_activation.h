// The provider activation service: the one place that changes which stored provider is in use,
// shared by the provider commands (and later the platform commands).
//
// - `activate_provider` makes a row the active provider of its model type after the checks that
//   must pass first (a platform model the account offers, a speech provider's readiness through
//   the speech hand-over, an external embedding endpoint's connection test), writes the settings
//   that follow the active provider (`provider.default` and the chat limits for chat,
//   `decision.model` for decision, `rerank.enabled` for rerank), puts the rows back when the chat
//   settings cannot be saved, and refreshes the services that held the old provider.
// - `deactivate_provider` turns a model type off and resets what followed it.
// - `remove_provider` deletes a row, its key and the settings that named it.
//
// Every change of config.toml here is one load-change-save under `config::config_lock()`, the
// lock every writer of the file holds; nothing here calls back into a routine that takes it while
// holding it. Keys are read through the provider secrets and never leave this service.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/connectivity/provider_check.h"
#include "infra/platform_client/catalog_records.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/provider_secrets.h"

namespace lorvex::gui {

// The record of a provider key that could not be had (OP_LOCKED_OR_DENIED, OP_CLI_NOT_FOUND,
// KEYCHAIN_ERROR).
CommandError provider_secret_error(providers::ProviderSecretFailure failure);
// CONFIG_LOAD_FAILED / CONFIG_SAVE_FAILED of the config.toml edits that follow provider rows
// (the active provider and decision model names); both retryable.
CommandError provider_config_load_error();
CommandError provider_config_save_error();

// The provider's key for use: `providers::resolve_provider_secret` with its failure as a record.
std::expected<std::string, CommandError> resolve_provider_secret(
    const AppState& state, const providers::ProviderRecord& row);

std::expected<providers::ProviderRecord, CommandError> activate_provider(const AppState& state,
                                                                         std::string_view key);
// With a key: turns off the model type of that row (whichever row of it is active) and resets
// what followed it. Without one, or when no row matches: turns off the chat type, clears
// `provider.default` and resets the chat limits, putting the chat row back when that save fails.
std::expected<void, CommandError> deactivate_provider(const AppState& state,
                                                      const std::optional<std::string>& key);
// Deletes the row (already read by the caller), then its key (platform rows have none), then the
// `provider.default` and `decision.model` settings that named it. The row stays deleted when a
// later step fails.
std::expected<void, CommandError> remove_provider(const AppState& state,
                                                  const providers::ProviderRecord& row);

// The platform catalogue item of a platform row's model (PLATFORM_UPGRADE_REQUIRED for a model
// type without platform operation, PLATFORM_NOT_CONNECTED without an account, the catalogue's own
// failure, PLATFORM_MODEL_UNAVAILABLE when not offered).
std::expected<platform_client::AccountCatalogItem, CommandError> require_platform_catalog_item(
    const providers::ProviderRecord& row);

// One connection test of the row at `endpoint` with `key`; PROVIDER_TEST_FAILED when the test
// could not run at all (its cause is dropped). A test that ran is returned, passed or not.
std::expected<connectivity::ProviderTestResult, CommandError> run_provider_test(
    const providers::ProviderRecord& row, std::string_view endpoint, std::string_view key);
// PROVIDER_TEST_FAILED worded by the failed test's own message key and parameters.
CommandError provider_test_failed_error(const connectivity::ProviderTestResult& outcome);

// The speech hand-over: the speech family installs it. `activate` makes the speech provider with
// that id the one in use (its key, its data-boundary confirmation, its row and settings);
// `released` unloads the speech engine and announces the speech status. Without an installed
// `activate`, a speech provider cannot be activated (COMMAND_NOT_BUILT naming the speech family).
struct SpeechHandOver {
  std::function<std::expected<void, CommandError>(const AppState&, const std::string& id)> activate;
  std::function<void(const AppState&)> released;
};
SpeechHandOver& speech_hand_over();

}  // namespace lorvex::gui
