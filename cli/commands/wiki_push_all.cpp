// `wiki push --all`: see wiki_commands.h.
#include <map>
#include <variant>

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/number_words.h"
#include "cli/commands/parallel_runner.h"
#include "cli/commands/wiki_commands.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using collaboration::PushError;
using output::ColumnAlign;

// Pushes many documents by way of a plan with one entry per document, whose state moves from
// unassessed to skipped, ready or failed, and from ready to pushed or failed. Entries are first
// given a space, then assessed space by space through remote checks of at most this many items,
// and the ready ones are submitted in parallel if the caller confirmed. A dry run or a missing
// confirmation stops after the assessment. Whichever way it goes, the plan table is printed from
// the states, and the worst row sets the status the table function returns.
constexpr std::size_t kCheckChunk = 100;

// The starting state. An entry still in it when the table is printed counts as skipped but raises
// the status to 8.
struct NotAssessed {};
// Passed over for a reason the row shows; it doesn't raise the status.
struct Skipped {
  std::string reason;
};
// The check found nothing to push and force wasn't given.
struct SkippedMatchesRemote {};
// Keeps the whole preview, since that is what submit_push needs later.
struct Ready {
  collaboration::PushPreview preview;
};
// exit_class is the status this row asks for: 2 where the user has to supply or decide something,
// otherwise a value taken from the error.
struct Failed {
  std::string reason;
  int exit_class = 8;
};
struct Pushed {
  std::string action;
  std::string result;
};

// Plan order is row order. The space stays "-" for documents that are dropped before one is found.
struct PlanEntry {
  std::string document_id;
  std::string space = "-";
  std::variant<NotAssessed, Skipped, SkippedMatchesRemote, Ready, Failed, Pushed> state;
};

// Maps a push failure to an exit status. The table keeps the highest, so the numbers also act as a
// ranking: a local vault failure (3) outweighs a missing decision (2), and an unlisted kind (8)
// outweighs both.
int push_error_class(const PushError& e) {
  switch (e.kind) {
    case PushError::Kind::Vault:
      return 3;
    case PushError::Kind::Collaboration:
      return remote_exit_status(e.code);
    case PushError::Kind::NoVersion:
    case PushError::Kind::ConfirmationRequired:
    case PushError::Kind::TargetInvalid:
      return 2;
    default:
      return 8;
  }
}

// Without a category, each document goes to the space of its own binding.
struct BatchOptions {
  std::optional<std::string> category;
  bool force = false, dry_run = false, confirm = false;
  std::optional<std::uint64_t> jobs;
};

// None after the report of an unexpected argument or a bad number (already printed).
std::optional<BatchOptions> scan_batch_options(std::span<const std::string> args) {
  BatchOptions o;
  // Prints the report and returns nullopt, so a branch can report and leave the scan in one
  // statement.
  const auto unexpected = [](const std::string& token) {
    output::print_error_line(i18n::format_message(
        "cli.collaboration.unexpected_argument_for_wiki_push_all", {{"token", token}}));
    report_remote_error(RemoteErrorCode::InvalidInput);
    return std::nullopt;
  };
  // Sets the job count only after the whole text has parsed, so a bad number leaves it untouched.
  const auto number = [&](std::string_view text) -> bool {
    auto n = parse_unsigned_decimal(text);
    if (!n) return false;
    o.jobs = *n;
    return true;
  };
  // Later options overwrite earlier ones: "--jobs 2 --jobs=4" ends with 4. "--all" is accepted and
  // has no effect here, because it has already led to this command.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--force") {
      o.force = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--confirm") {
      o.confirm = true;
    } else if (a == "--all") {
    } else if (a == "-c" || a == "--jobs") {
      // The bounds test must precede ++i, or an option standing last would read past the end of
      // the arguments.
      if (i + 1 >= args.size()) return unexpected(a);
      if (!number(args[++i])) {
        report_remote_error(RemoteErrorCode::InvalidInput);
        return std::nullopt;
      }
    } else if (a == "--category") {
      if (i + 1 >= args.size()) return unexpected(a);
      o.category = args[++i];
    } else if (a.size() >= 11 && a.starts_with("--category=")) {
      o.category = a.substr(11);
    } else if (a.starts_with("--jobs=")) {
      // "--jobs=" is seven characters long, so "--jobs=12" leaves "12" to be parsed.
      if (!number(std::string_view(a).substr(7))) {
        report_remote_error(RemoteErrorCode::InvalidInput);
        return std::nullopt;
      }
    } else {
      return unexpected(a);
    }
  }
  return o;
}

// Leaves 50 columns to the other cells and keeps the title between 24 and 40: 80 columns give 30,
// 60 give 24 and 200 give 40. An unmeasured terminal gets 24.
std::size_t plan_title_width() {
  const auto size = output::measured_terminal_size();
  if (!size) return 24;
  const std::size_t rest = size->columns > 50 ? size->columns - 50 : 0;
  return std::clamp<std::size_t>(rest < 25 ? 24 : rest, 24, 40);
}

// Serves the dry run, the results and the plan awaiting confirmation alike, since the states alone
// decide what a row says. Each row raises one of three counters, so they add up to the size of the
// plan.
int print_push_plan_table(vault::Vault& vault, const std::vector<PlanEntry>& plan,
                          std::string_view title_key) {
  output::print_line("");
  const std::string title = i18n::text(title_key);
  output::print_line(output::color_enabled() ? output::paint("97;1", title) : title);
  const std::size_t width = plan_title_width();
  output::Table table;
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.local_document_id"), ColumnAlign::Left},
      {width, i18n::text("cli.collaboration.local_document_title"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.target_space"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.action_column"), ColumnAlign::Left},
      {std::size_t{50}, i18n::text("cli.collaboration.result_column"), ColumnAlign::Left}};
  std::uint64_t pushed = 0, skipped = 0, failed = 0;
  int status = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& e = plan[i];
    std::string action = "-";
    std::string result;
    int row_class = 0;
    // The branch is chosen at compile time by the state's type. The last one takes whatever isn't
    // named above, at present Pushed, so a new state needs its own branch.
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, NotAssessed>) {
            result = i18n::text("cli.collaboration.not_assessed");
            row_class = 8;
            ++skipped;
          } else if constexpr (std::is_same_v<S, Skipped>) {
            action = "skip";
            result =
                i18n::format_message("cli.collaboration.skipped_reason", {{"reason", s.reason}});
            ++skipped;
          } else if constexpr (std::is_same_v<S, SkippedMatchesRemote>) {
            action = "skip";
            result = i18n::text("cli.collaboration.skipped_matches_remote");
            ++skipped;
          } else if constexpr (std::is_same_v<S, Ready>) {
            // A ready entry hasn't been sent, so it counts as skipped, and it leaves the status at
            // 0.
            action = "verify";
            result = i18n::text("cli.collaboration.awaiting_execution_confirmation");
            ++skipped;
          } else if constexpr (std::is_same_v<S, Failed>) {
            result =
                i18n::format_message("cli.collaboration.failed_reason", {{"reason", s.reason}});
            row_class = s.exit_class;
            ++failed;
          } else {
            action = s.action;
            result =
                i18n::format_message("cli.collaboration.pushed_result", {{"result", s.result}});
            ++pushed;
          }
        },
        e.state);
    // Rows of class 0, 2 and 8 give 8 in any order.
    status = std::max(status, row_class);
    output::add_row(table,
                    {std::to_string(i + 1), e.document_id,
                     output::fit_cell(document_title_or_id(vault, e.document_id), width), e.space,
                     output::push_action_label(action), output::fit_cell(result, 50)});
  }
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(output::format_hint(i18n::format_message(
      "cli.collaboration.batch_push_summary", {{"entries_count", std::to_string(plan.size())},
                                               {"pushed", std::to_string(pushed)},
                                               {"skipped", std::to_string(skipped)},
                                               {"failed", std::to_string(failed)}})));
  return status;
}

// Returns a pointer into the plan, or null if no entry fits. It is valid only while the plan
// doesn't grow, which holds once the first pass is over.
PlanEntry* entry_of(std::vector<PlanEntry>& plan, std::string_view document_id,
                    std::string_view space) {
  for (auto& e : plan) {
    if (e.document_id == document_id && e.space == space) return &e;
  }
  return nullptr;
}

using SubmitResult = std::expected<collaboration::PushOutcome, PushError>;

// The worker for the parallel run. It passes true as the confirmation, so it may be started only
// after options->confirm has been tested.
SubmitResult submit_one(const collaboration::RemoteContext& ctx,
                        const collaboration::PushPreview& preview) {
  return collaboration::submit_push(ctx, preview, true);
}

}  // namespace

// Runs in a fixed order: scan the options, load the session and bindings, place documents in
// spaces, assess each space, then print or submit. A document's trouble is recorded in its plan
// entry and the rest go on.
int wiki_push_batch(const collaboration::RemoteContext& ctx, std::span<const std::string> args) {
  auto options = scan_batch_options(args);
  if (!options) return kExitUsage;
  vault::Vault& vault = *ctx.vault;
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  // A push needs a connected account, and the binding test below dereferences the session without
  // checking it again.
  if (!*session) return report_remote_error(RemoteErrorCode::AccountNotConnected);
  auto docs = library::list_documents_with_sync(vault);
  if (!docs) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  std::vector<library::RemoteWikiBinding> bindings;
  if (auto listed = collaboration::list_active_wiki_bindings(vault)) bindings = std::move(*listed);

  std::vector<PlanEntry> plan;
  // A list of pairs keeps spaces in the order they are first needed, which is also the order in
  // which they are assessed.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& d : *docs) {
    const std::string& id = d.document.id;
    PlanEntry e{id, "-", NotAssessed{}};
    auto versions = library::list_document_versions(vault, id);
    if (!versions || versions->empty()) {
      e.state = Skipped{i18n::text("cli.collaboration.not_ready_no_version")};
      plan.push_back(std::move(e));
      continue;
    }
    // A category given on the command line applies to all documents and overrides their bindings.
    std::optional<std::string> space = options->category;
    if (!space) {
      for (const auto& b : bindings) {
        // Bindings made under another session or tenant don't count; the first that fits is used.
        if (b.document_id == id && b.account_session_id == (**session).id &&
            b.tenant_id == (**session).tenant_id) {
          space = b.target_category_id;
          break;
        }
      }
    }
    // With no category and no binding there is no target. The row fails with 2, since the user can
    // put this right by naming one.
    if (!space) {
      e.state = Failed{i18n::text("cli.collaboration.not_bound_category_unspecified"), 2};
      plan.push_back(std::move(e));
      continue;
    }
    e.space = *space;
    auto g = std::ranges::find_if(groups, [&](const auto& p) { return p.first == *space; });
    if (g == groups.end()) {
      groups.push_back({*space, {}});
      // push_back may have moved the elements and made the old iterator invalid, so it is aimed at
      // the new last group.
      g = groups.end() - 1;
    }
    g->second.push_back(id);
    plan.push_back(std::move(e));
  }

  for (const auto& [space, ids] : groups) {
    // `locals` has one result per id, in the same order, while `items` holds only the candidates
    // that could be built. The two can differ in length, so answers are later matched by document
    // id.
    std::vector<std::expected<collaboration::PushCandidate, PushError>> locals;
    std::vector<collaboration::ArticleCheckItem> items;
    for (const auto& id : ids) {
      locals.push_back(collaboration::build_push_candidate(vault, id, space));
      if (locals.back())
        items.push_back(collaboration::candidate_check_item(*locals.back(), std::nullopt));
    }
    std::vector<collaboration::ArticleCheckResultRow> rows;
    std::optional<RemoteErrorCode> failure;
    // Sends 230 items as 0–99, 100–199 and 200–229, and stops at the first failed request.
    for (std::size_t i = 0; i < items.size() && !failure; i += kCheckChunk) {
      std::vector<collaboration::ArticleCheckItem> chunk(
          items.begin() + i, items.begin() + std::min(items.size(), i + kCheckChunk));
      auto answer = collaboration::check_remote_articles(ctx, space, std::nullopt, chunk);
      if (!answer) {
        failure = answer.error();
      } else {
        rows.insert(rows.end(), std::make_move_iterator(answer->begin()),
                    std::make_move_iterator(answer->end()));
      }
    }
    // One failed request fails the whole space, even for documents an earlier chunk had answered,
    // since the rows are incomplete. Other spaces are still assessed.
    if (failure) {
      const std::string reason = push_failure_reason(PushError::of_remote(*failure));
      for (auto& e : plan) {
        if (e.space == space && std::holds_alternative<NotAssessed>(e.state)) {
          e.state = Failed{reason, remote_exit_status(*failure)};
        }
      }
      continue;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      PlanEntry* e = entry_of(plan, ids[i], space);
      if (e == nullptr) continue;
      // Starts as an integrity failure, which remains if the remote answer has no row for this
      // document.
      std::expected<collaboration::PushPreview, PushError> resolved =
          std::unexpected(PushError::of_remote(RemoteErrorCode::IntegrityFailure));
      if (!locals[i]) {
        resolved = std::unexpected(locals[i].error());
      } else {
        const auto row =
            std::ranges::find_if(rows, [&](const auto& r) { return r.document_id == ids[i]; });
        if (row != rows.end()) {
          // The candidate is moved out, so locals[i] must not be read after this.
          resolved = collaboration::resolve_push_target(std::move(*locals[i]), *row, std::nullopt,
                                                        std::nullopt);
        }
      }
      if (!resolved) {
        // A document without a version is skipped, in line with the first pass, instead of failing
        // the batch.
        if (resolved.error().kind == PushError::Kind::NoVersion) {
          e->state = Skipped{i18n::text("cli.error.version_missing")};
        } else {
          e->state =
              Failed{push_failure_reason(resolved.error()), push_error_class(resolved.error())};
        }
        continue;
      }
      const std::string op = resolved->operation;
      if (op == "create" || op == "update") {
        e->state = Ready{std::move(*resolved)};
      } else if (op == "skip" && !options->force) {
        e->state = SkippedMatchesRemote{};
      } else if (op == "skip") {
        // Force turns a skip into an update in the preview itself, because that is what will be
        // submitted and shown as the action.
        resolved->operation = "update";
        e->state = Ready{std::move(*resolved)};
      } else {
        // The remaining operations need a choice that a batch can't make for a single document, so
        // the row names the operation and fails with 2.
        e->state =
            Failed{i18n::format_message("cli.collaboration.explicit_action_required_remote_state",
                                        {{"other", op}}),
                   2};
      }
    }
  }

  // Copies the previews: the states in the plan are overwritten as results are recorded, and the
  // workers need a contiguous range to read.
  std::vector<collaboration::PushPreview> ready;
  for (const auto& e : plan) {
    if (const auto* r = std::get_if<Ready>(&e.state)) ready.push_back(r->preview);
  }
  // Comes before the confirmation test, so a dry run wins when both are given.
  if (options->dry_run) {
    return print_push_plan_table(vault, plan, "cli.collaboration.wiki_batch_push_dry_run_title");
  }
  if (options->confirm) {
    // With nothing ready the parallel run is left out, and the table still explains why.
    if (!ready.empty()) {
      auto results = run_parallel_ordered(std::span<const collaboration::PushPreview>(ready),
                                          clamp_batch_workers(options->jobs, 4, ready.size()), ctx,
                                          submit_one);
      if (!results) return report_remote_error(RemoteErrorCode::RemoteFailure);
      for (std::size_t i = 0; i < ready.size(); ++i) {
        // Results come back in the order of `ready`. An entry leaves the Ready state once its
        // result is recorded, so a later search can't pick it again.
        auto e = std::ranges::find_if(plan, [&](const PlanEntry& p) {
          return p.document_id == ready[i].document_id && std::holds_alternative<Ready>(p.state);
        });
        if (e == plan.end()) continue;
        const auto& r = (*results)[i];
        if (r) {
          // Joins three statuses into one cell, such as "created / saved / ready".
          e->state = Pushed{ready[i].operation,
                            r->operation_result + " / " + r->save_status + " / " + r->index_status};
        } else {
          e->state = Failed{push_failure_reason(r.error()), push_error_class(r.error())};
        }
      }
    }
    return print_push_plan_table(vault, plan, "cli.collaboration.wiki_batch_push_results_title");
  }
  (void)print_push_plan_table(vault, plan,
                              "cli.collaboration.wiki_batch_push_awaiting_confirmation_title");
  output::print_line(output::render_title_box(
      i18n::message_text("cli.collaboration.push_not_submitted"),
      i18n::message_text("cli.collaboration.confirm_batch_push_instruction")));
  // The table's own status was dropped above: without confirmation the answer is kExitUsage,
  // whatever the rows say.
  return kExitUsage;
}

}  // namespace lorvex::cli::commands
