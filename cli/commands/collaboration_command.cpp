// The collaboration dispatcher: see collaboration_command.h.
#include "cli/commands/collaboration_command.h"

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/jobs_commands.h"
#include "cli/output/terminal.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/i18n/catalog.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;

int usage_line(std::string_view key) {
  output::print_error_line(i18n::message_text(key));
  return kExitUsage;
}

int run_jobs(const collaboration::RemoteContext& ctx, std::string_view sub,
             std::span<const std::string> args) {
  const std::string path = ctx.vault->path().string();
  if (sub == "list" && args.empty()) {
    if (output::interactive_console()) {
      if (auto code = open_full_screen_workbench(path, WorkbenchView::JobsList)) return *code;
    }
    return jobs_list(ctx);
  }
  if (sub == "show" || sub == "resume" || sub == "retry") {
    if (args.size() == 1) {
      if (sub == "show") return jobs_show(ctx, args[0]);
      return jobs_resume(ctx, args[0], sub == "retry");
    }
    if (args.empty()) {
      const WorkbenchView view = sub == "show"     ? WorkbenchView::JobsShow
                                 : sub == "resume" ? WorkbenchView::JobsResume
                                                   : WorkbenchView::JobsRetry;
      if (output::interactive_console()) {
        if (auto code = open_full_screen_workbench(path, view)) return *code;
      }
      return usage_line(sub == "show"     ? "cli.collaboration.jobs_show_usage"
                        : sub == "resume" ? "cli.collaboration.jobs_resume_usage"
                                          : "cli.collaboration.jobs_retry_usage");
    }
  }
  if (sub == "cancel" && args.size() == 1) return jobs_cancel(ctx, args[0]);
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

}  // namespace

int run_collaboration_command(const VaultHandle& vault,
                              const std::shared_ptr<common::SecretStorage>& secrets,
                              std::string_view area, std::string_view sub,
                              std::span<const std::string> args) {
  collaboration::RemoteContext ctx;
  ctx.vault = vault;
  auto credentials = std::make_shared<platform_client::CredentialStore>(secrets);
  ctx.credentials = credentials;
  ctx.transport = collaboration::default_platform_transport(credentials);
  if (area == "jobs") return run_jobs(ctx, sub, args);
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

}  // namespace lorvex::cli::commands
