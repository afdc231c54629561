// The shared parts of the platform commands and the platform model reconciliation; see the
// header.
#include "gui/chat/commands/platform_models.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/vault_access.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"

namespace lorvex::gui {
namespace {

using providers::ProviderRecord;

// Goes in front of every row name built by platform_row_name except a rerank row's. The
// reconciliation compares stored names with freshly built ones, so changing this text makes it
// treat existing prefixed rows as out of line.
constexpr std::string_view kPlatformNamePrefix = "Corvane · ";

// The model types the reconciliation keeps in line, with the operation each is looked up under.
// Embedding rows are matched on model name and dimensions by their own commands and left alone.
std::optional<std::string_view> reconciled_operation(std::string_view model_type) {
  // Besides embedding, a type that no purpose maps to an operation also comes back as nullopt, and
  // the reconciliation skips such rows rather than treating them as withdrawn.
  if (model_type == "embedding") return std::nullopt;
  return operation_of_model_type(model_type);
}

// Serialises reconciliation runs, since a background run and one started by a command can overlap.
// The function-local static is built on first use, which the language makes thread-safe.
std::mutex& reconcile_mutex() {
  static std::mutex mutex;
  return mutex;
}

nlohmann::json effort_json(config::ThinkingEffort effort) {
  return nlohmann::json(std::string(config::thinking_effort_word(effort)));
}

}  // namespace

// The first matching purpose in table order wins. Web search is left out on purpose, so it gives
// nullopt just like an unknown operation; callers can't tell the two apart.
std::optional<std::string_view> model_type_of_operation(std::string_view operation) {
  for (const PlatformPurpose& p : PLATFORM_SETUP_PURPOSES) {
    if (p.operation == operation && p.operation != "web_search") return p.model_type;
  }
  return std::nullopt;
}

// The reverse lookup, here filtering on the model type instead of the operation. Where several
// purposes share a model type, the first one in the table decides the operation.
std::optional<std::string_view> operation_of_model_type(std::string_view model_type) {
  for (const PlatformPurpose& p : PLATFORM_SETUP_PURPOSES) {
    if (p.model_type == model_type && p.model_type != "web_search") return p.operation;
  }
  return std::nullopt;
}

// Takes the item by value so its strings can be moved into the view. It does not set
// requires_reindex, because that answer depends on the open vault and comes from
// platform_embedding_requires_reindex.
PlatformCatalogItemView to_catalog_item_view(platform_client::AccountCatalogItem item) {
  PlatformCatalogItemView view;
  // A blank label falls back to the catalogue id, so "  " with id "m1" shows as "m1". This must
  // run before catalog_id is moved out below. Trimming only decides the fallback: a label that has
  // text is kept with its surrounding spaces.
  view.label =
      helpers::trim_white_space(item.label).empty() ? item.catalog_id : std::move(item.label);
  view.description = std::string(helpers::trim_white_space(item.description));
  view.catalog_id = std::move(item.catalog_id);
  view.operation = std::move(item.operation);
  view.model_name = std::move(item.model_name);
  view.dimensions = item.dimensions;
  view.capabilities = item.capabilities;
  view.max_output_tokens = item.max_output_tokens;
  view.video_max_duration_seconds = item.video_max_duration_seconds;
  view.image_max_count = item.image_max_count;
  view.thinking_levels = std::move(item.thinking_levels);
  view.thinking_default = item.thinking_default;
  return view;
}

nlohmann::json catalog_item_view_json(const PlatformCatalogItemView& view) {
  // Starting from an explicit array makes a model without thinking levels serialise as [] and not
  // as null.
  nlohmann::json levels = nlohmann::json::array();
  for (config::ThinkingEffort e : view.thinking_levels) levels.push_back(effort_json(e));
  // nlohmann reads a brace list of pairs that each start with a string as an object, which also
  // applies to the nested capabilities. An unset thinking default is written as null, so the key
  // is present either way.
  return nlohmann::json{
      {"catalogId", view.catalog_id},
      {"operation", view.operation},
      {"label", view.label},
      {"description", view.description},
      {"modelName", view.model_name},
      {"dimensions", view.dimensions},
      {"capabilities",
       {{"stream", view.capabilities.stream},
        {"thinking", view.capabilities.thinking},
        {"vision", view.capabilities.vision},
        {"tools", view.capabilities.tools}}},
      {"maxOutputTokens", view.max_output_tokens},
      {"videoMaxDurationSeconds", view.video_max_duration_seconds},
      {"imageMaxCount", view.image_max_count},
      {"thinkingLevels", std::move(levels)},
      {"thinkingDefault",
       view.thinking_default ? effort_json(*view.thinking_default) : nlohmann::json(nullptr)},
      {"requiresReindex", view.requires_reindex},
  };
}

nlohmann::json catalog_item_views_json(std::span<const PlatformCatalogItemView> views) {
  nlohmann::json out = nlohmann::json::array();
  for (const PlatformCatalogItemView& v : views) out.push_back(catalog_item_view_json(v));
  return out;
}

// Builds the name a platform row is expected to carry. The label is trimmed first and the fallback
// is used if nothing is left. The reconciliation passes the catalogue id as fallback and compares
// the result exactly, so any other code that names rows must use this function too.
std::string platform_row_name(std::string_view label, std::string_view fallback,
                              std::string_view model_type) {
  std::string_view base = helpers::trim_white_space(label);
  if (base.empty()) base = fallback;
  if (model_type == "rerank") return std::string(base);
  std::string name(kPlatformNamePrefix);
  name += base;
  return name;
}

// Every platform failure shares one message and one next step; only the code and the retryable
// flag tell them apart.
CommandError platform_request_error(std::string_view code, bool retryable) {
  return command_error(code, "backend.error.platform_request_failed",
                       "backend.next.platform_request_failed", retryable);
}

CommandError platform_request_error(const platform_client::PlatformCallError& error) {
  return platform_request_error(error.code, error.retryable);
}

CommandError platform_task_failed_error() {
  return platform_request_error("PLATFORM_TASK_FAILED", true);
}

// Tells whether choosing this model would leave the existing index unusable, by comparing the
// embedding space it would produce with the active one. Cases with nothing to compare answer
// false: no open vault, no active index, an incomplete selection, settings that fail validation,
// or an index without chunks. Only failed vault reads become errors.
std::expected<bool, CommandError> platform_embedding_requires_reindex(
    const AppState& state, const PlatformCatalogItemView& selection) {
  auto vault = current_vault(*state.vault_slot);
  if (!vault) return false;
  auto active = rag::active_index_state(*vault);
  if (!active) return std::unexpected(map_vault_error(active.error()));
  // Two layers: the outer result holds a read failure, the inner one is empty when no index is
  // active.
  if (!*active) return false;
  if (helpers::trim_white_space(selection.model_name).empty() || selection.dimensions == 0) {
    return false;
  }
  // The space id is derived from these settings, so they must be filled the same way as for real
  // platform embedding; a different provider_id, for instance, could make an unchanged model look
  // like a new space.
  embedding::RemoteEmbeddingSettings settings;
  settings.provider_id = std::string(rag::kPlatformSpaceEndpoint);
  settings.model = selection.model_name;
  settings.dimensions = selection.dimensions;
  settings.platform = true;
  auto identity = embedding::validate_embedding_endpoint(settings);
  if (!identity) return false;
  auto counts = rag::compute_index_counts(*vault, (*active)->space_id);
  if (!counts) return std::unexpected(map_vault_error(counts.error()));
  // An active space with zero indexed chunks has nothing to rebuild, so even a different model
  // needs no reindex.
  if (counts->indexed_chunks == 0) return false;
  return identity->space_id != (*active)->space_id;
}

// Settings refer to a provider by name, so a renamed or merged row would leave them pointing at
// nothing. Both the default provider and the decision model are checked, and the file is written
// only if one of them matched.
std::expected<void, CommandError> rename_provider_references(const AppState& state,
                                                             std::string_view old_name,
                                                             std::string_view new_name) {
  if (!state.config_file_in_use || old_name == new_name) return {};
  // Held from load to save so that another writer's change can't slip in between and be
  // overwritten. It is a unique_lock so it can be released early.
  std::unique_lock config_guard(config::config_lock());
  auto config = config::load_global_config();
  if (!config) {
    return std::unexpected(provider_config_load_error());
  }
  bool changed = false;
  if (config->provider.default_ && *config->provider.default_ == old_name) {
    config->provider.default_ = std::string(new_name);
    changed = true;
  }
  if (config->decision.model == old_name) {
    config->decision.model = std::string(new_name);
    changed = true;
  }
  if (!changed) return {};
  if (auto saved = config::save_global_config(*config); !saved) {
    return std::unexpected(provider_config_save_error());
  }
  // The file is already saved, so the lock is let go before the services are rebuilt from the
  // config in memory. Without an open vault there is no rebuild.
  config_guard.unlock();
  if (current_vault(*state.vault_slot)) rebuild_chat_services(service_handles(state), *config);
  return {};
}

namespace {

// One platform row whose model the catalogue no longer offers: off when it was in use, then gone.
std::expected<void, CommandError> drop_withdrawn_row(const AppState& state,
                                                     const ProviderRecord& row) {
  // Deactivation comes first; if it fails, the row is not removed.
  if (row.is_active) {
    if (auto off = deactivate_provider(state, row.id); !off) {
      return std::unexpected(std::move(off.error()));
    }
  }
  return remove_provider(state, row);
}

// Merges `row` into `keeper`, another row of the same model: the activation and the settings that
// named `row` move to `keeper`, then `row` goes.
std::expected<void, CommandError> merge_into(const AppState& state, vault::Vault& vault,
                                             const ProviderRecord& row,
                                             const ProviderRecord& keeper) {
  // Deletion comes last: the keeper takes over the activation and the settings first, so a failure
  // on the way leaves `row` in the vault and no setting names a deleted row.
  if (row.is_active) {
    if (auto active = activate_provider(state, keeper.id); !active) {
      return std::unexpected(std::move(active.error()));
    }
  }
  if (auto moved = rename_provider_references(state, row.name, keeper.name); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (auto deleted = providers::delete_provider_config(vault, row.id); !deleted) {
    return std::unexpected(map_vault_error(deleted.error()));
  }
  return {};
}

}  // namespace

// Brings the stored platform rows in line with the catalogue and returns true if any row was
// dropped, merged or saved. Without a session it returns false and touches nothing. An error ends
// the run at that row, while changes to earlier rows stay in place.
std::expected<bool, CommandError> reconcile_platform_models(const AppState& state) {
  auto session = platform_client::current_platform_session();
  if (!session) return false;
  std::lock_guard run(reconcile_mutex());
  // Must succeed before any row is looked at, because a row missing from the catalogue gets
  // deleted; a failed fetch must not look like an empty catalogue.
  if (auto fetched = platform_client::fetch_platform_catalog(*session, true); !fetched) {
    return std::unexpected(platform_request_error(fetched.error()));
  }
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto listed = providers::list_provider_configs(**vault);
  if (!listed) return std::unexpected(map_vault_error(listed.error()));
  const std::vector<ProviderRecord>& rows = *listed;

  bool changed = false;
  for (const ProviderRecord& row : rows) {
    if (row.provider_type != providers::kProviderPlatform) continue;
    const auto operation = reconciled_operation(row.model_type);
    if (!operation) continue;
    // The item found may carry a catalogue id different from the row's stored model name, which is
    // why the two are compared below. A row storing "a" whose lookup yields id "b" is moved to
    // "b".
    auto item = platform_client::find_catalog_item(*session, *operation, row.model_name);
    if (!item) {
      if (auto dropped = drop_withdrawn_row(state, row); !dropped) {
        return std::unexpected(std::move(dropped.error()));
      }
      changed = true;
      continue;
    }
    const std::string expected_name =
        platform_row_name(item->label, item->catalog_id, row.model_type);
    // Vision is recorded for chat rows only; any other type expects false whatever the catalogue
    // says.
    const bool expected_vision = row.model_type == "chat" && item->capabilities.vision;
    if (row.model_name == item->catalog_id && row.name == expected_name &&
        row.supports_vision == expected_vision) {
      continue;
    }
    // Another row of the same type already stores the target id, so updating this one would leave
    // two rows for one model.
    const auto duplicate = std::find_if(rows.begin(), rows.end(), [&](const ProviderRecord& r) {
      return r.id != row.id && r.provider_type == providers::kProviderPlatform &&
             r.model_type == row.model_type && r.model_name == item->catalog_id;
    });
    if (duplicate != rows.end()) {
      if (auto merged = merge_into(state, **vault, row, *duplicate); !merged) {
        return std::unexpected(std::move(merged.error()));
      }
      changed = true;
      continue;
    }
    // Checked against rows of every provider, not just platform ones. If the name is taken, the
    // row keeps its old name but still gets the new model id and vision flag.
    const bool name_held = std::any_of(rows.begin(), rows.end(), [&](const ProviderRecord& r) {
      return r.id != row.id && r.name == expected_name;
    });
    // Model id, vision flag and, if free, the name come from the catalogue; id, endpoint,
    // activation, type and dimensions are carried over from the row so that saving doesn't reset
    // them.
    providers::ProviderConfigInput input;
    input.id = row.id;
    input.name = name_held ? row.name : expected_name;
    input.provider_type = std::string(providers::kProviderPlatform);
    input.endpoint = row.endpoint;
    input.model_name = item->catalog_id;
    input.is_active = row.is_active;
    input.supports_vision = expected_vision;
    input.model_type = row.model_type;
    input.dimensions = row.dimensions;
    if (auto saved = providers::save_provider_config(**vault, input); !saved) {
      return std::unexpected(map_vault_error(saved.error()));
    }
    // Does nothing when the row kept its name, as the old and new names are then equal.
    if (auto moved = rename_provider_references(state, row.name, input.name); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    changed = true;
  }
  return changed;
}

// Returns at once and drops the result, errors included. `finished` runs on the background thread,
// also after a failed run or one without changes, so it must not assume the caller's thread or
// success. It is not called if the thread can't be started.
void reconcile_in_background(const AppState& state, std::function<void()> finished) {
  try {
    // The state is captured by copy because the detached thread can outlive the caller's
    // reference.
    std::thread([state, finished = std::move(finished)] {
      (void)reconcile_platform_models(state);
      if (finished) finished();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the next start of the platform client or the command reconciles instead.
  }
}

}  // namespace lorvex::gui
