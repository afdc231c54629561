// The collaboration dispatcher: see collaboration_command.h.
#include "cli/commands/collaboration_command.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/commands/account_commands.h"
#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/jobs_commands.h"
#include "cli/commands/number_words.h"
#include "cli/commands/wiki_commands.h"
#include "cli/output/terminal.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/i18n/catalog.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;

// clang-format off
constexpr std::string_view kPushUsage = "cli.collaboration.wiki_push_usage.usage_lorvex_wiki_push_vault_doc_id_category_id_article_article_id_operation_create_update_skip_cancel_force_f_dry_run_confirm";
// clang-format on

int usage_line(std::string_view key) {
  output::print_error_line(i18n::message_text(key));
  return kExitUsage;
}

// The result of scanning `wiki check` or `wiki status`. An empty jobs value means no number was
// given, which is passed on as such so that the command called can tell it from an explicit
// number.
struct ModeOptions {
  bool all = false;
  bool cached = false;
  std::optional<std::uint64_t> jobs;
  std::vector<std::string> positional;
};

// The options of `wiki check` (status false) and `wiki status` (status true); none for an
// unknown option or a bad number.
std::optional<ModeOptions> scan_mode_options(std::span<const std::string> args, bool status) {
  // Later options override earlier ones: "--jobs 2 --jobs=4" gives 4, and "--cached --refresh"
  // leaves cached off.
  ModeOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--all") {
      o.all = true;
    } else if (a == "--jobs" || a == "-c") {
      // The number has to follow as its own word. If the option comes last, the whole scan fails
      // instead of falling back to a default.
      if (i + 1 >= args.size()) return std::nullopt;
      auto n = parse_unsigned_decimal(args[++i]);
      if (!n) return std::nullopt;
      o.jobs = *n;
    } else if (a.starts_with("--jobs=")) {
      // Seven is the length of "--jobs=", so "--jobs=4" leaves "4" to be parsed.
      auto n = parse_unsigned_decimal(std::string_view(a).substr(7));
      if (!n) return std::nullopt;
      o.jobs = *n;
    } else if (status && a == "--cached") {
      o.cached = true;
    } else if (status && a == "--refresh") {
      o.cached = false;
    } else if (a.size() >= 2 && a[0] == '-') {
      // Catches the remaining dashed words, including --cached and --refresh when scanning for
      // `wiki check`. A lone "-" is shorter than two characters and counts as positional.
      return std::nullopt;
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

// Reads the options of a single push. The scan starts at index 2 because run_wiki passes the first
// two arguments on separately, so options are recognised only after them. The value of --article
// or --operation is consumed with it and is not examined as an option.
WikiPushOptions scan_push_options(std::span<const std::string> args) {
  WikiPushOptions o;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--force") {
      o.force = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--confirm") {
      o.confirm = true;
    } else if ((a == "--article" || a == "--operation") && i + 1 < args.size()) {
      (a == "--article" ? o.article_id : o.operation) = args[++i];
    }
  }
  return o;
}

// Matches the sub-command together with its argument count, so "connect" with one argument or
// "status" with an extra one drops through to the invalid-input report at the end.
int run_account(const collaboration::RemoteContext& ctx, std::string_view sub,
                std::span<const std::string> args) {
  if (sub == "connect" && args.size() == 2) return account_connect(ctx, args[0], args[1]);
  if (args.empty()) {
    if (sub == "refresh") return account_refresh(ctx);
    if (sub == "status") return account_status(ctx);
    if (sub == "disconnect") return account_disconnect(ctx);
  }
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

// Checks argument shapes only; what the arguments mean is left to the wiki functions called. A
// push with too few arguments prints its usage line, while the other mismatches are reported as
// invalid input.
int run_wiki(const collaboration::RemoteContext& ctx, std::string_view sub,
             std::span<const std::string> args) {
  if (sub == "spaces" && args.size() <= 1) return wiki_spaces(ctx, args);
  if (sub == "articles" && args.size() == 1) return wiki_articles(ctx, args[0]);
  if (sub == "push") {
    // Tested before the argument count, because a batch push with --all need not name a document
    // and category. The arguments go on whole, so wiki_push_batch reads its own options.
    if (std::ranges::find(args, "--all") != args.end()) return wiki_push_batch(ctx, args);
    if (args.size() >= 2) return wiki_push_one(ctx, args[0], args[1], scan_push_options(args));
    return usage_line(kPushUsage);
  }
  if (sub == "status") {
    auto o = scan_mode_options(args, true);
    if (!o) return report_remote_error(RemoteErrorCode::InvalidInput);
    if (o->all) return wiki_status_all(ctx, o->jobs, o->cached);
    if (o->positional.size() == 1) return wiki_article_status(ctx, o->positional[0]);
    return report_remote_error(RemoteErrorCode::InvalidInput);
  }
  if (sub == "check") {
    auto o = scan_mode_options(args, false);
    if (!o) return report_remote_error(RemoteErrorCode::InvalidInput);
    if (o->all) {
      // With --all the first positional word, if there is one, narrows the check to a space;
      // otherwise the space stays empty.
      std::optional<std::string> space;
      if (!o->positional.empty()) space = o->positional[0];
      return wiki_check_all(ctx, space, o->jobs);
    }
    if (o->positional.size() == 2) return wiki_check_one(ctx, o->positional[0], o->positional[1]);
    return report_remote_error(RemoteErrorCode::InvalidInput);
  }
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

// Where a console is present, the forms without a task id try the workbench first. If it gives no
// exit code, "list" falls back to the plain listing and the other three print their usage line.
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
      // Resume and retry share one function and differ only in the last argument, which is true
      // for retry.
      return jobs_resume(ctx, args[0], sub == "retry");
    }
    if (args.empty()) {
      const WorkbenchView view = sub == "show"     ? WorkbenchView::JobsShow
                                 : sub == "resume" ? WorkbenchView::JobsResume
                                                   : WorkbenchView::JobsRetry;
      if (output::interactive_console()) {
        if (auto code = open_full_screen_workbench(path, view)) return *code;
      }
      // Reached without a console or when the workbench did not open. Two or more arguments skip
      // both blocks and end in the invalid-input report below.
      return usage_line(sub == "show"     ? "cli.collaboration.jobs_show_usage"
                        : sub == "resume" ? "cli.collaboration.jobs_resume_usage"
                                          : "cli.collaboration.jobs_retry_usage");
    }
  }
  if (sub == "cancel" && args.size() == 1) return jobs_cancel(ctx, args[0]);
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

}  // namespace

// Builds the whole context before looking at the area, so the three runners receive the same
// setup. The vault handle must not be null for the jobs area, since run_jobs reads its path at
// once.
int run_collaboration_command(const VaultHandle& vault,
                              const std::shared_ptr<common::SecretStorage>& secrets,
                              std::string_view area, std::string_view sub,
                              std::span<const std::string> args) {
  collaboration::RemoteContext ctx;
  ctx.vault = vault;
  // One credential store is shared by the context and the transport, so both work from the same
  // stored credentials.
  auto credentials = std::make_shared<platform_client::CredentialStore>(secrets);
  ctx.credentials = credentials;
  ctx.transport = collaboration::default_platform_transport(credentials);
  if (area == "account") return run_account(ctx, sub, args);
  if (area == "wiki") return run_wiki(ctx, sub, args);
  if (area == "jobs") return run_jobs(ctx, sub, args);
  return report_remote_error(RemoteErrorCode::InvalidInput);
}

}  // namespace lorvex::cli::commands
