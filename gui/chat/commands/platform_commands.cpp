// The platform model commands of the model settings: the connected account's catalogue, the
// activation of one platform model (embedding, rerank, or chat, image, video, speech and decision
// with their generation options), the refusal of the guided platform setup, and the
// reconciliation on request.
//
// Every decision about a model is made on a catalogue fetched afresh for the call; the cached
// copy only serves the activation's own check. A platform row never takes the place of a row the
// user configured: when a row of the user's own already carries the platform row's name, the
// activation is refused instead of rewriting that row. No key is stored for a platform row.
//
// The bodies run on the task pool; a body that ends abnormally answers PLATFORM_TASK_FAILED.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/commands/platform_models.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/media_settings/platform_relay_options.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using platform_client::AccountCatalogItem;
using providers::ProviderRecord;

// The largest value of 32 unsigned bits. The duration is read as 64 bits and stored as 32, so
// 4294967295 is accepted and 4294967296 is refused instead of wrapping to 0.
constexpr std::uint64_t kMaxVideoDuration = 4'294'967'295ULL;

// Runs a platform body; one that throws answers PLATFORM_TASK_FAILED instead of the generic
// record, as every platform command does.
template <class Work>
CommandResult platform_task(Work&& work) {
  // Errors that the body returns as values pass through unchanged; only an exception derived from
  // std::exception is turned into the task failure.
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception&) {
    return std::unexpected(platform_task_failed_error());
  }
}

CommandError platform_unavailable_model_error() {
  return platform_request_error("PLATFORM_MODEL_UNAVAILABLE", false);
}

// Shared by the image and video option checks of platform_model_activate. It answers a well-formed
// value that is not allowed; a value of the wrong JSON type is refused earlier, in
// read_model_options.
CommandError platform_invalid_option_error() {
  return command_error("INVALID_INPUT", "error.invalid_input", "error.invalid_input_next_step",
                       false);
}

// Answers both ways a name can be taken: the check made before the save and the refusal of the
// store itself.
CommandError platform_name_taken_error() {
  return command_error("PROVIDER_NAME_TAKEN",
                       i18n::keys::backend::error::provider_name_taken_cc64be1f9f,
                       i18n::keys::backend::next::provider_name_taken_bdd3cc78e2, false);
}

// The catalogue of the connected account, fetched afresh.
std::expected<std::vector<AccountCatalogItem>, CommandError> fresh_catalog(
    const platform_client::PlatformClient& session) {
  auto items = platform_client::fetch_platform_catalog(session, true);
  if (!items) return std::unexpected(platform_request_error(items.error()));
  return std::move(*items);
}

// Finds the item whose operation and catalogue id both match exactly, with no trimming or case
// folding: "EMB-1" does not find emb-1, and the id img-1 under the operation chat finds nothing.
// The match is moved out of the list, which leaves an emptied element behind, so the list should
// not be searched again for the same item.
std::optional<AccountCatalogItem> first_item(std::vector<AccountCatalogItem>& items,
                                             std::string_view operation,
                                             std::string_view catalog_id) {
  for (AccountCatalogItem& item : items) {
    if (item.operation == operation && item.catalog_id == catalog_id) return std::move(item);
  }
  return std::nullopt;
}

// The stored rows of one model type (VAULT_NOT_OPEN without a vault).
std::expected<std::vector<ProviderRecord>, CommandError> rows_of_type(const AppState& state,
                                                                      std::string_view type) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto rows = providers::list_provider_configs_by_type(**vault, type);
  if (!rows) return std::unexpected(map_vault_error(rows.error()));
  // The move hands the rows over without copying them; the records own their data and stay usable
  // after the vault handle of this function is gone.
  return std::move(*rows);
}

// A platform row as the activations store it: saved by id (a new id when none is reused),
// inactive, then activated when asked. Answers the id it was written under.
struct PlatformRowInput {
  // Empty when no stored platform row matched; the save then writes under a new id.
  std::optional<std::string> id;
  std::string name;
  std::string endpoint;
  std::string model_name;
  std::string model_type;
  bool supports_vision = false;
  // Set for embedding rows only; the other activations leave it empty.
  std::optional<std::int64_t> dimensions;
};

// Stores the row in a fixed order: the name is checked against its present holder, the row is
// saved, the vault handle is dropped, and the activation comes last. The callers choose the
// activation by whether more must be written first: embedding and rerank pass true, while
// platform_model_activate passes false and activates after its media options are stored.
std::expected<std::string, CommandError> save_platform_row(const AppState& state,
                                                           const PlatformRowInput& row,
                                                           bool activate) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  providers::ProviderConfigInput input;
  input.id = row.id.value_or(common::new_uuid_v4());
  // Trimmed before the lookup below, so the name that is checked is the same text that is stored.
  // A retrieval label arrives here as the catalogue wrote it, blanks included.
  input.name = std::string(helpers::trim_white_space(row.name));
  input.provider_type = std::string(providers::kProviderPlatform);
  input.endpoint = std::string(helpers::trim_white_space(row.endpoint));
  input.model_name = std::string(helpers::trim_white_space(row.model_name));
  input.is_active = false;
  input.supports_vision = row.supports_vision;
  input.model_type = row.model_type;
  input.dimensions = row.dimensions;
  // The store would write onto a row of the same type that holds the name; a row of the user's
  // own is never taken over.
  auto holder = providers::get_provider_config(**vault, input.name);
  if (!holder) return std::unexpected(map_vault_error(holder.error()));
  // Three cases pass: nobody holds the name, the holder is the row being rewritten, or the holder
  // is another platform row. What remains is a row of a different provider type under a different
  // id, and that is refused before anything is written.
  if (*holder && (*holder)->id != input.id &&
      (*holder)->provider_type != providers::kProviderPlatform) {
    return std::unexpected(platform_name_taken_error());
  }
  auto saved = providers::save_provider_config(**vault, input);
  if (!saved) {
    // The store can still refuse the name after the check above passed; it is answered with the
    // same error, so the page has one case to handle.
    if (saved.error().is_operation(providers::kProviderNameTaken)) {
      return std::unexpected(platform_name_taken_error());
    }
    return std::unexpected(map_vault_error(saved.error()));
  }
  // The activation is given the state and the id, not this handle, so the hold on the vault ends
  // before it starts.
  vault->reset();
  if (activate) {
    if (auto active = activate_provider(state, *saved); !active) {
      return std::unexpected(std::move(active.error()));
    }
  }
  return std::move(*saved);
}

CommandResult platform_account_catalog(CommandContext&,
                                       const args::platform_account_catalog& args) {
  return platform_task([&]() -> CommandResult {
    auto session = platform_client::current_platform_session();
    // A missing account is not an error for the listing: the answer is an empty array and no
    // request is sent.
    if (!session) return json::array();
    auto items = fresh_catalog(*session);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<PlatformCatalogItemView> kept;
    for (AccountCatalogItem& item : *items) {
      // An empty operation keeps the whole catalogue; otherwise the comparison is exact, so "Chat"
      // and " chat" both answer an empty list. The catalogue's order is kept.
      if (args.operation.empty() || item.operation == args.operation) {
        kept.push_back(to_catalog_item_view(std::move(item)));
      }
    }
    return catalog_item_views_json(kept);
  });
}

// The embedding and rerank activations differ only in how they read and match the item.
std::expected<std::string, CommandError> activate_platform_retrieval_model(
    const AppState& state, std::string_view catalog_id, bool embedding) {
  auto session = platform_client::current_platform_session();
  // The account is checked before the catalogue and the vault, so a call without either reports
  // the missing account. The message keys differ from those platform_model_activate gives for the
  // same code.
  if (!session) {
    return std::unexpected(command_error("PLATFORM_NOT_CONNECTED",
                                         "backend.error.platform_not_connected",
                                         "backend.next.platform_not_connected", false));
  }
  auto items = fresh_catalog(*session);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::string_view type = embedding ? "embedding" : "rerank";
  auto item = first_item(*items, type, catalog_id);
  // An embedding model needs a name and a dimension to be usable as a row, so a blank name or a
  // dimension of 0 counts as not offered. Rerank has no such demand: an item with a blank model
  // name is accepted, because its row uses the catalogue id.
  if (!item || (embedding &&
                (helpers::trim_white_space(item->model_name).empty() || item->dimensions == 0))) {
    return std::unexpected(platform_unavailable_model_error());
  }
  // Read after the catalogue, so a closed vault is reported once the request has been made.
  auto rows = rows_of_type(state, type);
  if (!rows) return std::unexpected(std::move(rows.error()));
  PlatformRowInput row;
  row.model_type = std::string(type);
  row.endpoint = session->base_endpoint;
  // The two kinds keep different identifiers in the same column: for embedding the catalogue's
  // model name, for rerank the catalogue id. The search for a reusable row below compares against
  // this value, so both must change together.
  row.model_name = embedding ? item->model_name : item->catalog_id;
  // A blank label gives the row its model name: the label " " with the model blank-embed is stored
  // as blank-embed.
  row.name = helpers::trim_white_space(item->label).empty() ? row.model_name : item->label;
  if (embedding) row.dimensions = static_cast<std::int64_t>(item->dimensions);
  // Looks for the platform row to write again, so that picking a model twice does not add a second
  // row. For embedding the dimensions must agree as well: a row stored with 1024 is not matched by
  // an item that now offers 512. The first match wins.
  for (const ProviderRecord& r : *rows) {
    if (r.provider_type != providers::kProviderPlatform || r.model_name != row.model_name) continue;
    if (embedding && r.dimensions != row.dimensions) continue;
    row.id = r.id;
    break;
  }
  return save_platform_row(state, row, true);
}

CommandResult platform_embedding_activate(CommandContext& ctx,
                                          const args::platform_embedding_activate& args) {
  return platform_task([&]() -> CommandResult {
    auto id = activate_platform_retrieval_model(ctx.state, args.catalogId, true);
    if (!id) return std::unexpected(std::move(id.error()));
    return json(*id);
  });
}

CommandResult platform_rerank_activate(CommandContext& ctx,
                                       const args::platform_rerank_activate& args) {
  return platform_task([&]() -> CommandResult {
    auto id = activate_platform_retrieval_model(ctx.state, args.catalogId, false);
    if (!id) return std::unexpected(std::move(id.error()));
    return json(*id);
  });
}

// The generation options a platform model activation may carry.
struct PlatformModelOptions {
  // An empty optional means that the caller did not pass the option, and the stored row's value is
  // used. An empty text is a passed value and takes precedence over the stored one.
  std::optional<std::string> size;
  std::optional<std::string> ratio;
  std::optional<std::string> resolution;
  std::optional<std::uint64_t> duration;
};

// Reads `options`: an object with at most the four keys (each may be null), or an array of
// exactly four values in the order size, ratio, resolution, duration. A wrongly shaped value is
// the dispatcher's argument refusal.
std::expected<PlatformModelOptions, Rejection> read_model_options(
    const std::optional<json>& value) {
  // Absent and null options both give a record with nothing set, which is not an error.
  PlatformModelOptions out;
  if (!value || value->is_null()) return out;
  // The command and argument names are fixed here, so each refusal below supplies only its reason.
  const auto refused = [](std::string_view reason) {
    return std::unexpected(
        Rejection::text(invalid_args_text("platform_model_activate", "options", reason)));
  };
  // The result tells whether the value was acceptable, not whether one was set: null returns true
  // and leaves the target empty.
  const auto read_text = [](const json& v, std::optional<std::string>& into) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
  };
  const auto read_duration = [](const json& v, std::optional<std::uint64_t>& into) {
    if (v.is_null()) return true;
    // nlohmann keeps signed and unsigned integers as different types, and a non-negative number
    // may come as either. The second branch takes the signed form when it is not below 0; -1, 5.5
    // and "5" reach the refusal.
    if (v.is_number_unsigned()) {
      into = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      into = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return false;
    }
    // The target is set on each path that gets here, because null has already returned. A value
    // over the limit is left in it, but the caller discards the record on false.
    return *into <= kMaxVideoDuration;
  };
  if (value->is_array()) {
    if (value->size() != 4) return refused("invalid length 4 expected");
    // Positions stand for the fields: [null, "4:3", "1080p", 6] leaves the size unset and gives
    // ratio 4:3, resolution 1080p and duration 6.
    if (!read_text((*value)[0], out.size) || !read_text((*value)[1], out.ratio) ||
        !read_text((*value)[2], out.resolution) || !read_duration((*value)[3], out.duration)) {
      return refused("invalid type");
    }
    return out;
  }
  if (!value->is_object()) return refused("invalid type: expected struct PlatformModelOptions");
  // One unknown key refuses the whole object, even beside valid ones and even when its value is
  // null. The keys may come in a different order or be left out.
  for (const auto& [key, v] : value->items()) {
    bool ok = false;
    if (key == "size") {
      ok = read_text(v, out.size);
    } else if (key == "ratio") {
      ok = read_text(v, out.ratio);
    } else if (key == "resolution") {
      ok = read_text(v, out.resolution);
    } else if (key == "duration") {
      ok = read_duration(v, out.duration);
    } else {
      return refused("unknown field `" + key + "`");
    }
    if (!ok) return refused("invalid type for `" + key + "`");
  }
  return out;
}

// The row's model type by operation: the purposes this command activates (embedding and rerank
// have their own commands).
std::optional<std::string_view> activated_model_type(std::string_view operation) {
  // Excluded by name, because the mapping below is not consulted for them; an empty result here
  // becomes PLATFORM_UPGRADE_REQUIRED in the caller.
  if (operation == "embedding" || operation == "rerank") return std::nullopt;
  return model_type_of_operation(operation);
}

// Blank text becomes an empty optional instead of an empty string. The result is a copy, since the
// trimmed view points into the argument.
std::optional<std::string> trimmed_or_none(const std::string& text) {
  const std::string_view t = helpers::trim_white_space(text);
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

CommandResult platform_model_activate(CommandContext& ctx,
                                      const args::platform_model_activate& args) {
  // Read before the platform body starts, so malformed options are refused without a catalogue
  // request. This refusal is an argument rejection in text form, unlike the errors with message
  // keys that follow.
  auto options = read_model_options(args.options);
  if (!options) return std::unexpected(std::move(options.error()));
  return platform_task([&]() -> CommandResult {
    const AppState& state = ctx.state;
    const auto model_type = activated_model_type(args.operation);
    // Comes before the account check: an embedding operation without an account answers
    // PLATFORM_UPGRADE_REQUIRED, not PLATFORM_NOT_CONNECTED.
    if (!model_type) {
      return std::unexpected(command_error("PLATFORM_UPGRADE_REQUIRED",
                                           "backend.error.platform_upgrade_required",
                                           "backend.next.platform_upgrade_required", false));
    }
    auto session = platform_client::current_platform_session();
    if (!session) return std::unexpected(platform_request_error("PLATFORM_NOT_CONNECTED", false));
    auto items = fresh_catalog(*session);
    if (!items) return std::unexpected(std::move(items.error()));
    auto item = first_item(*items, args.operation, args.catalogId);
    if (!item) return std::unexpected(platform_unavailable_model_error());
    auto rows = rows_of_type(state, *model_type);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Points into the rows vector, so that vector must stay unchanged and in scope for as long as
    // this is used.
    const ProviderRecord* stored = nullptr;
    for (const ProviderRecord& r : *rows) {
      // Rows written by this command carry the catalogue id as their model name, which is what
      // makes them findable here.
      if (r.provider_type == providers::kProviderPlatform && r.model_name == item->catalog_id) {
        stored = &r;
        break;
      }
    }
    // The options in force: those passed, else the stored row's.
    const auto stored_text = [&](const std::optional<std::string> ProviderRecord::*column) {
      return stored && (stored->*column) ? *(stored->*column) : std::string();
    };
    // With 1024*768 stored, a call without a size keeps 1024*768, and a call with another size
    // uses that one.
    const std::string size = options->size.value_or(stored_text(&ProviderRecord::image_size));
    const std::string ratio =
        options->ratio.value_or(stored_text(&ProviderRecord::video_aspect_ratio));
    const std::string resolution =
        options->resolution.value_or(stored_text(&ProviderRecord::video_resolution));
    // Stays empty when neither the call nor the stored row has a duration.
    std::optional<std::uint64_t> duration = options->duration;
    if (!duration && stored && stored->video_duration) duration = *stored->video_duration;
    // The check covers the value in force, so a stored size is examined again as well. Both option
    // checks come before the save, so a refusal leaves no row behind.
    if (*model_type == "image" && !media::platform_image_size_allowed(size)) {
      return std::unexpected(platform_invalid_option_error());
    }
    // The limit comes from the catalogue item just fetched: with a maximum of 8 seconds, 8 passes
    // and 9 is refused.
    if (*model_type == "video" &&
        !media::platform_video_options_allowed(item->video_max_duration_seconds, ratio, resolution,
                                               duration, false)) {
      return std::unexpected(platform_invalid_option_error());
    }

    PlatformRowInput row;
    if (stored) row.id = stored->id;
    row.name = platform_row_name(item->label, item->catalog_id, *model_type);
    row.endpoint = session->base_endpoint;
    row.model_name = item->catalog_id;
    row.model_type = std::string(*model_type);
    // Vision is recorded for chat models alone, even if the catalogue reports it for an item of
    // another purpose.
    row.supports_vision = *model_type == "chat" && item->capabilities.vision;
    // Saved without activation, because the media options below belong to the row and must be in
    // place before it becomes the active one. If writing them fails, the command returns without
    // activating.
    auto id = save_platform_row(state, row, false);
    if (!id) return std::unexpected(std::move(id.error()));
    // The save used a handle of its own and has let it go, so the vault is asked for again; it may
    // have been closed in between.
    auto vault = require_open_vault(*state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    if (*model_type == "image") {
      if (auto set = providers::save_provider_image_options(
              **vault, *id, std::nullopt, trimmed_or_none(size), std::nullopt, std::nullopt);
          !set) {
        return std::unexpected(map_vault_error(set.error()));
      }
    } else if (*model_type == "video") {
      // The texts were checked with their surrounding blanks and are trimmed for storage, so "
      // 16:9 " is kept as 16:9. A passed duration was capped when it was read, so narrowing it to
      // 32 bits keeps its value.
      if (auto set = providers::save_provider_video_options(
              **vault, *id, std::nullopt, std::string(helpers::trim_white_space(ratio)),
              std::string(helpers::trim_white_space(resolution)),
              static_cast<std::uint32_t>(*duration), false, std::nullopt);
          !set) {
        return std::unexpected(map_vault_error(set.error()));
      }
    }
    // Dropped before the activation, as in save_platform_row.
    vault->reset();
    if (auto active = activate_provider(state, *id); !active) {
      return std::unexpected(std::move(active.error()));
    }
    return json(*id);
  });
}

CommandResult platform_setup_consent(CommandContext& ctx,
                                     const args::platform_setup_consent& args) {
  return platform_task([&]() -> CommandResult {
    const AppState& state = ctx.state;
    // The shared side of the gate is held to the end of the body and is refused with VAULT_BUSY
    // while a vault is being opened or closed. It does not require an open vault. The gate is
    // taken before the config lock.
    auto gate = state.gate->enter_shared();
    if (!gate) return std::unexpected(std::move(gate.error()));
    const std::string decision =
        helpers::ascii_lower(std::string(helpers::trim_white_space(args.decision)));
    // Matched after trimming and lower-casing, so " Declined\n" is stored as declined. Other
    // words, accepted among them, are refused and leave the setting as it was.
    if (decision != "declined" && decision != "dismissed") {
      return std::unexpected(command_error("INVALID_INPUT", "error.invalid_input",
                                           "error.invalid_input_next_step", false));
    }
    // Held from the load to the save, like every writer of config.toml.
    std::lock_guard config_guard(config::config_lock());
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    config->ui.platform_setup_consent = decision;
    // Without a settings file in use, the change stays in this local copy and the command still
    // succeeds.
    if (state.config_file_in_use) {
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
    }
    return json(nullptr);
  });
}

CommandResult platform_reconcile_models(CommandContext& ctx,
                                        const args::platform_reconcile_models&) {
  return platform_task([&]() -> CommandResult {
    auto changed = reconcile_platform_models(ctx.state);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return json(*changed);
  });
}

}  // namespace

const CommandHandler platform_account_catalog_handler = command_handler<platform_account_catalog>();
const CommandHandler platform_embedding_activate_handler =
    command_handler<platform_embedding_activate>();
const CommandHandler platform_rerank_activate_handler = command_handler<platform_rerank_activate>();
const CommandHandler platform_model_activate_handler = command_handler<platform_model_activate>();
const CommandHandler platform_setup_consent_handler = command_handler<platform_setup_consent>();
const CommandHandler platform_reconcile_models_handler =
    command_handler<platform_reconcile_models>();

}  // namespace lorvex::gui
