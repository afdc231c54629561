// The remote knowledge, dataset and MCP profile commands. Each body takes the vault access gate
// (except the read-only status and probes that never touch a vault), loads the configuration,
// calls one infra operation (infra/remote_knowledge, infra/dataset) and turns its failure word
// into the family's command error: KNOWLEDGE_<WORD> for the remote knowledge base, DATA_<WORD>
// for the platform datasets, the MCP_ codes for the profile store.
//
// Profile changes are one load, change and save of config.toml under the configuration lock,
// followed by a rebuild of the open vault's chat services; the status read applies the built-in
// repair to its own copy and writes nothing.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/app_state.h"
#include "gui/chat/chat_services.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/config/knowledge_profile.h"
#include "infra/dataset/dataset_client.h"
#include "infra/dataset/dataset_records.h"
#include "infra/dataset/dataset_write.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/collaboration_session.h"
#include "infra/mcp_client/mcp_tools.h"
#include "infra/remote_knowledge/knowledge_calls.h"
#include "infra/remote_knowledge/mcp_profile_store.h"

namespace lorvex::gui {

using nlohmann::json;
namespace rk = remote_knowledge;

namespace {

namespace bkeys = i18n::keys::backend;

// Changes a to z by their offset and copies other characters as they are, so "category_not_found"
// becomes "CATEGORY_NOT_FOUND". The rule is plain ASCII and does not depend on the locale, which
// keeps the error codes built from it stable.
std::string upper_ascii(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// --- Error records ------------------------------------------------------------------------

CommandError knowledge_error(std::string_view word) {
  // Pairs a failure word that has its own message with whether trying again can help. The word is
  // also the last part of the message key, so a new entry here needs a matching
  // "gui.chat.save_remote.error." message.
  static constexpr std::pair<std::string_view, bool> kKnown[] = {
      {"forbidden", false},       {"quota_exceeded", true},      {"too_large", false},
      {"invalid_content", false}, {"category_not_found", false}, {"unavailable", true}};
  // A word outside the table keeps these defaults: the general unavailable message, marked
  // retryable.
  std::string key = "gui.chat.save_remote.error.unavailable";
  bool retryable = true;
  for (const auto& [known, retry] : kKnown) {
    if (known == word) {
      key = "gui.chat.save_remote.error." + std::string(known);
      retryable = retry;
    }
  }
  // The code is built from the word itself even when the message fell back. For example "timeout"
  // is not in the table, so it gives KNOWLEDGE_TIMEOUT with the unavailable message and retryable
  // true.
  return command_error("KNOWLEDGE_" + upper_ascii(word), key,
                       "gui.chat.save_remote.error.next_step", retryable);
}

// Builds the code and the message key straight from the word, with no fallback message as in
// knowledge_error, so a word the dataset layer returns needs a text under "gui.data.error.".
// "dataset_not_found" gives DATA_DATASET_NOT_FOUND, the prefix and the word both staying in the
// code.
CommandError dataset_error(std::string_view word) {
  static constexpr std::string_view kRetryable[] = {"timeout", "network", "rate_limited",
                                                    "dataset_failed"};
  static constexpr std::string_view kKnown[] = {"dataset_unavailable",
                                                "dataset_key_missing",
                                                "dataset_key_invalid",
                                                "dataset_forbidden",
                                                "dataset_not_allowed",
                                                "dataset_invalid",
                                                "dataset_not_found",
                                                "dataset_rejected",
                                                "rate_limited",
                                                "timeout",
                                                "network",
                                                "dataset_failed"};
  // The answer is settled in three steps: unknown words are retryable, known ones are not, and the
  // retryable list then overrides that. "rate_limited" stands in both lists, so it goes true,
  // false, true; running the second loop first would leave it false.
  bool retryable = true;
  for (auto known : kKnown)
    if (known == word) retryable = false;
  for (auto r : kRetryable)
    if (r == word) retryable = true;
  return command_error("DATA_" + upper_ascii(word), "gui.data.error." + std::string(word),
                       "gui.data.next_step", retryable);
}

// The general refusal for a value of the right JSON type that breaks a rule, such as an unknown
// save target. A wrong JSON type is answered with Rejection::text instead, naming the command and
// the argument.
CommandError plain_invalid_input() {
  return command_error("INVALID_INPUT", "error.invalid_input", "error.invalid_input_next_step",
                       false);
}

// Maps the profile store's failures to command errors. The switch has no default label, so a
// compiler that checks enum switches can point out a value added later; at run time such a value
// would fall through to the not-found answer at the end.
CommandError mcp_profile_error(rk::McpProfileError error) {
  switch (error) {
    case rk::McpProfileError::invalid_input:
      return plain_invalid_input();
    case rk::McpProfileError::key_required:
      return command_error("MCP_KEY_REQUIRED", "backend.error.mcp_key_required",
                           "backend.next.mcp_key_required", false);
    // Leaves the switch for the shared return below, which is also the function's answer for a
    // value no case names.
    case rk::McpProfileError::not_found:
      break;
    case rk::McpProfileError::name_duplicate:
      return command_error("MCP_NAME_DUPLICATE", "backend.error.mcp_name_duplicate",
                           "backend.next.mcp_name_duplicate", false);
    case rk::McpProfileError::builtin_protected:
      return command_error("MCP_BUILTIN_PROTECTED", "gui.mcp.builtin_cannot_delete",
                           "backend.next.mcp_builtin_protected", false);
    case rk::McpProfileError::keychain_unavailable:
      return command_error("KEYCHAIN_UNAVAILABLE", bkeys::error::keychain_unavailable_a0a4d9f0ba,
                           bkeys::next::keychain_unavailable_c0f79e3c06, true);
  }
  return command_error("MCP_PROFILE_NOT_FOUND", "backend.error.mcp_profile_not_found",
                       "backend.next.mcp_profile_not_found", false);
}

// A JSON argument that must be a string (the row declares it as JSON).
std::expected<std::string, Rejection> string_arg(std::string_view command, std::string_view key,
                                                 const json& value) {
  // A number or a boolean is refused, not converted, so an id sent as 12 fails here while "12"
  // passes.
  if (!value.is_string()) {
    return std::unexpected(Rejection::text(invalid_args_text(command, key, "must be a string")));
  }
  return value.get<std::string>();
}
// Has three outcomes: an error for a wrong type, an empty optional when the argument is absent or
// null, and the text otherwise. Callers therefore test the outer result first and the inner
// optional second. An empty string counts as present.
std::expected<std::optional<std::string>, Rejection> optional_string_arg(
    std::string_view command, std::string_view key, const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  auto text = string_arg(command, key, *value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// Hands the real MCP tool listing to the profile operations as a callable, so those operations
// take the network step as a parameter. The lambda captures nothing and can outlive the command
// that made it.
rk::ToolLister program_tool_lister() {
  return [](std::string_view endpoint, std::uint64_t timeout, std::string_view key) {
    return mcp_client::mcp_list_tools(endpoint, timeout, key);
  };
}

// Returns a configuration of the caller's own. Changes to it stay private until save writes them,
// which is what lets the status read repair its copy freely.
std::expected<config::GlobalConfig, CommandError> load(const AppState& state) {
  return load_config_for_command(state.config_file_in_use);
}

// Writes the whole configuration, so a caller that changes it must hold the configuration lock
// from its load to this call. When no configuration file is in use the write is skipped and the
// result is still success, so the commands go on to their rebuild and answer.
std::expected<void, CommandError> save(const AppState& state, const config::GlobalConfig& config) {
  if (!state.config_file_in_use) return {};
  if (auto saved = config::save_global_config(config); !saved) {
    return std::unexpected(config_save_error(saved.error()));
  }
  return {};
}

// Does nothing when no vault is open, since there are no chat services to replace. Callers run it
// after a successful save, so the services are not rebuilt from settings that failed to reach the
// file.
void rebuild_for_open_vault(const AppState& state, const config::GlobalConfig& config) {
  if (current_vault(*state.vault_slot)) rebuild_chat_services(service_handles(state), config);
}

// The status view of what is stored, with the built-in repair and the older-setting move applied
// to this copy only.
CommandResult mcp_status_answer(const AppState& state) {
  // Loads afresh instead of taking the caller's configuration, so an answer given after a change
  // shows what a new load returns. It takes no configuration lock itself; the profile commands
  // call it while they still hold theirs.
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  // The null last argument gives the move no store to write to, so an older key is taken into
  // account but not copied. The save and delete commands pass the real store here. The move comes
  // before the repair, in the same order as in the save command.
  rk::migrate_legacy_mcp_profile(*config, *state.secrets, nullptr);
  rk::repair_builtin_mcp_profiles(*config);
  return rk::mcp_status_json(*config, *state.secrets);
}

// --- MCP profiles -------------------------------------------------------------------------

CommandResult mcp_rag_get_status(CommandContext& ctx, const args::mcp_rag_get_status&) {
  return mcp_status_answer(ctx.state);
}

// Switches one profile on or off and answers with the new status. The id is compared exactly as
// sent, without trimming, so " default" finds nothing and is refused as not found.
CommandResult mcp_rag_profile_set_enabled(CommandContext& ctx,
                                          const args::mcp_rag_profile_set_enabled& a) {
  auto id = string_arg("mcp_rag_profile_set_enabled", "id", a.id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!a.enabled.is_boolean()) {
    return std::unexpected(Rejection::text(
        invalid_args_text("mcp_rag_profile_set_enabled", "enabled", "must be a boolean")));
  }
  const AppState& state = ctx.state;
  // The gate guard is a local, so access is held until the command returns. The gate comes before
  // the configuration lock here and in the save and delete commands; keeping that one order avoids
  // two commands waiting for each other.
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  // Covers load, change, save, rebuild and status answer. A change made by another lock holder
  // between this load and this save would otherwise be overwritten, because the save writes the
  // complete configuration.
  std::lock_guard lock(config::config_lock());
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  // Points into the loaded profile list, so the list must not grow or shrink before the flag is
  // set. The first match wins if an id occurs twice.
  config::McpServerProfile* found = nullptr;
  for (auto& p : config->mcp_rag.profiles)
    if (p.id == *id) {
      found = &p;
      break;
    }
  if (!found) return std::unexpected(mcp_profile_error(rk::McpProfileError::not_found));
  found->enabled = a.enabled.get<bool>();
  if (auto saved = save(state, *config); !saved) return std::unexpected(std::move(saved.error()));
  rebuild_for_open_vault(state, *config);
  return mcp_status_answer(state);
}

// Adds or changes a profile. Argument shapes are checked before the gate and the lock are taken,
// so a malformed call is refused without waiting for either.
CommandResult mcp_rag_profile_save(CommandContext& ctx, const args::mcp_rag_profile_save& a) {
  auto input = rk::parse_mcp_profile_input(a.profile);
  if (!input) {
    return std::unexpected(
        Rejection::text(invalid_args_text("mcp_rag_profile_save", "profile", input.error())));
  }
  auto key = optional_string_arg("mcp_rag_profile_save", "key", a.key);
  if (!key) return std::unexpected(std::move(key.error()));
  const AppState& state = ctx.state;
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  std::lock_guard lock(config::config_lock());
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  // This time the secret store is also passed as the target, so an older key can move along with
  // its setting. Both steps run before the change because the profile store must see the built-ins
  // in their fixed form, for instance when it compares names.
  rk::migrate_legacy_mcp_profile(*config, *state.secrets, state.secrets.get());
  rk::repair_builtin_mcp_profiles(*config);
  // An empty optional means that no key was sent, which lets the profile store tell "keep the
  // stored key" from "use this one". The view refers to the string inside key, which lives to the
  // end of the function.
  std::optional<std::string_view> typed;
  if (*key) typed = **key;
  // Works on the loaded copy and can store a key and list the server's tools through the passed
  // lister. A failure returns before save, so the configuration file stays as it was. The
  // configuration lock is held while the server is being asked.
  if (auto done =
          rk::save_mcp_profile(*config, *input, typed, *state.secrets, program_tool_lister());
      !done) {
    return std::unexpected(mcp_profile_error(done.error()));
  }
  if (auto saved = save(state, *config); !saved) return std::unexpected(std::move(saved.error()));
  rebuild_for_open_vault(state, *config);
  return mcp_status_answer(state);
}

// Removes a profile and its stored key. A built-in is refused as protected and an unknown id as
// not found, in both cases before the file is written.
CommandResult mcp_rag_profile_delete(CommandContext& ctx, const args::mcp_rag_profile_delete& a) {
  auto id = string_arg("mcp_rag_profile_delete", "id", a.id);
  if (!id) return std::unexpected(std::move(id.error()));
  const AppState& state = ctx.state;
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  std::lock_guard lock(config::config_lock());
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  rk::migrate_legacy_mcp_profile(*config, *state.secrets, state.secrets.get());
  if (auto done = rk::delete_mcp_profile(*config, *id, *state.secrets); !done) {
    return std::unexpected(mcp_profile_error(done.error()));
  }
  if (auto saved = save(state, *config); !saved) return std::unexpected(std::move(saved.error()));
  rebuild_for_open_vault(state, *config);
  return mcp_status_answer(state);
}

// Tries a profile as typed, before it is saved. Nothing is stored, so neither the gate nor the
// configuration lock is taken. An unreachable server or a refused key comes back as a normal
// answer with "ok" false; command errors are kept for malformed arguments and a failed load.
CommandResult mcp_rag_profile_test(CommandContext& ctx, const args::mcp_rag_profile_test& a) {
  auto input = rk::parse_mcp_profile_input(a.profile);
  if (!input) {
    return std::unexpected(
        Rejection::text(invalid_args_text("mcp_rag_profile_test", "profile", input.error())));
  }
  auto key = optional_string_arg("mcp_rag_profile_test", "key", a.key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto config = load(ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  std::optional<std::string_view> typed;
  if (*key) typed = **key;
  return rk::test_mcp_profile(*config, *input, typed, *ctx.state.secrets, program_tool_lister());
}

// Unlike mcp_rag_profile_test it takes no input and tests the stored configuration with its stored
// key.
CommandResult mcp_rag_test_connection(CommandContext& ctx, const args::mcp_rag_test_connection&) {
  auto config = load(ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  return rk::test_mcp_connection(*config, *ctx.state.secrets, program_tool_lister());
}

// --- Remote knowledge base ----------------------------------------------------------------

// An open vault whose platform account session is active; else KNOWLEDGE_FORBIDDEN.
std::expected<void, CommandError> require_active_account(const AppState& state) {
  // The handle is kept for both reads below, so they look at the same vault even if another one is
  // opened meanwhile.
  auto vault = current_vault(*state.vault_slot);
  if (!vault) return std::unexpected(knowledge_error("forbidden"));
  (void)library::load_collaboration_account_status(*vault);  // records an expiry that passed
  // Must follow the status call above: a session whose time has run out is marked there, and this
  // read then sees the changed status. A failed read, a missing session and a status other than
  // "active" are all answered alike.
  auto session = library::load_collaboration_session(*vault);
  if (!session || !*session || (*session)->status != "active") {
    return std::unexpected(knowledge_error("forbidden"));
  }
  return {};
}

// Sends one article to the remote knowledge base and returns the record the server answered. The
// checks run in a fixed order: argument shape, gate, account, content rules, configuration. A
// blank title without an active account is therefore reported as KNOWLEDGE_FORBIDDEN, not as
// INVALID_INPUT.
CommandResult knowledge_article_save(CommandContext& ctx, const args::knowledge_article_save& a) {
  auto input = rk::parse_article_input(a.input);
  if (!input) {
    return std::unexpected(
        Rejection::text(invalid_args_text("knowledge_article_save", "input", input.error())));
  }
  const AppState& state = ctx.state;
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (auto account = require_active_account(state); !account) {
    return std::unexpected(std::move(account.error()));
  }
  auto arguments = rk::article_tool_arguments(*input);
  if (!arguments) {
    // "invalid_input" belongs to the general INVALID_INPUT code; passing it to knowledge_error
    // would give KNOWLEDGE_INVALID_INPUT and the unavailable message. The other words, such as
    // "too_large", have their place in that family.
    if (arguments.error() == "invalid_input") return std::unexpected(plain_invalid_input());
    return std::unexpected(knowledge_error(arguments.error()));
  }
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto reply = rk::call_knowledge_tool(*state.secrets, *config, rk::kArticleSaveTool, *arguments,
                                       rk::kArticleSaveMinTimeout);
  if (!reply) return std::unexpected(knowledge_error(reply.error()));
  // A reply that arrived but cannot be read as an article record is treated like a server that did
  // not answer, so the page gets one retryable error for both.
  auto record = rk::read_article_save_reply(*reply);
  if (!record) return std::unexpected(knowledge_error("unavailable"));
  return std::move(*record);
}

// Follows the same path as the article save, without arguments: the tool is called with an empty
// JSON object, not with null.
CommandResult knowledge_category_list(CommandContext& ctx, const args::knowledge_category_list&) {
  const AppState& state = ctx.state;
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (auto account = require_active_account(state); !account) {
    return std::unexpected(std::move(account.error()));
  }
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto reply = rk::call_knowledge_tool(*state.secrets, *config, rk::kCategoryListTool,
                                       json::object(), rk::kCategoryListMinTimeout);
  if (!reply) return std::unexpected(knowledge_error(reply.error()));
  auto record = rk::read_category_reply(*reply);
  if (!record) return std::unexpected(knowledge_error("unavailable"));
  return std::move(*record);
}

CommandResult knowledge_remote_set_target(CommandContext& ctx,
                                          const args::knowledge_remote_set_target& a) {
  auto target = string_arg("knowledge_remote_set_target", "target", a.target);
  if (!target) return std::unexpected(std::move(target.error()));
  // Surrounding white space is removed before the word is looked up, but letter case still counts:
  // " remote " is accepted and "Remote" is refused.
  const auto word = helpers::trim_white_space(*target);
  const auto parsed = config::save_target_from_word(word);
  if (!parsed) return std::unexpected(plain_invalid_input());
  const AppState& state = ctx.state;
  std::lock_guard lock(config::config_lock());
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  // Choosing the target that is already set ends here, which spares a write of the whole file.
  // Both ways out answer null, so the caller cannot tell whether anything changed.
  if (config->chat.save_target == *parsed) return json(nullptr);
  config->chat.save_target = *parsed;
  if (auto saved = save(state, *config); !saved) return std::unexpected(std::move(saved.error()));
  return json(nullptr);
}

// Lists the knowledge profile's tools again when its cache lacks one of the two knowledge tools,
// and stores the new list (saved, then the chat services rebuilt). Failures only leave the
// status unavailable.
void refresh_knowledge_tools(const AppState& state, const config::GlobalConfig& loaded) {
  // Points into the caller's configuration, which has to stay alive through the network call
  // below.
  const auto* profile = rk::knowledge_profile(loaded);
  if (!profile) return;
  auto key = config::load_mcp_rag_secret(*state.secrets, profile->id);
  // Without a stored key the server is not contacted, and the caller's second status read reports
  // the profile as unavailable again.
  if (!key) return;
  const auto endpoint = config::resolve_mcp_endpoint(
      loaded,
      profile->endpoint ? std::optional<std::string_view>(*profile->endpoint) : std::nullopt);
  // The listing runs before the lock is taken, so a slow server does not hold up other
  // configuration changes. The timeout has a floor of 5 seconds: a setting of 2 waits 5, a setting
  // of 30 waits 30.
  auto listed = mcp_client::mcp_list_tools(
      endpoint, std::max<std::uint64_t>(loaded.mcp_rag.timeout_secs, 5), *key);
  if (!listed) return;
  const std::string id = profile->id;
  std::lock_guard lock(config::config_lock());
  // Loads again under the lock because the configuration may have changed while the server was
  // answering. The new list is put into this fresh copy; saving the older one would undo such a
  // change.
  auto config = load(state);
  if (!config) return;
  for (auto& p : config->mcp_rag.profiles) {
    // Matches by id, not by position, since profiles may have been added or removed meanwhile. If
    // the profile is gone the loop ends and nothing is written.
    if (p.id != id) continue;
    auto fresh = rk::refreshed_cached_tools(p, listed->tools);
    // An unchanged list skips both the write and the rebuild. Without this, a server that really
    // lacks one of the tools would cause a save at each status request.
    if (fresh == p.cached_tools) return;
    p.cached_tools = std::move(fresh);
    if (state.config_file_in_use && !config::save_global_config(*config)) return;
    rebuild_for_open_vault(state, *config);
    return;
  }
}

CommandResult knowledge_remote_status(CommandContext& ctx, const args::knowledge_remote_status&) {
  const AppState& state = ctx.state;
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  json status = rk::knowledge_remote_status_json(*config, *state.secrets);
  // The refresh is tried only when the first answer is negative and the tool cache is the possible
  // cause, so the usual call makes no network request.
  if (status["available"].get<bool>() || !rk::knowledge_tools_need_refresh(*config)) return status;
  refresh_knowledge_tools(state, *config);
  // The refresh returns no result, so the configuration is read again and the status built from
  // it. If the refresh failed, this gives the same negative answer as before.
  auto again = load(state);
  if (!again) return std::unexpected(std::move(again.error()));
  return rk::knowledge_remote_status_json(*again, *state.secrets);
}

// --- Platform datasets --------------------------------------------------------------------

std::expected<dataset::DatasetEndpoint, CommandError> require_default_dataset(
    const AppState& state) {
  // A configuration that cannot be loaded keeps its own error, while a profile that is missing or
  // switched off becomes "dataset_unavailable". A missing key is reported later, by the dataset
  // call itself.
  auto config = load(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto found = dataset::find_default_dataset_profile(*config, state.secrets);
  if (!found) return std::unexpected(dataset_error("dataset_unavailable"));
  return std::move(*found);
}

// The gate and the dataset profile every dataset command starts with.
struct DatasetFrame {
  // Moved in from enter_dataset, so vault access lasts as long as the frame. Members are destroyed
  // in reverse order, so the endpoint goes first and the access is released last.
  GateGuard gate;
  dataset::DatasetEndpoint endpoint;
};
// The gate comes first, so a refused vault access is reported ahead of a configuration or profile
// problem. Commands keep the returned frame in a local until their platform call is done.
std::expected<DatasetFrame, CommandError> enter_dataset(const AppState& state) {
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto endpoint = require_default_dataset(state);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return DatasetFrame{std::move(*gate), std::move(*endpoint)};
}

// Passes on the platform's order and reduces a dataset to id, code and name; the schema comes from
// data_dataset.
CommandResult data_datasets(CommandContext& ctx, const args::data_datasets&) {
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto list = dataset::list_dataset_objects(frame->endpoint);
  if (!list) return std::unexpected(dataset_error(list.error()));
  json out = json::array();
  for (const auto& d : *list) out.push_back({{"id", d.id}, {"code", d.code}, {"name", d.name}});
  return out;
}

// Answers whether datasets can be used, and turns a failure into an ordinary answer instead of a
// command error. A page can therefore call it without handling errors.
CommandResult data_probe(CommandContext& ctx, const args::data_probe&) {
  // Only a starting value, since the result type needs one; the three branches below cover all
  // cases and replace it.
  std::expected<std::uint64_t, CommandError> outcome = std::unexpected(io_error_record());
  // The frame declared in the condition stays alive through the else branches, so the gate is
  // still held while the total is asked for.
  if (auto frame = enter_dataset(ctx.state); !frame) {
    outcome = std::unexpected(std::move(frame.error()));
  } else if (auto total = dataset::probe_dataset_total(frame->endpoint); !total) {
    outcome = std::unexpected(dataset_error(total.error()));
  } else {
    outcome = *total;
  }
  json out = json::object();
  if (outcome) {
    // An account that works but has no datasets gives available false, count 0 and a null reason.
    // The null reason tells it from a failure with a known dataset word.
    out["available"] = *outcome > 0;
    out["datasetCount"] = *outcome;
    out["reason"] = nullptr;
    return out;
  }
  // Turns the error code back into its word, so DATA_DATASET_UNAVAILABLE becomes
  // "dataset_unavailable". A code that has no such word gives a null reason.
  const auto reason = dataset::dataset_code_of_error_code(outcome.error().code);
  out["available"] = false;
  out["datasetCount"] = 0;
  out["reason"] = reason ? json(*reason) : json(nullptr);
  return out;
}

CommandResult data_dataset(CommandContext& ctx, const args::data_dataset& a) {
  auto object_id = string_arg("data_dataset", "objectId", a.objectId);
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Checked after the frame on purpose of order: with the profile switched off, a bad id still
  // reports dataset_unavailable. The checked form of the id, not the raw text, goes to the
  // platform.
  auto id = dataset::checked_dataset_id(*object_id);
  if (!id) return std::unexpected(dataset_error(id.error()));
  auto object = dataset::get_dataset_object(frame->endpoint, *id);
  if (!object) return std::unexpected(dataset_error(object.error()));
  return dataset::dataset_schema_json(dataset::dataset_schema_view(*object));
}

CommandResult data_records(CommandContext& ctx, const args::data_records& a) {
  auto object_id = string_arg("data_records", "objectId", a.objectId);
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  auto keyword = optional_string_arg("data_records", "keyword", a.keyword);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  // Stays empty when the page is absent or null, which leaves the choice of page to the query.
  std::optional<std::uint64_t> page;
  if (a.pageIndex && !a.pageIndex->is_null()) {
    const json& v = *a.pageIndex;
    // The unsigned form is tested first because a value above the signed 64-bit maximum would not
    // survive the signed read below. The second branch takes a non-negative number held as signed;
    // -1 and 2.0 match neither and are refused.
    if (v.is_number_unsigned()) {
      page = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      page = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return std::unexpected(Rejection::text(
          invalid_args_text("data_records", "pageIndex", "must be a non-negative integer")));
    }
  }
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::optional<std::string_view> kw;
  // The view refers to the text inside keyword, which outlives the query. An empty keyword is
  // still passed on as present.
  if (*keyword) kw = **keyword;
  auto result = dataset::query_record_page(frame->endpoint, *object_id, kw, page);
  if (!result) return std::unexpected(dataset_error(result.error()));
  return std::move(*result);
}

CommandResult data_record_get(CommandContext& ctx, const args::data_record_get& a) {
  auto object_id = string_arg("data_record_get", "objectId", a.objectId);
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  auto record_id = string_arg("data_record_get", "recordId", a.recordId);
  if (!record_id) return std::unexpected(std::move(record_id.error()));
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto record = dataset::get_dataset_record(frame->endpoint, *object_id, *record_id);
  if (!record) return std::unexpected(dataset_error(record.error()));
  return dataset::record_detail_json(*record);
}

// Creates a record when no recordId is given and updates that record when one is. An absent and a
// null recordId both mean create.
CommandResult data_record_save(CommandContext& ctx, const args::data_record_save& a) {
  auto object_id = string_arg("data_record_save", "objectId", a.objectId);
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  auto record_id = optional_string_arg("data_record_save", "recordId", a.recordId);
  if (!record_id) return std::unexpected(std::move(record_id.error()));
  // Only the outer shape is checked here. Whether the fields exist, may be edited or are required
  // depends on the dataset, so save_dataset_record decides that and reports it as a dataset error.
  if (!a.values.is_object()) {
    return std::unexpected(
        Rejection::text(invalid_args_text("data_record_save", "values", "must be an object")));
  }
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  std::optional<std::string_view> rid;
  if (*record_id) rid = **record_id;
  auto saved = dataset::save_dataset_record(frame->endpoint, *object_id, rid, a.values);
  if (!saved) return std::unexpected(dataset_error(saved.error()));
  // Both ways of saving answer with the record's id, so after a create the page can open the new
  // record.
  return json{{"id", *saved}};
}

CommandResult data_record_delete(CommandContext& ctx, const args::data_record_delete& a) {
  auto object_id = string_arg("data_record_delete", "objectId", a.objectId);
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  auto record_id = string_arg("data_record_delete", "recordId", a.recordId);
  if (!record_id) return std::unexpected(std::move(record_id.error()));
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto done = dataset::delete_dataset_record(frame->endpoint, *object_id, *record_id);
  if (!done) return std::unexpected(dataset_error(done.error()));
  return json(nullptr);
}

// The file travels as base64 text in the arguments and is handed on without being decoded here.
// The three strings are type-checked before the gate is taken; rules such as a blank file name are
// applied by the upload call and come back as DATA_ errors.
CommandResult data_file_upload(CommandContext& ctx, const args::data_file_upload& a) {
  auto name = string_arg("data_file_upload", "fileName", a.fileName);
  if (!name) return std::unexpected(std::move(name.error()));
  auto mime = string_arg("data_file_upload", "mime", a.mime);
  if (!mime) return std::unexpected(std::move(mime.error()));
  auto content = string_arg("data_file_upload", "contentBase64", a.contentBase64);
  if (!content) return std::unexpected(std::move(content.error()));
  auto frame = enter_dataset(ctx.state);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto uploaded = dataset::upload_dataset_file(frame->endpoint, *name, *mime, *content);
  if (!uploaded) return std::unexpected(dataset_error(uploaded.error()));
  return std::move(*uploaded);
}

}  // namespace

// These constants stand outside the unnamed namespace so that other source files can refer to
// them, while the bodies stay private. A const at namespace scope is local to its file unless an
// extern declaration comes first. The body is the template argument, so the binding of handler to
// function is fixed at compile time.
const CommandHandler mcp_rag_get_status_handler = command_handler<mcp_rag_get_status>();
const CommandHandler mcp_rag_profile_set_enabled_handler =
    command_handler<mcp_rag_profile_set_enabled>();
const CommandHandler mcp_rag_profile_save_handler = command_handler<mcp_rag_profile_save>();
const CommandHandler mcp_rag_profile_delete_handler = command_handler<mcp_rag_profile_delete>();
const CommandHandler mcp_rag_profile_test_handler = command_handler<mcp_rag_profile_test>();
const CommandHandler mcp_rag_test_connection_handler = command_handler<mcp_rag_test_connection>();
const CommandHandler knowledge_article_save_handler = command_handler<knowledge_article_save>();
const CommandHandler knowledge_category_list_handler = command_handler<knowledge_category_list>();
const CommandHandler knowledge_remote_set_target_handler =
    command_handler<knowledge_remote_set_target>();
const CommandHandler knowledge_remote_status_handler = command_handler<knowledge_remote_status>();
const CommandHandler data_datasets_handler = command_handler<data_datasets>();
const CommandHandler data_probe_handler = command_handler<data_probe>();
const CommandHandler data_dataset_handler = command_handler<data_dataset>();
const CommandHandler data_records_handler = command_handler<data_records>();
const CommandHandler data_record_get_handler = command_handler<data_record_get>();
const CommandHandler data_record_save_handler = command_handler<data_record_save>();
const CommandHandler data_record_delete_handler = command_handler<data_record_delete>();
const CommandHandler data_file_upload_handler = command_handler<data_file_upload>();

}  // namespace lorvex::gui
