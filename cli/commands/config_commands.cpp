// Config commands: see config_commands.h.
#include "cli/commands/config_commands.h"

#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/config_values.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/output/terminal.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;

using i18n::text;

// Returns the exit code along with printing, so that each wrong form of the command can end with a
// single return.
int config_usage() {
  print_error_line(text("cli.commands.config.config_usage"));
  return kExitUsage;
}

// For errors about a key, a value or the save. A failed load is worded by its own message in
// config_command.
int error_details(const config::ConfigError& error) {
  print_error_line(i18n::format_message("cli.commands.config.error_details",
                                        {{"error", config_error_text(error)}}));
  return kExitFailure;
}

// The views do not own their text, so names and keys must be literals or live as long as the
// program.
struct ManagedGroup {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Built once, on the first call. The order here is the order in which show prints. Each key must
// be written in full with its group, because show_text looks it up by that name and cuts the group
// off only for display.
const std::vector<ManagedGroup>& managed_groups() {
  static const std::vector<ManagedGroup> kGroups = {
      {"embedding", {"embedding.local.model", "embedding.local.weights"}},
      {"rerank", {"rerank.enabled", "rerank.auto_disable", "rerank.model"}},
      {"performance",
       {"performance.accelerator", "performance.gpu_device_id", "performance.rerank_device",
        "performance.index_threads", "performance.chat_threads", "performance.chat_prefill_chunk",
        "performance.chat_engine", "performance.chat_gpu_device", "performance.chat_llama_model",
        "performance.memory_budget_mb", "performance.vector_precision"}},
      {"chat",
       {"chat.context_tokens", "chat.max_output_tokens", "chat.max_output_tokens_auto",
        "chat.agent_token_budget", "chat.history_turns", "chat.context_compaction_threshold",
        "chat.temperature", "chat.grounded_only_default", "chat.web_search_default_mode",
        "chat.show_thinking", "chat.disabled_tools"}},
      {"web_search",
       {"web_search.enabled", "web_search.provider", "web_search.fetch_open",
        "web_search.timeout_secs", "web_search.max_results", "web_search.serper_proxy"}},
      {"decision",
       {"decision.model", "decision.timeout_secs", "decision.min_score",
        "decision.agent_min_score"}},
      {"speech", {"speech.model", "speech.language", "speech.confirmed"}},
  };
  return kGroups;
}

// Builds the whole text before anything is written. The first four sections are written out by
// hand from the fields, and the managed groups are looked up key by key through get_config_value.
std::string show_text(const config::GlobalConfig& c) {
  const std::string unset = text("cli.commands.config.unset_value");
  const auto value = [&](const std::optional<std::string>& v) { return v ? *v : unset; };
  std::string out;
  // When the path of the file cannot be found, only this line is left out.
  if (auto path = config::config_file_path()) {
    out += i18n::format_message("cli.commands.config.configuration_file_path",
                                {{"path", path->string()}});
    out += '\n';
  }
  out += "\n[vault]\n";
  out += "default_path = \"" + value(c.vault.default_path) + "\"\n";
  out += std::string("keep_originals = ") + (c.vault.keep_originals ? "true" : "false") + "\n";
  out += "\n[server]\n";
  out += "origin = \"" + value(c.server.origin) + "\"\n";
  out += "auth_mode = \"" + value(c.server.auth_mode) + "\"\n";
  out += "app_key = \"" + value(c.server.app_key) + "\"\n";
  // The secret is not looked up at all; a fixed sentence takes its place.
  out += "secret = " + text("cli.commands.config.secret_keyring_hidden") + "\n";
  out += "\n[provider]\n";
  out += "default = \"" + value(c.provider.default_) + "\"\n";
  out += "\n[ui]\n";
  out += "language = \"" + std::string(config::ui_language_word(c.ui.language)) + "\"\n";
  out += "theme = \"" + c.ui.theme + "\"\n";
  out += "\n" + text("cli.commands.config.show_managed_sections_hint") + "\n";
  for (const auto& group : managed_groups()) {
    out += "\n[" + std::string(group.name) + "]\n";
    for (std::string_view key : group.keys) {
      auto v = get_config_value(c, key);
      // A failed lookup and a key without a value both show as unset, so a misspelt key in
      // managed_groups would not be noticed here.
      const std::string shown = v && *v ? **v : unset;
      // Cuts up to the first dot only: embedding.local.model is printed as local.model under
      // [embedding].
      out += std::string(key.substr(key.find('.') + 1)) + " = \"" + shown + "\"\n";
    }
  }
  return out;
}

void switch_language(config::UiLanguage language) {
  i18n::apply_ui_language(config::ui_language_word(language));
}

}  // namespace

// Fills the error's message in two steps. Parameters that are themselves message keys are turned
// into text first, and the arguments are made only once the list of values is complete, so nothing
// they refer to can move.
std::string config_error_text(const config::ConfigError& error) {
  const auto message = config::config_error_message(error);
  std::vector<std::string> values;
  values.reserve(message.params.size());
  for (const auto& p : message.params) {
    values.push_back(p.value_is_message_key ? text(p.value) : p.value);
  }
  std::vector<i18n::MessageArg> args;
  for (std::size_t i = 0; i < message.params.size(); ++i) {
    args.push_back({message.params[i].name, values[i]});
  }
  return i18n::fill_placeholders(i18n::message_text(message.key), args);
}

int config_command(std::span<const std::string> words) {
  // This has to come before words[0], which must not be read from an empty span.
  if (words.empty()) return config_usage();
  const std::string& sub = words[0];
  const std::size_t n = words.size();
  // path and edit are handled before the configuration is loaded, so they can be used even when
  // the file does not load.
  if (sub == "path") {
    if (n != 1) return config_usage();
    auto path = config::config_file_path();
    if (!path) {
      print_error_line(text("cli.commands.config.config_directory_unavailable"));
      return kExitFailure;
    }
    output::print_line(path->string());
    return kExitOk;
  }
  if (sub == "edit") {
    if (n != 1) return config_usage();
    // An empty result means there is no settings screen to open, which is reported as a failure.
    if (auto code = open_full_screen_settings()) return *code;
    print_error_line(i18n::format_message("cli.commands.mod.command_not_available",
                                          {{"command", "config edit"}}));
    return kExitFailure;
  }
  // Checks the word and its number of arguments together, so words[1] and words[2] below exist
  // whenever they are read. An unknown word ends in the usage line too.
  const bool shape_ok =
      (sub == "show" && n == 1) || (sub == "get" && n == 2) || (sub == "set" && n == 3);
  if (!shape_ok) return config_usage();
  // Held from the load to the save, as every writer of config.toml does.
  std::lock_guard config_guard(config::config_lock());
  auto loaded = config::load_global_config();
  if (!loaded) {
    print_error_line(i18n::format_message("cli.commands.config.configuration_load_failed",
                                          {{"error", config_error_text(loaded.error())}}));
    return kExitFailure;
  }
  if (sub == "show") {
    output::write_and_flush(show_text(*loaded));
    return kExitOk;
  }
  if (sub == "get") {
    auto value = get_config_value(*loaded, words[1]);
    if (!value) return error_details(value.error());
    // A known key without a value prints a word for that and still exits with 0; an unknown key
    // was refused above.
    output::print_line(*value ? **value : text("cli.commands.config.unset"));
    return kExitOk;
  }
  // set: the desktop-managed groups are refused before the value is looked at.
  if (auto allowed = config::check_terminal_settable_key(words[1]); !allowed) {
    return error_details(allowed.error());
  }
  // The change is made on a copy, and the save is reached only after it was accepted, so a refused
  // value leaves the file as it is.
  config::GlobalConfig changed = *loaded;
  if (auto set = config::set_config_value(changed, words[1], words[2]); !set) {
    return error_details(set.error());
  }
  if (auto saved = config::save_global_config(changed); !saved) return error_details(saved.error());
  // Comes after the save, so the running program does not switch to a language that could not be
  // stored.
  if (words[1] == "ui.language") switch_language(changed.ui.language);
  // Repeats the key and value as typed, not as they were read into the configuration.
  output::print_line("set " + words[1] + " = " + words[2]);
  return kExitOk;
}

}  // namespace lorvex::cli::commands
