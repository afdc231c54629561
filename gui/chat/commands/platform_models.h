// What the platform commands share: the eight purposes the guided platform setup walks, the
// catalogue item record the page receives, the naming of platform provider rows, the re-index
// check of a platform embedding model, and the reconciliation that keeps stored platform rows in
// line with the connected account's catalogue.
//
// Platform provider rows (provider type "corvane_platform") carry no key: their requests go
// through the connected account's platform session. They are written only here and by the
// platform commands, never by the provider configuration command.
//
// Reconciliation runs are serialised by one process-wide mutex; a run holds neither the
// configuration lock nor a vault lock across rows, so commands may change rows between two rows
// of a run. Configuration references that follow a renamed row are moved under
// `config::config_lock()`, like every other writer of config.toml.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/platform_client/catalog_records.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::gui {

struct PlatformPurpose {
  std::string_view operation;   // the catalogue operation
  std::string_view model_type;  // the provider row's model type
};

// The purposes of the guided platform setup, in the order the page shows them.
inline constexpr PlatformPurpose PLATFORM_SETUP_PURPOSES[] = {
    {"chat", "chat"},           {"image_generate", "image"},  {"video_generate", "video"},
    {"asr", "speech"},          {"decision", "decision"},     {"rerank", "rerank"},
    {"embedding", "embedding"}, {"web_search", "web_search"},
};

// The model type of a catalogue operation, and the operation of a model type, by the table
// above; none for what the table does not list.
std::optional<std::string_view> model_type_of_operation(std::string_view operation);
std::optional<std::string_view> operation_of_model_type(std::string_view model_type);

// A catalogue item as the page receives it.
struct PlatformCatalogItemView {
  std::string catalog_id;
  std::string operation;
  std::string label;        // the item's label when it has a visible character, else the id
  std::string description;  // trimmed
  std::string model_name;
  std::uint64_t dimensions = 0;
  platform_client::AccountCatalogCapabilities capabilities;
  std::int64_t max_output_tokens = 0;
  std::uint64_t video_max_duration_seconds = 0;
  std::uint64_t image_max_count = 0;
  std::vector<config::ThinkingEffort> thinking_levels;
  std::optional<config::ThinkingEffort> thinking_default;
  bool requires_reindex = false;
  bool operator==(const PlatformCatalogItemView&) const = default;
};

PlatformCatalogItemView to_catalog_item_view(platform_client::AccountCatalogItem item);
// The page's JSON object of one item (camelCase keys, every key present).
nlohmann::json catalog_item_view_json(const PlatformCatalogItemView& view);
nlohmann::json catalog_item_views_json(std::span<const PlatformCatalogItemView> views);

// The name of a platform row: "Corvane · " and the trimmed label (or `fallback` when the label is
// blank); rerank rows carry the bare label.
std::string platform_row_name(std::string_view label, std::string_view fallback,
                              std::string_view model_type);

// The record of a failed platform request: its own code and retryable flag, worded as a platform
// request failure.
CommandError platform_request_error(std::string_view code, bool retryable);
CommandError platform_request_error(const platform_client::PlatformCallError& error);
// PLATFORM_TASK_FAILED: the blocking work of a platform command did not complete.
CommandError platform_task_failed_error();

// Whether making the platform embedding model of `selection` the vault's embedding source would
// leave the embeddings of the active index space behind: false without an open vault, without an
// active space, for a selection without model name or dimensions, for a space without embedded
// chunks, or when the model names the active space itself.
std::expected<bool, CommandError> platform_embedding_requires_reindex(
    const AppState& state, const PlatformCatalogItemView& selection);

// Brings the stored platform rows of the open vault in line with the connected account's freshly
// fetched catalogue: rows of withdrawn models are turned off and removed, a row that duplicates
// another row of the same model is merged into it, the others get the catalogue's id, name and
// vision flag. True when a row was removed, merged or rewritten; false at once without a platform
// session. Stops at the first error; what was changed before stays changed.
std::expected<bool, CommandError> reconcile_platform_models(const AppState& state);

// Moves `provider.default` and `decision.model` from a row's old name to its new one (exact
// matches), saves, and rebuilds the chat services of an open vault. Nothing with the settings
// file off or equal names.
std::expected<void, CommandError> rename_provider_references(const AppState& state,
                                                             std::string_view old_name,
                                                             std::string_view new_name);

// Runs one reconciliation on a thread of its own (the start of the platform client calls it
// after the account session was made current); the outcome is dropped. The thread keeps its own
// copy of the state's handles until it ends, and calls `finished` (when given) as its last step.
void reconcile_in_background(const AppState& state, std::function<void()> finished = {});

}  // namespace lorvex::gui
