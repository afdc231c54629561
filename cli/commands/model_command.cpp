// The model commands: see model_command.h.
#include "cli/commands/model_command.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "cli/commands/capabilities.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_save.h"
#include "infra/connectivity/provider_check.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/platform/secret_store.h"
#include "infra/providers/provider_secrets.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using output::print_line;

constexpr int kExitKey = 4;

std::string msg(std::string_view key, std::initializer_list<i18n::MessageArg> args = {}) {
  return i18n::format_message(key, args);
}

bool on_consoles() { return output::is_console(STDIN_FILENO) && output::is_console(STDOUT_FILENO); }

// The forms that open the full-screen workbench on its Models tab on a console.
int open_models_tab(vault::Vault& vault, std::string_view sub, WorkbenchView view) {
  if (auto code = open_full_screen_workbench(vault.path().string(), view)) return *code;
  print_error_line(
      msg("cli.commands.mod.command_not_available", {{"command", "model " + std::string(sub)}}));
  return kExitFailure;
}

// Best effort: a load or save failure leaves config.toml as it was.
void set_default_provider(std::optional<std::string> name,
                          std::optional<std::string> only_when_equal = std::nullopt) {
  (void)config::update_global_config([&](config::GlobalConfig& c) {
    if (only_when_equal && c.provider.default_ != only_when_equal) return false;
    c.provider.default_ = name;
    return true;
  });
}

std::optional<std::uint64_t> parse_dimensions(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

int list_models(vault::Vault& vault) {
  if (on_consoles()) return open_models_tab(vault, "list", WorkbenchView::ModelList);
  print_line(msg("cli.ai_cli.remote_model_providers_heading"));
  auto rows = providers::list_provider_configs(vault);
  if (!rows) {
    print_error_line(
        msg("cli.ai_cli.error_listing_providers", {{"error", vault_error_message(rows.error())}}));
    return kExitFailure;
  }
  if (rows->empty()) {
    (void)output::write_and_flush(
        output::render_title_box(i18n::text("cli.ai_cli.no_remote_ai_model_services_configured"),
                                 i18n::text("cli.ai_cli.add_model_command_tip")));
  } else {
    using output::ColumnAlign;
    output::Table table;
    table.columns = {
        {std::nullopt, i18n::text("cli.ai_cli.status_column"), ColumnAlign::Center},
        {std::nullopt, "Type", ColumnAlign::Center},
        {std::nullopt, i18n::text("cli.ai_cli.configuration_name_column"), ColumnAlign::Left},
        {std::nullopt, i18n::text("cli.ai_cli.interface_type_column"), ColumnAlign::Center},
        {std::nullopt, i18n::text("cli.ai_cli.bound_model_column"), ColumnAlign::Left},
        {45, i18n::text("cli.ai_cli.service_endpoint_url_column"), ColumnAlign::Left},
    };
    for (const providers::ProviderRecord& p : *rows) {
      output::add_row(
          table, {i18n::text(p.is_active ? "cli.ai_cli.provider_active_status"
                                         : "cli.ai_cli.provider_standby_status"),
                  p.model_type, p.name, p.provider_type, p.model_name,
                  output::fit_path(
                      p.endpoint ? *p.endpoint : i18n::text("cli.ai_cli.no_endpoint_url"), 42)});
    }
    (void)output::write_and_flush(output::render_table(table));
    print_line(output::format_hint(msg("cli.ai_cli.remote_service_provider_count",
                                       {{"configs_count", std::to_string(rows->size())}})));
  }
  print_line(msg("cli.ai_cli.local_in_app_model_status_heading"));
  print_line(capability_cli_text("local_chat"));
  return kExitOk;
}

int add_model(vault::Vault& vault, common::SecretStorage& secrets,
              std::span<const std::string> args) {
  if (args.empty()) {
    print_error_line(msg("cli.ai_cli.model_add_usage"));
    return kExitUsage;
  }
  providers::ProviderConfigInput input;
  input.name = args[0];
  input.provider_type = "openai_compatible";
  input.model_name = "default";
  std::optional<std::string> key;
  std::optional<config::ThinkingEffort> effort;
  std::optional<std::string> protocol;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--type" || a == "--model" || a == "--model-type" ||
                             a == "--endpoint" || a == "--key" || a == "--dimensions" ||
                             a == "--thinking-effort" || a == "--thinking-protocol";
    if (a == "--active") {
      input.is_active = true;
      continue;
    }
    if (a == "--vision") {
      input.supports_vision = true;
      continue;
    }
    if (!takes_value || i + 1 >= args.size()) {
      print_error_line(msg("cli.ai_cli.unknown_argument", {{"args_i", a}}));
      return kExitUsage;
    }
    const std::string& v = args[++i];
    if (a == "--type") input.provider_type = v;
    if (a == "--model") input.model_name = v;
    if (a == "--model-type") input.model_type = v;
    if (a == "--endpoint") input.endpoint = v;
    if (a == "--key") key = v;
    if (a == "--dimensions") {
      auto d = parse_dimensions(v);
      input.dimensions = d && *d <= static_cast<std::uint64_t>(INT64_MAX)
                             ? std::optional<std::int64_t>(static_cast<std::int64_t>(*d))
                             : std::nullopt;
    }
    if (a == "--thinking-effort") effort = config::parse_thinking_effort(v);
    if (a == "--thinking-protocol") protocol = v;
  }
  if (!key && input.provider_type == "openai_compatible") {
    (void)output::write_and_flush(i18n::text("cli.collaboration.api_key_hidden_prompt"));
    auto line = output::read_hidden_line();
    if (!line) {
      print_error_line(msg("cli.ai_cli.model_add_usage"));
      return kExitUsage;
    }
    if (!helpers::trim_white_space(*line).empty())
      key = std::move(*line);
    else
      helpers::wipe_string_capacity(*line);
  }
  input.id = common::new_uuid_v4();
  auto saved = providers::save_provider_config(vault, input);
  if (!saved) {
    if (key) helpers::wipe_string_capacity(*key);
    print_error_line(msg("cli.ai_cli.failed_to_save_provider_config",
                         {{"error", vault_error_message(saved.error())}}));
    return kExitFailure;
  }
  if (key) {
    auto stored = secrets.write_secret(platform::kProviderSecretService, *saved, *key);
    helpers::wipe_string_capacity(*key);
    if (!stored) {
      print_error_line(msg("cli.ai_cli.failed_to_save_api_key_to_os_credential_store",
                           {{"error", credential_error_message(vault::CredentialStoreError{
                                          vault::CredentialStoreErrorKind::StorageError, {}})}}));
      return kExitKey;
    }
  }
  if (effort) (void)providers::set_provider_thinking_effort(vault, *saved, effort);
  if (protocol) (void)providers::set_provider_thinking_protocol(vault, *saved, *protocol);
  print_line(msg("cli.ai_cli.provider_configured_successfully",
                 {{"name", args[0]}, {"actual_id", *saved}}));
  return kExitOk;
}

int select_model(vault::Vault& vault, std::span<const std::string> args) {
  if (args.empty()) {
    if (on_consoles()) return open_models_tab(vault, "select", WorkbenchView::ModelSelect);
    print_error_line(msg("cli.ai_cli.model_select_usage"));
    return kExitUsage;
  }
  const std::string& target = args[0];
  if (target == "local") {
    print_error_line(capability_cli_text("local_chat"));
    return kExitUsage;
  }
  auto record = providers::activate_provider_config(vault, target);
  if (!record) {
    print_error_line(msg("cli.ai_cli.failed_to_select_provider",
                         {{"target", target}, {"error", vault_error_message(record.error())}}));
    return kExitFailure;
  }
  if (record->model_type == "chat") set_default_provider(record->name);
  print_line("[" + record->model_type + "] " +
             msg("cli.ai_cli.active_provider_set",
                 {{"rec_name", record->name}, {"rec_model_name", record->model_name}}));
  return kExitOk;
}

int test_model(vault::Vault& vault, const common::SecretReader& secrets,
               std::span<const std::string> args) {
  if (args.empty()) {
    if (on_consoles()) return open_models_tab(vault, "test", WorkbenchView::ModelTest);
    print_error_line(msg("cli.ai_cli.model_test_usage"));
    return kExitUsage;
  }
  const std::string& target = args[0];
  auto found = providers::get_provider_config(vault, target);
  if (!found) {
    print_error_line(
        msg("cli.ai_cli.database_error", {{"error", vault_error_message(found.error())}}));
    return kExitFailure;
  }
  if (!*found) {
    print_error_line(msg("cli.ai_cli.provider_not_found", {{"target", target}}));
    return kExitUsage;
  }
  const providers::ProviderRecord& p = **found;
  if (p.provider_type == "local") {
    print_line(msg("cli.ai_cli.provider_local_backend_unavailable", {{"config_name", p.name}}));
    return kExitFailure;
  }
  if (!p.endpoint || p.endpoint->empty()) {
    print_error_line(msg("cli.ai_cli.provider_endpoint_not_configured", {{"config_name", p.name}}));
    return kExitUsage;
  }
  // A provider on this machine or the local network may run without a key.
  auto key = providers::resolve_provider_secret(secrets, p);
  if (!key) {
    print_error_line(msg("cli.ai_cli.provider_api_key_missing_credential_store_warning",
                         {{"config_name", p.name}}));
    return kExitKey;
  }
  auto result = connectivity::test_provider_connection(p, *p.endpoint, *key);
  helpers::wipe_string_capacity(*key);
  if (!result) {
    print_error_line(msg("cli.ai_cli.provider_network_connectivity_failed",
                         {{"config_name", p.name}, {"error", result.error()}}));
    return kExitFailure;
  }
  std::vector<i18n::MessageArg> params;
  for (const auto& [name, value] : result->params) params.push_back({name, value});
  const std::string detail = i18n::format_message(result->message_key, std::span(params));
  if (result->passed) {
    print_line(msg("cli.ai_cli.provider_connectivity_test_passed",
                   {{"config_name", p.name},
                    {"status", std::to_string(result->status_code.value_or(200))}}) +
               " (" + detail + ")");
    return kExitOk;
  }
  print_error_line(
      msg("cli.ai_cli.provider_server_error_status",
          {{"config_name", p.name}, {"status", std::to_string(result->status_code.value_or(0))}}) +
      " (" + detail + ")");
  return kExitFailure;
}

int disable_model(vault::Vault& vault) {
  if (auto r = providers::deactivate_provider_type(vault, "chat"); !r) {
    print_error_line(
        msg("cli.ai_cli.failed_to_disable_provider", {{"error", vault_error_message(r.error())}}));
    return kExitFailure;
  }
  set_default_provider(std::nullopt);
  print_line(msg("cli.ai_cli.active_provider_disabled"));
  return kExitOk;
}

int delete_model(vault::Vault& vault, common::SecretStorage& secrets,
                 std::span<const std::string> args) {
  if (args.empty()) {
    if (on_consoles()) return open_models_tab(vault, "delete", WorkbenchView::ModelDelete);
    print_error_line(msg("cli.ai_cli.model_delete_usage"));
    return kExitUsage;
  }
  const std::string& target = args[0];
  auto deleted = providers::delete_provider_config(vault, target);
  if (!deleted) {
    print_error_line(msg("cli.ai_cli.provider_delete_failed",
                         {{"target", target}, {"error", vault_error_message(deleted.error())}}));
    return kExitFailure;
  }
  (void)secrets.delete_secret(platform::kProviderSecretService, *deleted);
  set_default_provider(std::nullopt, target);
  print_line(msg("cli.ai_cli.provider_deleted_successfully", {{"target", target}}));
  return kExitOk;
}

int vision_model(vault::Vault& vault, std::span<const std::string> args) {
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
    print_error_line(msg("cli.ai_cli.model_vision_usage"));
    return kExitUsage;
  }
  const std::string& target = args[0];
  if (auto r = providers::set_provider_vision(vault, target, args[1] == "on"); !r) {
    print_error_line(msg("cli.ai_cli.failed_to_set_model_vision",
                         {{"target", target}, {"error", vault_error_message(r.error())}}));
    return kExitFailure;
  }
  print_line(
      msg(args[1] == "on" ? "cli.ai_cli.model_vision_enabled" : "cli.ai_cli.model_vision_disabled",
          {{"target", target}}));
  return kExitOk;
}

}  // namespace

int model_command(vault::Vault& vault, common::SecretStorage& secrets, std::string_view sub,
                  std::span<const std::string> args) {
  if (sub == "list") return list_models(vault);
  if (sub == "add") return add_model(vault, secrets, args);
  if (sub == "select") return select_model(vault, args);
  if (sub == "test") return test_model(vault, secrets, args);
  if (sub == "disable") return disable_model(vault);
  if (sub == "delete") return delete_model(vault, secrets, args);
  if (sub == "vision") return vision_model(vault, args);
  print_error_line(msg("cli.ai_cli.unknown_model_command", {{"command", sub}}));
  return kExitUsage;
}

}  // namespace lorvex::cli::commands
