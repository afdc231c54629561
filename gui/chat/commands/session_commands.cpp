// The chat session commands; see the header.
//
// Every command that writes a session holds the vault access gate shared for its whole run, so
// no vault is opened, replaced or closed under it; the readers only copy the open vault's handle.
// A session's scope is read and written back whole by separate store calls: of two concurrent
// writers of one session the later one wins, which the page accepts (it shows what it wrote).
#include "gui/chat/commands/session_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/chat_session_control.h"
#include "gui/chat/session_records.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/chat_deletion.h"
#include "infra/chat/store/message_reads.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_record.h"

namespace lorvex::gui {
namespace {

using chat_store::ChatSessionScope;
using nlohmann::json;

// Counted in Unicode scalar values after trimming, and inclusive: a title of 200 passes and one of
// 201 is refused.
constexpr std::size_t kMaxChatTitleChars = 200;

// Counts the bytes that start a character, leaving out continuation bytes, whose top two bits are
// 10. "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the
// result is 1. A letter followed by a combining accent counts as 2.
std::size_t utf8_scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Trimmed, ASCII lower-cased, then exactly "auto", "on" or "off".
std::optional<config::WebSearchMode> parse_web_search_mode(std::string_view text) {
  return config::web_search_mode_from_word(helpers::ascii_lower(helpers::trim_white_space(text)));
}

// The mode a write asks for: `webSearchMode` when it reads as a mode, else `webSearch`.
std::optional<config::WebSearchMode> requested_web_search_mode(
    const std::optional<std::string>& mode_text, std::optional<bool> switch_value) {
  // Text that does not read as a mode is not an error; the switch decides instead. The text
  // "maybe" with the switch off gives Off, and without a switch gives no mode. The caller then
  // chooses: creating uses the configured default, updating keeps the stored mode.
  if (mode_text) {
    if (auto mode = parse_web_search_mode(*mode_text)) return mode;
  }
  if (switch_value) return *switch_value ? config::WebSearchMode::On : config::WebSearchMode::Off;
  return std::nullopt;
}

// The scope holds the mode and an older-style on/off flag side by side. Setting both here keeps
// them in agreement: Auto and On give a true flag, Off a false one. Code that changes the mode
// alone would break that.
void set_session_web_search(ChatSessionScope& scope, config::WebSearchMode mode) {
  scope.web_search_mode = mode;
  scope.web_search = mode != config::WebSearchMode::Off;
}

// Makes `skill` the remembered default skill of new sessions when the program uses config.toml:
// a fresh load, change and save under the configuration lock, so a writer that saved meanwhile
// keeps its change. A failed load or save is dropped.
void remember_default_skill(bool config_file_in_use, const std::optional<std::string>& skill) {
  // Without a configuration file in use there is nowhere to remember the choice, so the call does
  // nothing.
  if (!config_file_in_use) return;
  (void)config::update_global_config([&](config::GlobalConfig& c) {
    // Compares with the freshly loaded value and not with the copy the caller read earlier, which
    // may be out of date. Returning false reports that nothing changed.
    if (c.chat.default_skill == skill) return false;
    c.chat.default_skill = skill;
    return true;
  });
}

// Passed to every session handler at the end except the one for the thinking effort, which is
// built without a key.
constexpr std::string_view kChatSessionWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_9a97bf8bbb;

// Settles the title, the configuration and the skill before any row is written, then creates the
// session with its full scope and sets the title in a second store call. What the request leaves
// out comes from the configuration.
CommandResult chat_session_create(CommandContext& ctx, const args::chat_session_create& args) {
  const std::optional<std::string>& skill_arg = args.skillId;
  const auto requested_mode = requested_web_search_mode(args.webSearchMode, args.webSearch);

  // The gate comes before the vault handle: taken the other way round, the vault could be replaced
  // between the two lines. The guard is a local variable, so it is held until the function
  // returns, including on every early return.
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // Checked before the session is created, so a title that is too long leaves no untitled session
  // behind.
  auto title = validate_chat_title(args.title);
  if (!title) return std::unexpected(std::move(title.error()));
  const bool file_in_use = ctx.state.config_file_in_use;
  auto config = load_config_for_command(file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));

  // The skill: the one asked for ("" is none), else the last one chosen. A skill that does not
  // pass is dropped, and the remembered default with it.
  std::optional<std::string> candidate = config->chat.default_skill;
  // An absent argument and an empty one differ: absent keeps the remembered default as the
  // candidate, while "" asks for no skill even when a default is remembered.
  if (skill_arg) {
    candidate = skill_arg->empty() ? std::nullopt : std::optional<std::string>(*skill_arg);
  }
  std::optional<std::string> skill;
  // A refused skill does not fail the command; the session is created without one.
  // `chat_session_set_skill` differs here and returns the refusal. No candidate at all passes the
  // check and leaves `skill` empty.
  if (auto checked = check_session_skill(file_in_use, candidate); !checked) {
    if (config->chat.default_skill) remember_default_skill(file_in_use, std::nullopt);
  } else {
    skill = std::move(*checked);
    // Only a skill named in the request is remembered, and only when it differs from the default.
    // Asking for none with "" leaves the remembered default in place, so it applies again to the
    // next session.
    if (skill && skill_arg && config->chat.default_skill != skill) {
      remember_default_skill(file_in_use, skill);
    }
  }

  ChatSessionScope scope;
  scope.category_ids = args.categoryIds.value_or(std::vector<std::string>{});
  scope.skill_id = std::move(skill);
  scope.grounded_only = args.groundedOnly.value_or(config->chat.grounded_only_default);
  // The requested mode wins; without one the configured default applies. Going through the helper
  // also sets the flag that belongs to the mode.
  set_session_web_search(scope, requested_mode.value_or(config->chat.web_search_default_mode));
  // Creation takes no argument for this setting, so a session starts with it off;
  // `chat_session_update` can turn it on later.
  scope.remote_kb = false;
  scope.thinking_effort.reset();

  auto created = chat_store::create_chat_session(**vault, scope);
  if (!created) return std::unexpected(map_chat_store_error(created.error()));
  chat_store::ChatSessionRecord session = std::move(*created);
  // The outer value is the validation result, the inner one whether a title was given. A title of
  // blanks has been trimmed to "" and is skipped, so the session keeps what the store gave it.
  if (*title && !(*title)->empty()) {
    // Passes no scope, because the scope was already written when the session was created. The
    // returned record replaces the first one, so the view shows the new title.
    auto titled = chat_store::update_chat_session(**vault, session.id, **title, std::nullopt);
    if (!titled) return std::unexpected(map_chat_store_error(titled.error()));
    session = std::move(*titled);
  }
  return build_session_view(session, file_in_use);
}

// Changes only what the request names: each argument left out keeps its stored value. The skill
// and the thinking effort are not taken here; they have commands of their own, which check them
// first.
CommandResult chat_session_update(CommandContext& ctx, const args::chat_session_update& args) {
  const std::string& session_id = args.sessionId;
  const auto requested_mode = requested_web_search_mode(args.webSearchMode, args.webSearch);

  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto title = validate_chat_title(args.title);
  if (!title) return std::unexpected(std::move(title.error()));
  // Loading first gives the stored scope to build on, and a load failure returns before anything
  // is written.
  auto stored = chat_store::load_chat_session_with_messages(**vault, session_id);
  if (!stored) return std::unexpected(map_chat_store_error(stored.error()));

  std::optional<ChatSessionScope> scope;
  // A scope is written only when an argument touches it. A call that changes just the title passes
  // none, so it cannot write back an old scope over another writer's change. A `webSearchMode`
  // that does not read as a mode, with no `webSearch`, does not count as touching it.
  if (requested_mode || args.categoryIds || args.groundedOnly || args.remoteKb) {
    scope = stored->first.scope;
    if (args.categoryIds) scope->category_ids = *args.categoryIds;
    if (args.groundedOnly) scope->grounded_only = *args.groundedOnly;
    if (args.remoteKb) scope->remote_kb = *args.remoteKb;
    // Runs even when only another field changes. It then sets the stored mode again, which leaves
    // the mode as it was and derives the flag from it: a stored Auto stays Auto with the flag
    // true.
    set_session_web_search(*scope, requested_mode.value_or(scope->web_search_mode));
  }
  // A missing title is passed as no value. A title of blanks arrives as an empty string and is
  // passed on as such, where `chat_session_create` skips it.
  auto updated = chat_store::update_chat_session(**vault, session_id, *title, scope);
  if (!updated) return std::unexpected(map_chat_store_error(updated.error()));
  return build_session_view(*updated, ctx.state.config_file_in_use);
}

CommandResult chat_session_list(CommandContext& ctx, const args::chat_session_list&) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto rows = chat_store::list_chat_sessions(**vault);
  if (!rows) return std::unexpected(map_chat_store_error(rows.error()));
  json out = json::array();
  for (const auto& r : *rows) {
    // The count is signed in the store and unsigned in the answer. Raising a negative value to 0
    // before the cast matters, since -1 would otherwise become 18446744073709551615.
    json item{
        {"id", r.id},
        {"title", r.title},
        {"updatedAt", r.updated_at},
        {"messageCount", static_cast<std::uint64_t>(std::max<std::int64_t>(r.message_count, 0))}};
    // The two token fields appear together or not at all. With 1200 prompt tokens and no cached
    // count the item carries 1200 and 0; with a prompt count of 0 or none it carries neither key.
    // The check for a positive value also makes the unsigned cast valid.
    if (r.prompt_tokens && *r.prompt_tokens > 0) {
      item["promptTokens"] = static_cast<std::uint64_t>(*r.prompt_tokens);
      const std::int64_t cached = r.cached_tokens.value_or(0);
      item["cachedTokens"] = static_cast<std::uint64_t>(cached > 0 ? cached : 0);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Returns the session and its messages from one load, with the messages in the order the store
// gives them. Like the list, it takes no gate.
CommandResult chat_session_get(CommandContext& ctx, const args::chat_session_get& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto loaded = chat_store::load_chat_session_with_messages(**vault, args.sessionId);
  if (!loaded) return std::unexpected(map_chat_store_error(loaded.error()));
  json messages = json::array();
  for (const auto& m : loaded->second) messages.push_back(build_message_view(m));
  return json{{"session", build_session_view(loaded->first, ctx.state.config_file_in_use)},
              {"messages", std::move(messages)}};
}

// The order is fixed: gate, vault, stopping the session's work, then the rows. Stopping happens
// before it is known whether the session exists, so an unknown id also passes through that step.
CommandResult chat_session_delete(CommandContext& ctx, const args::chat_session_delete& args) {
  const std::string& session_id = args.sessionId;
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // The session's background work stops before its rows go, so nothing writes to a session
  // that no longer exists.
  stop_session_bound_work(*ctx.state.runtime, session_id);
  // One transaction removes the session with everything that cascades from it; the blobs only
  // its attachments used are released after the commit.
  auto deleted = chat_store::delete_chat_session(**vault, session_id);
  if (!deleted) return std::unexpected(map_chat_store_error(deleted.error()));
  // The store call can succeed without having removed a session. That case is reported as not
  // found, so deleting the same session twice gives an error the second time.
  if (!*deleted) return std::unexpected(map_chat_error("CHAT_SESSION_NOT_FOUND", false));
  return json::object();
}

// ---- thinking effort ----

// The platform catalogue's efforts for the item when they are usable: not empty, with a default
// that is one of them.
std::optional<std::vector<config::ThinkingEffort>> usable_platform_levels(
    const platform_client::AccountCatalogItem& item) {
  // A catalogue entry without levels, or with levels but no default, counts as offering nothing
  // usable. The caller treats this the same as an entry that is not there.
  if (item.thinking_levels.empty() || !item.thinking_default) return std::nullopt;
  const auto& levels = item.thinking_levels;
  if (std::find(levels.begin(), levels.end(), *item.thinking_default) == levels.end()) {
    return std::nullopt;
  }
  return levels;
}

// Returns a copy of the catalogue entry for a chat model. No platform session, a failed lookup and
// a model without an entry all give an empty result, and the caller does not tell them apart.
std::optional<platform_client::AccountCatalogItem> find_cached_platform_chat_item(
    std::string_view model, const platform_client::SharedPlatformClient& account) {
  if (!account) return std::nullopt;
  auto item = platform_client::cached_platform_catalog(*account, "chat", model);
  if (!item || !*item) return std::nullopt;
  return **item;
}

// Replaces the effort in the session's scope. The effort is parsed and, for the platform provider,
// checked against the catalogue before the session is loaded, so a refused effort writes nothing.
CommandResult chat_session_set_thinking(CommandContext& ctx,
                                        const args::chat_session_set_thinking& args) {
  const std::string& session_id = args.sessionId;
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const auto effort = config::parse_thinking_effort(args.effort);
  if (!effort) return std::unexpected(invalid_input_error("error.invalid_input"));

  // Under the platform relay only an effort its catalogue offers for the model may be stored; a
  // provider that cannot be read checks nothing.
  auto provider = chat::load_chat_provider(**vault);
  // Tests in turn that the load succeeded, that there is a provider and that it is the platform.
  // For any other provider every effort that parses is accepted.
  if (provider && *provider && (*provider)->provider_type == providers::kProviderPlatform) {
    const auto item = find_cached_platform_chat_item((*provider)->model_name,
                                                     platform_client::current_platform_session());
    const auto levels = item ? usable_platform_levels(*item) : std::nullopt;
    // Refuses when no usable levels are known as well as when the effort is not among them. A
    // signed-out platform session therefore cannot store an effort, since its catalogue entry
    // cannot be found.
    if (!levels || std::find(levels->begin(), levels->end(), *effort) == levels->end()) {
      return std::unexpected(map_chat_error("CHAT_THINKING_UNSUPPORTED", false));
    }
  }
  auto stored = chat_store::load_chat_session_with_messages(**vault, session_id);
  if (!stored) return std::unexpected(map_chat_store_error(stored.error()));
  // The store takes the scope whole, so the change starts from the stored one. A new, empty scope
  // would drop the session's categories, skill and web search settings.
  ChatSessionScope scope = stored->first.scope;
  scope.thinking_effort = *effort;
  auto updated = chat_store::update_chat_session(**vault, session_id, std::nullopt, scope);
  if (!updated) return std::unexpected(map_chat_store_error(updated.error()));
  return build_session_view(*updated, ctx.state.config_file_in_use);
}

// ---- skill ----

CommandResult chat_session_set_skill(CommandContext& ctx,
                                     const args::chat_session_set_skill& args) {
  const std::string& session_id = args.sessionId;
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const bool file_in_use = ctx.state.config_file_in_use;
  // Checked before the session is touched. No id passes and clears the session's skill. An empty
  // id is not turned into none here, as it is in `chat_session_create`, but goes to the catalogue
  // lookup.
  auto skill = check_session_skill(file_in_use, args.skillId);
  if (!skill) return std::unexpected(std::move(skill.error()));
  auto stored = chat_store::load_chat_session_with_messages(**vault, session_id);
  if (!stored) return std::unexpected(map_chat_store_error(stored.error()));
  ChatSessionScope scope = stored->first.scope;
  scope.skill_id = *skill;
  auto updated = chat_store::update_chat_session(**vault, session_id, std::nullopt, scope);
  if (!updated) return std::unexpected(map_chat_store_error(updated.error()));
  // The skill chosen last becomes the default of new sessions.
  auto config = load_config_for_command(file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Skips the configuration lock and save when the default already matches. Clearing a session's
  // skill clears the default too, because `*skill` is then empty; new sessions start without a
  // skill until one is chosen.
  if (config->chat.default_skill != *skill) remember_default_skill(file_in_use, *skill);
  return build_session_view(*updated, file_in_use);
}

}  // namespace

// Returns three outcomes: no value when no title was given, the trimmed text when it fits, or an
// error. Blank input gives an empty string and not a missing value, so callers can still tell the
// two apart.
std::expected<std::optional<std::string>, CommandError> validate_chat_title(
    const std::optional<std::string>& title) {
  if (!title) return std::optional<std::string>();
  // A view into the caller's string; the return below copies it, so the result does not depend on
  // the argument staying alive.
  const std::string_view trimmed = helpers::trim_white_space(*title);
  if (utf8_scalar_count(trimmed) > kMaxChatTitleChars) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::chat_title_too_long_ba82a84adc,
                                         "error.invalid_input_next_step", false));
  }
  return std::optional<std::string>(std::string(trimmed));
}

// Decides whether a skill may be attached to a session: it must be in the catalogue for the
// current locale and must not be disabled in the configuration. The id is returned unchanged, so
// callers can store the result directly.
std::expected<std::optional<std::string>, CommandError> check_session_skill(
    bool config_file_in_use, const std::optional<std::string>& skill_id) {
  // No skill is a valid choice and passes before the catalogue is loaded, so clearing a skill
  // works even when the catalogue cannot be read.
  if (!skill_id) return std::optional<std::string>();
  auto catalog = skill_config_error(skill_catalog_locale());
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Looked up before the disabled list, so an id that is unknown and also listed as disabled
  // answers SKILL_NOT_FOUND.
  if (skills::get_skill(**catalog, *skill_id) == nullptr) {
    return std::unexpected(
        command_error("SKILL_NOT_FOUND", i18n::keys::backend::error::skill_not_found_6e1f3b8a52,
                      i18n::keys::backend::next::skill_not_found_c83d5a2f06, false));
  }
  // The disabled list is consulted only when the configuration loads; a load error is not returned
  // from here, and both callers load the configuration themselves.
  if (auto config = load_config_for_command(config_file_in_use)) {
    const auto& disabled = config->chat.disabled_skills;
    if (std::find(disabled.begin(), disabled.end(), *skill_id) != disabled.end()) {
      return std::unexpected(
          command_error("SKILL_DISABLED", i18n::keys::backend::error::skill_disabled_8b7a2d4e91,
                        i18n::keys::backend::next::skill_disabled_2f6c9b1d47, false));
    }
  }
  return skill_id;
}

// A const object at namespace scope is visible outside its file only if an earlier declaration
// makes it extern, so each handler needs its declaration in the header.
const CommandHandler chat_session_create_handler =
    command_handler<chat_session_create>(kChatSessionWorkerKey);
const CommandHandler chat_session_update_handler =
    command_handler<chat_session_update>(kChatSessionWorkerKey);
const CommandHandler chat_session_list_handler =
    command_handler<chat_session_list>(kChatSessionWorkerKey);
const CommandHandler chat_session_get_handler =
    command_handler<chat_session_get>(kChatSessionWorkerKey);
const CommandHandler chat_session_delete_handler =
    command_handler<chat_session_delete>(kChatSessionWorkerKey);
const CommandHandler chat_session_set_skill_handler =
    command_handler<chat_session_set_skill>(kChatSessionWorkerKey);
// A failed worker of the thinking effort answers IO_ERROR.
const CommandHandler chat_session_set_thinking_handler =
    command_handler<chat_session_set_thinking>();

}  // namespace lorvex::gui
