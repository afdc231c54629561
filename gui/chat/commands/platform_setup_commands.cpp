// The guided platform setup: its status (for each of the eight purposes, whether the platform or
// a provider of the user's own serves it, and which platform models could) and its apply, which
// commits one decision for all eight purposes at once.
//
// Apply validates everything against a freshly fetched catalogue before it writes anything; the
// platform rows of every platform purpose are then written in one transaction, and the
// configuration is saved under the configuration lock. When that save fails the provider rows are
// put back as they were, so rows and settings never disagree; only when putting them back fails
// too do the new rows stay (PROVIDER_ROLLBACK_FAILED). Services are refreshed only after both
// were written.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/commands/platform_models.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/version_writer.h"
#include "infra/media_settings/platform_relay_options.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/model_limits.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using platform_client::AccountCatalogItem;
using providers::ProviderRecord;

// Reports and applies the guided platform setup. Status combines the configuration, the active
// provider rows and the platform catalogue into one entry per purpose. Apply parses the choices,
// reduces them to the platform purposes, resolves each to a catalogue item, builds rows and
// configuration changes in memory, and only then writes the rows followed by the settings. Web
// search is the exception throughout: it lives in the configuration alone and has no provider row.
// Purposes set to custom are checked but get no row or setting of their own written.
constexpr std::uint64_t kSetupChatWindow = 32'768;
// Handed to `apply_context_window` together with the window above when chat is set to the
// platform; the output share is one eighth of the window, 4,096 of 32,768.
constexpr std::uint64_t kSetupChatOutput = 4'096;

// Runs the work on the calling thread and turns a thrown standard exception into
// PLATFORM_TASK_FAILED. Errors the work returns itself pass through unchanged.
template <class Work>
CommandResult setup_task(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception&) {
    return std::unexpected(platform_task_failed_error());
  }
}

// Takes the engine out of its slot so the slot is empty for the next user. Another holder of the
// shared pointer keeps the old engine alive until it lets go.
template <class Engine>
void empty_engine_slot(EngineSlot<Engine>& slot) {
  // Declared outside the locked block on purpose: if this is the last reference, the engine is
  // destroyed after `engine_mutex` has been released, so a slow teardown does not block users of
  // the slot.
  std::shared_ptr<Engine> dropped;
  {
    std::lock_guard lock(slot.engine_mutex);
    dropped = std::move(slot.engine);
  }
}

// ---- status ----

CommandResult platform_setup_status(CommandContext& ctx, const args::platform_setup_status&) {
  return setup_task([&]() -> CommandResult {
    const AppState& state = ctx.state;
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    // Status works without a vault too: no active rows are read then, and `vaultReady` is false.
    auto vault = current_vault(*state.vault_slot);
    std::vector<AccountCatalogItem> catalog;
    // Without a session the catalogue stays empty and each purpose is reported with no items. A
    // failed fetch with a session is different: it fails the whole command, so an outage is not
    // shown as an empty offer.
    if (auto session = platform_client::current_platform_session()) {
      auto items = platform_client::fetch_platform_catalog(*session, true);
      if (!items) return std::unexpected(platform_request_error(items.error()));
      catalog = std::move(*items);
    }
    json purposes = json::array();
    for (const PlatformPurpose& purpose : PLATFORM_SETUP_PURPOSES) {
      std::vector<PlatformCatalogItemView> views;
      for (const AccountCatalogItem& item : catalog) {
        // The item is copied because the view takes it by value and the catalogue is walked again
        // for the next purpose.
        if (item.operation == purpose.operation) views.push_back(to_catalog_item_view(item));
      }
      if (purpose.model_type == "embedding") {
        for (PlatformCatalogItemView& view : views) {
          // Asked per view, since two embedding models can differ in the answer: the one that
          // names the active index space needs no re-index while its neighbour may.
          auto needed = platform_embedding_requires_reindex(state, view);
          if (!needed) return std::unexpected(std::move(needed.error()));
          view.requires_reindex = *needed;
        }
      }
      std::optional<ProviderRecord> active;
      if (vault) {
        auto row = providers::get_active_provider_config(*vault, purpose.model_type);
        if (!row) return std::unexpected(map_vault_error(row.error()));
        active = std::move(*row);
      }
      // "custom" is the fallback, so it is also reported when no row is active for the purpose or
      // no vault is open.
      std::string mode = "custom";
      json current = nullptr;
      // Mode and catalogue id are read separately from the settings, so a stored id is reported
      // even while the mode is custom.
      if (purpose.operation == "web_search") {
        if (config->web_search.provider == "platform") mode = "platform";
        if (config->web_search.platform_catalog_id) {
          current = *config->web_search.platform_catalog_id;
        }
      } else if (active && active->provider_type == providers::kProviderPlatform) {
        mode = "platform";
        if (purpose.model_type != "embedding") {
          // Platform rows other than embedding ones store the catalogue id as their model name, so
          // it can be returned directly.
          current = active->model_name;
        } else if (active->dimensions) {
          // An embedding row stores the real model name, so its catalogue id has to be looked up
          // by name and dimensions. When no listed item matches, or no account is connected, the
          // mode is still platform but the id stays null.
          for (const PlatformCatalogItemView& view : views) {
            if (view.model_name == active->model_name &&
                static_cast<std::int64_t>(view.dimensions) == *active->dimensions) {
              current = view.catalog_id;
              break;
            }
          }
        }
      }
      purposes.push_back(json{{"operation", purpose.operation},
                              {"modelType", purpose.model_type},
                              {"currentMode", mode},
                              {"currentCatalogId", std::move(current)},
                              {"items", catalog_item_views_json(views)}});
    }
    const auto& consent = config->ui.platform_setup_consent;
    return json{{"vaultReady", vault != nullptr},
                {"connected", platform_client::current_platform_session() != nullptr},
                {"setupConsent", consent ? json(*consent) : json(nullptr)},
                {"purposes", std::move(purposes)}};
  });
}

// ---- apply ----

struct SetupChoice {
  // Purpose and mode are kept exactly as sent. Trimming, lower-casing the mode and checking
  // against the table happen later in `platform_purposes`.
  std::string purpose;
  std::string mode;
  std::optional<std::string> catalog_id;
};

// Reads `choices`: an array whose elements are objects with exactly the keys purpose, mode and
// an optional catalogId (string or null), or arrays of two or three values in that order.
std::expected<std::vector<SetupChoice>, Rejection> read_setup_choices(const json& value) {
  // Each refusal names the `choices` argument, and the first malformed element ends the reading,
  // so no partial list is returned.
  const auto refused = [](std::string_view reason) {
    return std::unexpected(
        Rejection::text(invalid_args_text("platform_setup_apply", "choices", reason)));
  };
  if (!value.is_array()) return refused("invalid type: expected a sequence");
  std::vector<SetupChoice> out;
  for (const json& element : value) {
    SetupChoice choice;
    // Answers whether the value has an acceptable type. Null is accepted and leaves the id unset,
    // the same as leaving it out.
    const auto read_id = [&](const json& v) {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      choice.catalog_id = v.get<std::string>();
      return true;
    };
    if (element.is_array()) {
      // The size is tested first, so the element accesses behind it are in range. ["chat",
      // "platform"] and ["chat", "platform", null] both pass and give no id; ["chat"] is refused.
      if (element.size() < 2 || element.size() > 3 || !element[0].is_string() ||
          !element[1].is_string() || (element.size() == 3 && !read_id(element[2]))) {
        return refused("invalid value: expected struct PlatformSetupChoice");
      }
      choice.purpose = element[0].get<std::string>();
      choice.mode = element[1].get<std::string>();
      out.push_back(std::move(choice));
      continue;
    }
    if (!element.is_object()) return refused("invalid type: expected struct PlatformSetupChoice");
    bool has_purpose = false, has_mode = false;
    for (const auto& [key, v] : element.items()) {
      if (key == "purpose" && v.is_string()) {
        choice.purpose = v.get<std::string>();
        has_purpose = true;
      } else if (key == "mode" && v.is_string()) {
        choice.mode = v.get<std::string>();
        has_mode = true;
      } else if (key == "catalogId" && read_id(v)) {
      } else if (key == "purpose" || key == "mode" || key == "catalogId") {
        return refused("invalid type for `" + key + "`");
      } else {
        return refused("unknown field `" + key + "`");
      }
    }
    // Flags are used rather than empty strings, so a key that is present but blank gets past the
    // parser and is judged by `platform_purposes`.
    if (!has_purpose) return refused("missing field `purpose`");
    if (!has_mode) return refused("missing field `mode`");
    out.push_back(std::move(choice));
  }
  return out;
}

// Covers an unknown or repeated purpose, an unknown mode and a missing purpose alike. Not
// retryable, since the same choices would fail again.
CommandError setup_incomplete_error() {
  return command_error("PLATFORM_SETUP_INCOMPLETE", "backend.error.platform_setup_incomplete",
                       "backend.next.platform_setup_incomplete", false);
}

// Despite its message keys this is not limited to web search: it is returned for any platform
// purpose without a usable catalogue item.
CommandError selection_required_error() {
  return command_error("PLATFORM_SELECTION_REQUIRED",
                       "backend.error.platform_search_selection_required",
                       "backend.next.platform_search_selection_required", false);
}

// The platform purposes of valid choices (operation -> trimmed catalogue id, none when not given);
// PLATFORM_SETUP_INCOMPLETE unless the eight purposes each come exactly once with a known mode.
std::expected<std::map<std::string, std::optional<std::string>>, CommandError> platform_purposes(
    const std::vector<SetupChoice>& choices) {
  // Custom choices never enter this map, though they count in `seen`. An empty map is therefore a
  // valid result: all eight purposes were set to custom.
  std::map<std::string, std::optional<std::string>> platform;
  std::set<std::string> seen;
  for (const SetupChoice& c : choices) {
    const std::string purpose(helpers::trim_white_space(c.purpose));
    const bool known =
        std::any_of(std::begin(PLATFORM_SETUP_PURPOSES), std::end(PLATFORM_SETUP_PURPOSES),
                    [&](const PlatformPurpose& p) { return p.operation == purpose; });
    // The insertion doubles as the duplicate check. It uses the trimmed text, so "chat" and " chat
    // " count as the same purpose and the second is refused.
    if (!known || !seen.insert(purpose).second) return std::unexpected(setup_incomplete_error());
    // Case and surrounding blanks do not matter here: " Platform " is read as "platform".
    const std::string mode = helpers::ascii_lower(std::string(helpers::trim_white_space(c.mode)));
    if (mode != "platform" && mode != "custom") return std::unexpected(setup_incomplete_error());
    if (mode == "platform") {
      std::optional<std::string> id;
      // A blank id is treated like a missing one, which lets `resolve_selections` pick the item if
      // the purpose has exactly one.
      if (c.catalog_id && !helpers::trim_white_space(*c.catalog_id).empty()) {
        id = std::string(helpers::trim_white_space(*c.catalog_id));
      }
      platform.emplace(purpose, std::move(id));
    }
  }
  // `seen` holds only known, distinct purposes, so reaching the table's size proves that each one
  // is present.
  if (seen.size() != std::size(PLATFORM_SETUP_PURPOSES)) {
    return std::unexpected(setup_incomplete_error());
  }
  return platform;
}

// The row one platform purpose writes, and whether it is a new one.
struct PlatformProviderRow {
  providers::ProviderActivation row;
  // Decides whether the row's id goes into the list of added rows that the rollback needs, as the
  // snapshot cannot contain a row that did not exist yet.
  bool is_new = true;
};

// Looks for a stored platform row of the same model and fills a complete row from the catalogue
// item. When one is found its id and media options are kept, so references by id stay valid and
// the user's options survive; otherwise the row gets a new id. Nothing is written here.
std::expected<PlatformProviderRow, CommandError> build_platform_provider_row(
    vault::Vault& vault, const platform_client::PlatformClient& session,
    const PlatformCatalogItemView& selection, std::string_view model_type) {
  auto rows = providers::list_provider_configs_by_type(vault, model_type);
  if (!rows) return std::unexpected(map_vault_error(rows.error()));
  const bool embedding = model_type == "embedding";
  // Points into `rows`, so that list must stay alive and unchanged until the row has been built.
  const ProviderRecord* reused = nullptr;
  for (const ProviderRecord& r : *rows) {
    if (r.provider_type != providers::kProviderPlatform) continue;
    // Embedding rows need both name and dimensions to match: the same model at 1024 and at 1536
    // dimensions makes two different rows. Other rows are matched by catalogue id alone.
    const bool same = embedding
                          ? r.model_name == selection.model_name && r.dimensions &&
                                *r.dimensions == static_cast<std::int64_t>(selection.dimensions)
                          : r.model_name == selection.catalog_id;
    if (same) {
      reused = &r;
      break;
    }
  }
  PlatformProviderRow out;
  providers::ProviderActivation& row = out.row;
  out.is_new = reused == nullptr;
  row.id = reused ? reused->id : common::new_uuid_v4();
  // The fallback for a blank label is the same value that becomes `model_name` below, so the row
  // always gets a name tied to its model.
  row.name = platform_row_name(selection.label,
                               embedding ? selection.model_name : selection.catalog_id, model_type);
  row.provider_type = std::string(providers::kProviderPlatform);
  row.endpoint = session.base_endpoint;
  row.model_name = embedding ? selection.model_name : selection.catalog_id;
  row.model_type = std::string(model_type);
  // The vision flag is kept to chat rows, the same rule reconciliation follows; otherwise the next
  // run would rewrite the row.
  row.supports_vision = model_type == "chat" && selection.capabilities.vision;
  if (embedding) row.dimensions = static_cast<std::int64_t>(selection.dimensions);
  if (reused) row.image_size = reused->image_size;
  const bool video = model_type == "video";
  // Each video option is settled separately, so a reused row that lacks only one keeps the others
  // and takes a default for the missing one.
  if (reused && reused->video_aspect_ratio) {
    row.video_aspect_ratio = reused->video_aspect_ratio;
  } else if (video) {
    row.video_aspect_ratio = "16:9";
  }
  if (reused && reused->video_resolution) {
    row.video_resolution = reused->video_resolution;
  } else if (video) {
    row.video_resolution = "720p";
  }
  if (reused && reused->video_duration) {
    row.video_duration = reused->video_duration;
  } else if (video) {
    const std::uint64_t max = selection.video_max_duration_seconds;
    // The default is 5 seconds unless the model's limit is shorter: a limit of 3 gives 3 and 4
    // gives 4, while 8 gives 5. A limit of 0 also gives 5.
    row.video_duration = max >= 1 && max <= 4 ? static_cast<std::uint32_t>(max) : 5u;
  }
  return out;
}

// Resolves the selection of each platform purpose, in table order; the first failure decides.
std::expected<std::map<std::string, PlatformCatalogItemView>, CommandError> resolve_selections(
    const platform_client::PlatformClient& session, const std::vector<AccountCatalogItem>& items,
    const std::map<std::string, std::optional<std::string>>& platform) {
  std::map<std::string, PlatformCatalogItemView> selections;
  for (const PlatformPurpose& purpose : PLATFORM_SETUP_PURPOSES) {
    auto chosen = platform.find(std::string(purpose.operation));
    // Purposes set to custom are absent from the map and are skipped, so they get no selection and
    // no write.
    if (chosen == platform.end()) continue;
    std::optional<AccountCatalogItem> item;
    if (chosen->second) {
      // An id given by the page is looked up for this operation, so one that finds no item ends in
      // the selection error below rather than in another model.
      item = platform_client::find_catalog_item(session, purpose.operation, *chosen->second);
    } else {
      std::vector<const AccountCatalogItem*> candidates;
      for (const AccountCatalogItem& i : items) {
        if (i.operation == purpose.operation) candidates.push_back(&i);
      }
      // Without an id the choice is made only when it is unambiguous: one item for the operation
      // is taken, while none or two or more need a decision from the user.
      if (candidates.size() == 1) item = *candidates.front();
    }
    if (!item) return std::unexpected(selection_required_error());
    PlatformCatalogItemView view = to_catalog_item_view(std::move(*item));
    // An embedding row is stored and recognised by model name and dimensions, so an item lacking
    // either could not be matched to its row later.
    if (purpose.model_type == "embedding" &&
        (helpers::trim_white_space(view.model_name).empty() || view.dimensions == 0)) {
      return std::unexpected(selection_required_error());
    }
    selections.emplace(std::string(purpose.operation), std::move(view));
  }
  return selections;
}

// Returned only after the provider rows were put back, so rows and settings are as before and the
// same request can be sent again.
CommandError setup_config_save_error() {
  return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_a322912a16, true);
}

CommandError setup_rollback_failed_error() {
  return command_error("PROVIDER_ROLLBACK_FAILED",
                       i18n::keys::backend::error::settings_rollback_failed_f132bbfa2a,
                       i18n::keys::backend::next::provider_rollback_failed_d3398bf463, true);
}

// The order matters: checks that can refuse come first, then rows, then settings, then the
// services. Up to the row write each return leaves both vault and config.toml untouched. The
// purposes are validated only after the vault, session and catalogue checks, so those errors win
// when several apply.
CommandResult apply_platform_setup(const AppState& state, const std::vector<SetupChoice>& choices,
                                   bool reindex_confirmed) {
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = current_vault(*state.vault_slot);
  if (!vault) {
    return std::unexpected(command_error("PLATFORM_SETUP_VAULT_REQUIRED",
                                         "backend.error.platform_setup_vault_required",
                                         "backend.next.platform_setup_vault_required", true));
  }
  auto session = platform_client::current_platform_session();
  if (!session) return std::unexpected(platform_request_error("PLATFORM_NOT_CONNECTED", false));
  auto items = platform_client::fetch_platform_catalog(*session, true);
  if (!items) return std::unexpected(platform_request_error(items.error()));
  auto platform = platform_purposes(choices);
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto selections = resolve_selections(*session, *items, *platform);
  if (!selections) return std::unexpected(std::move(selections.error()));
  if (auto embedding = selections->find("embedding"); embedding != selections->end()) {
    auto needed = platform_embedding_requires_reindex(state, embedding->second);
    if (!needed) return std::unexpected(std::move(needed.error()));
    // The confirmation counts only when a re-index is really needed. The error is not retryable as
    // it stands: the page has to ask the user and call again with the flag set.
    if (*needed && !reindex_confirmed) {
      return std::unexpected(command_error("PLATFORM_EMBEDDING_REINDEX_REQUIRED",
                                           "backend.error.platform_embedding_reindex_required",
                                           "backend.next.platform_embedding_reindex_required",
                                           false));
    }
  }

  // Held from loading the settings until they are saved; otherwise a change saved by another
  // command in between would be overwritten with the older copy. A `unique_lock` is used because
  // it is released before the end of the function, while early returns release it on their own.
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Rows and the `config` copy are only prepared in this loop, so a refusal halfway through drops
  // both without any rollback.
  std::vector<PlatformProviderRow> rows;
  for (const PlatformPurpose& purpose : PLATFORM_SETUP_PURPOSES) {
    auto found = selections->find(std::string(purpose.operation));
    if (found == selections->end()) continue;
    const PlatformCatalogItemView& selection = found->second;
    if (purpose.operation == "web_search") {
      config->web_search.provider = "platform";
      config->web_search.platform_catalog_id = selection.catalog_id;
      config->web_search.platform_consent = "accepted";
      continue;
    }
    auto built = build_platform_provider_row(*vault, *session, selection, purpose.model_type);
    if (!built) return std::unexpected(std::move(built.error()));
    const providers::ProviderActivation& row = built->row;
    if (purpose.model_type == "chat") {
      // The chat default refers to its row by name, so it depends on `rename_provider_references`
      // whenever the row is renamed. The speech setting below stores the row id, which a rename
      // does not affect.
      config->provider.default_ = row.name;
      providers::apply_context_window(config->chat, kSetupChatWindow, kSetupChatOutput);
    } else if (purpose.model_type == "image") {
      // A size can only come from a reused row, as a new row is built without one. It is checked
      // again here because a kept value has not been tested against the platform in this run.
      if (!media::platform_image_size_allowed(row.image_size.value_or(""))) {
        return std::unexpected(command_error("INVALID_INPUT", "error.invalid_input",
                                             "error.invalid_input_next_step", false));
      }
    } else if (purpose.model_type == "video") {
      // Defaults and values kept from a reused row are both checked against the limit of the item
      // just fetched, since a stored duration may predate the current catalogue entry.
      const std::optional<std::uint64_t> duration =
          row.video_duration ? std::optional<std::uint64_t>(*row.video_duration) : std::nullopt;
      if (!media::platform_video_options_allowed(
              selection.video_max_duration_seconds, row.video_aspect_ratio.value_or(""),
              row.video_resolution.value_or(""), duration, false)) {
        return std::unexpected(command_error("INVALID_INPUT", "error.invalid_input",
                                             "error.invalid_input_next_step", false));
      }
    } else if (purpose.model_type == "speech") {
      config->speech.model = row.id;
    } else if (purpose.model_type == "decision") {
      config->decision.model = row.id;
    } else if (purpose.model_type == "rerank") {
      config->rerank.enabled = true;
    }
    rows.push_back(std::move(*built));
  }
  config->ui.platform_setup_consent = "accepted";

  // The set removes repeated types and leaves out web search, which has no row, so the snapshot
  // covers just the model types about to be written.
  std::set<std::string> types;
  for (const PlatformProviderRow& r : rows) types.insert(r.row.model_type);
  const std::vector<std::string> type_list(types.begin(), types.end());
  // Has to be read before the rows are written, because it is the state the rollback returns to.
  auto snapshot = providers::list_provider_configs_of_types(*vault, type_list);
  if (!snapshot) return std::unexpected(map_vault_error(snapshot.error()));
  std::vector<std::string> added;
  std::vector<providers::ProviderActivation> writes;
  for (const PlatformProviderRow& r : rows) {
    if (r.is_new) added.push_back(r.row.id);
    writes.push_back(r.row);
  }
  // Rows go first because they can be restored from the snapshot if the settings fail. When this
  // write itself fails, the settings have not been saved and there is nothing to undo.
  if (auto written = providers::save_active_provider_configs(*vault, writes); !written) {
    return std::unexpected(map_vault_error(written.error()));
  }
  // With the settings file off nothing is saved, but the changed `config` still reaches the chat
  // services below and takes effect there.
  if (state.config_file_in_use) {
    if (auto saved = config::save_global_config(*config); !saved) {
      if (!providers::restore_provider_configs(*vault, added, *snapshot)) {
        return std::unexpected(setup_rollback_failed_error());
      }
      return std::unexpected(setup_config_save_error());
    }
  }
  // Released before the refresh, so other writers of the settings do not wait for engine teardown
  // and the rebuild of the chat services.
  config_guard.unlock();

  if (selections->contains("embedding")) {
    empty_engine_slot(state.runtime->embedding_backend);
    // Tells the index runner of the new embedding source after the old backend has left its slot.
    library::notify_rag_runner(*vault);
  }
  if (selections->contains("rerank")) empty_engine_slot(state.runtime->reranker);
  // Selections are keyed by catalogue operation, so speech is found under "asr" and not under its
  // model type "speech".
  if (selections->contains("asr")) {
    empty_engine_slot(state.runtime->speech_engine);
    // The hook is optional and is called only if set, once the slot is already empty.
    if (speech_hand_over().released) speech_hand_over().released(state);
  }
  rebuild_chat_services(service_handles(state), *config);
  json applied = json::array();
  // Lists the purposes that went to the platform, web search included, in the map's alphabetical
  // order rather than the table's: chat and asr come back as "asr", "chat". With only custom
  // choices the list is empty.
  for (const auto& [operation, selection] : *selections) applied.push_back(operation);
  return json{{"applied", std::move(applied)}};
}

CommandResult platform_setup_apply(CommandContext& ctx, const args::platform_setup_apply& args) {
  // Parsed before the task starts, so malformed arguments are rejected without touching the gate,
  // the vault or the network.
  auto choices = read_setup_choices(args.choices);
  if (!choices) return std::unexpected(std::move(choices.error()));
  return setup_task([&]() -> CommandResult {
    return apply_platform_setup(ctx.state, *choices, args.embeddingReindexConfirmed);
  });
}

}  // namespace

const CommandHandler platform_setup_status_handler = command_handler<platform_setup_status>();
const CommandHandler platform_setup_apply_handler = command_handler<platform_setup_apply>();

}  // namespace lorvex::gui
