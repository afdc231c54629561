// The update commands: update_check asks the update service whether a newer release is offered;
// update_apply asks again, downloads and verifies the offered package (with update-progress
// events), installs it and ends the program.
//
// Every request and the download run on a short-lived "lorvex-updater" thread the command waits
// for. The causes of failures (the updater's texts, statuses, system errors) never reach the
// page: each outcome is one code with its fixed texts. Installation needs the system's signature
// tool and the command processor of the replacement script; where they are missing (Linux) a
// verified package is refused with UPDATE_UNSUPPORTED_PLATFORM before anything is unpacked or
// started. A successful installation ends the process with code 0 and never answers.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/events.h"
#include "gui/program_info.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/i18n/message_keys.h"
#include "infra/updater/update_check.h"
#include "infra/updater/update_install.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace err = i18n::keys::backend::error;
namespace next = i18n::keys::backend::next;

CommandError network_failure(std::string_view code) {
  return command_error(code, err::network_unavailable_156c4a73d3,
                       next::network_unavailable_6ef1152bc4, true);
}

CommandError file_system_failure(std::string_view code) {
  return command_error(code, err::io_error_a1ac6baaaf, next::io_error_fd9dbdc0ad, false);
}

CommandError install_failed() {
  return command_error("UPDATE_INSTALL_FAILED", "backend.error.update_install_failed",
                       "backend.next.update_install_failed", false);
}

// The release check both commands share: CONFIG_LOAD_FAILED or UPDATE_CHECK_FAILED.
std::expected<updater::UpdateCheck, CommandError> fetch_update_check(const CommandContext& ctx) {
  std::string origin(config::builtin_platform_origin());
  if (ctx.state.config_file_in_use) {
    auto config = config::load_global_config();
    if (!config) {
      return std::unexpected(command_error("CONFIG_LOAD_FAILED", "error.config_load_failed",
                                           "error.config_load_next_step", true));
    }
    if (config->server.origin) origin = *config->server.origin;
  }
  auto check = updater::run_on_updater_thread<updater::UpdateCheck>(
      [origin] { return updater::check_desktop_update(origin, std::string(kProgramVersion)); });
  if (!check) return std::unexpected(network_failure("UPDATE_CHECK_FAILED"));
  return std::move(*check);
}

CommandResult update_check(CommandContext& ctx, const args::update_check&) {
  auto check = fetch_update_check(ctx);
  if (!check) return std::unexpected(std::move(check.error()));
  // {"decision", "currentVersion", "update": the release record or null}.
  return json::parse(updater::update_check_json(*check));
}

CommandResult update_apply(CommandContext& ctx, const args::update_apply&) {
  auto check = fetch_update_check(ctx);
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->decision == updater::UpdateDecision::up_to_date || !check->update) {
    return std::unexpected(command_error("UPDATE_NOT_AVAILABLE",
                                         "backend.error.update_not_available",
                                         "backend.next.update_not_available", false));
  }
  const std::string checksum = updater::release_checksum(*check->update);
  if (checksum.empty()) {
    return std::unexpected(command_error("UPDATE_CHECKSUM_MISSING",
                                         "backend.error.update_checksum_missing",
                                         "backend.next.update_checksum_missing", false));
  }
  const std::shared_ptr<EventSinkSlot> events = ctx.state.events;
  const std::string url = check->update->download_url;
  auto package = updater::run_on_updater_thread<fs::path>([&] {
    return updater::download_update(
        url, checksum, kProgramVersion, [&](const updater::DownloadProgress& p) {
          if (!events) return;
          emit_app_event(
              *events, AppEvent::UpdateProgress,
              json{{"percent", p.percent}, {"downloaded", p.downloaded}, {"total", p.total}});
        });
  });
  if (!package) {
    switch (package.error().kind) {
      case updater::UpdateErrorKind::ChecksumMismatch:
        return std::unexpected(command_error("UPDATE_CHECKSUM_MISMATCH",
                                             "backend.error.update_checksum_mismatch",
                                             "backend.next.update_checksum_mismatch", true));
      case updater::UpdateErrorKind::Io:
        return std::unexpected(file_system_failure("UPDATE_FAILED"));
      default:
        return std::unexpected(network_failure("UPDATE_FAILED"));
    }
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().empty()) {
    return std::unexpected(file_system_failure("UPDATE_FAILED"));
  }
  const std::string kind = updater::update_package_kind(*package);
  if (kind != "exe" && kind != "zip") return std::unexpected(install_failed());
  if (!updater::update_installation_supported()) {
    return std::unexpected(command_error("UPDATE_UNSUPPORTED_PLATFORM",
                                         "backend.error.update_unsupported_platform",
                                         "backend.next.update_unsupported_platform", false));
  }
  auto installed =
      updater::install_update(*package, self.parent_path(), static_cast<std::uint32_t>(::getpid()),
                              updater::InstallingProgram::desktop);
  if (!installed) return std::unexpected(install_failed());
  std::exit(0);
}

}  // namespace

const CommandHandler update_check_handler = command_handler<update_check>();
const CommandHandler update_apply_handler = command_handler<update_apply>();

}  // namespace lorvex::gui
