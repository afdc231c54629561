// `wiki push` of one document: see wiki_commands.h.
#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/version_diff.h"
#include "cli/commands/wiki_commands.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/collaboration/push_preview.h"
#include "infra/collaboration/push_submit.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using output::ColumnAlign;
using output::print_line;

// Pushes one document in two stages: a preview settles the target and the operation and is shown
// with the difference from the remote text, and the same preview is submitted if the caller
// confirmed and didn't ask for a dry run. A forced push changes the preview before it is printed,
// so the table shows what would be sent. The two public helpers turn failures and outcomes into
// display text, and the batch push words its failures through the first of them.
std::string painted(std::string_view code, const std::string& text) {
  return output::color_enabled() ? output::paint(code, text) : text;
}

// Shared by the preview and the result, so both have the same shape; the caller adds the rows.
output::Table two_columns(std::string_view first_key) {
  output::Table t;
  t.columns = {{std::nullopt, i18n::text(first_key), ColumnAlign::Left},
               {std::size_t{65}, i18n::text("cli.collaboration.details"), ColumnAlign::Left}};
  return t;
}

}  // namespace

// The cast carries the kind over by its numeric value, so PushError::Kind and PushErrorKind must
// keep matching enumerators in step. The pointer to the vault error borrows from `e` for the
// duration of the call.
std::string push_failure_reason(const collaboration::PushError& e) {
  std::string text(push_error_message(static_cast<PushErrorKind>(e.kind),
                                      e.vault ? &*e.vault : nullptr, e.code));
  // Next steps exist for two remote codes, and the code is consulted only when the kind says the
  // failure came from the collaboration side. A target that is gone gives the message, a space and
  // the advice.
  if (e.kind == collaboration::PushError::Kind::Collaboration) {
    if (e.code == RemoteErrorCode::RemoteTargetGone) {
      text += " " + i18n::text(i18n::keys::backend::next::remote_push_target_gone_33d08b58b2);
    } else if (e.code == RemoteErrorCode::PlanLimitReached) {
      text += " " + i18n::text("backend.next.plan_limit_reached");
    }
  }
  return text;
}

// The returned views point to string literals, so they outlive the outcome.
std::pair<std::string_view, std::string_view> push_result_line(
    const collaboration::PushOutcome& o) {
  const std::string& r = o.operation_result;
  // Completion needs three things together: the operation's result, a saved status and an article
  // id. A "created" without an id, or with another save status, drops through to the unconfirmed
  // line at the end.
  if ((r == "created" || r == "updated") && o.save_status == "saved" && o.wiki_article_id) {
    return {"cli.collaboration.wiki_push_completed", "92;1"};
  }
  if (r == "skipped") return {"cli.collaboration.wiki_push_skipped", "97;1"};
  if (r == "verified" && o.save_status == "saved") {
    return {"cli.collaboration.wiki_push_verified_existing", "97;1"};
  }
  if (r == "cancelled") return {"cli.collaboration.wiki_push_cancelled", "93;1"};
  return {"cli.collaboration.wiki_push_unconfirmed", "93;1"};
}

// A failed preview and a missing confirmation both give kExitUsage, while a failed submission
// gives kExitFailure.
int wiki_push_one(const collaboration::RemoteContext& ctx, std::string_view document_id,
                  std::string_view category_id, const WikiPushOptions& o) {
  auto preview = collaboration::preview_push(ctx, document_id, category_id, std::nullopt,
                                             o.article_id, o.operation);
  if (!preview) {
    const auto& e = preview.error();
    output::print_error_line(i18n::format_message(
        "cli.collaboration.push_preview_failed.push_preview_failed_e",
        {{"error", push_error_message(static_cast<PushErrorKind>(e.kind),
                                      e.vault ? &*e.vault : nullptr, e.code)}}));
    return kExitUsage;
  }
  // A reference, not a copy: the change on the next line must reach the table and submit_push
  // alike.
  collaboration::PushPreview& p = *preview;
  // Force overrides only the finding that nothing needs pushing. Any other operation, including
  // one that reports a conflict, stays as the preview set it.
  if (o.force && p.operation == "skip") p.operation = "update";
  print_line("");
  print_line(painted("97;1", i18n::text("cli.collaboration.wiki_push_scope_confirmation")));
  output::Table table = two_columns("cli.collaboration.preview_item");
  const auto row = [&](std::string_view key, std::string value) {
    output::add_row(table, {i18n::text(key), std::move(value)});
  };
  row("cli.collaboration.local_document_id", p.document_id);
  row("cli.collaboration.document_title", output::strip_control_chars(p.title));
  row("cli.collaboration.target_category", p.target_category_id);
  // Without a target article the push would create one, and the cell says so.
  row("cli.collaboration.target_article",
      p.target_article_id ? *p.target_article_id
                          : i18n::text("cli.collaboration.none_create_new_article"));
  row("cli.collaboration.operation_label", output::push_action_label(p.operation));
  row("cli.collaboration.decision_recommendation", output::push_action_label(p.remote_decision));
  row("cli.collaboration.chunk_count",
      i18n::format_message("cli.collaboration.chunk_count.preview_chunks_count_chunks",
                           {{"preview_chunks_count", std::to_string(p.chunks_count)}}));
  row("cli.collaboration.data_boundary_statement", p.data_boundary);
  (void)output::write_and_flush(output::render_table(table));
  // A difference is printed only when the preview has a remote side to compare with. It comes
  // before the dry-run exit, so a dry run shows it too.
  if (auto remote = collaboration::preview_remote_side(p)) {
    auto local = library::read_version_markdown(*ctx.vault, p.version_id);
    print_version_diff(remote->markdown, local ? *local : std::string(), remote->edit_version, 0);
  }
  // Tested before the confirmation, so giving both options still submits nothing.
  if (o.dry_run) {
    print_line("");
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.dry_run_mode"),
        i18n::message_text("cli.collaboration.dry_run_not_submitted_notice")));
    return kExitOk;
  }
  // The reader has now seen the full preview; this stop makes them run the command again with the
  // confirmation before anything is sent.
  if (!o.confirm) {
    print_line("");
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.push_not_submitted"),
        i18n::message_text("cli.collaboration.confirm_and_rerun_wiki_push")));
    return kExitUsage;
  }
  // Reached only with o.confirm set, which is what the literal true passes on.
  auto outcome = collaboration::submit_push(ctx, p, true);
  if (!outcome) {
    output::print_error_line(
        i18n::format_message("cli.collaboration.push_execution_failed",
                             {{"error", push_failure_reason(outcome.error())}}));
    return kExitFailure;
  }
  const auto [key, code] = push_result_line(*outcome);
  print_line("");
  print_line(painted(code, i18n::text(key)));
  output::Table result = two_columns("cli.collaboration.result_item");
  output::add_row(result, {i18n::text("cli.collaboration.background_task_id"), outcome->task_id});
  // An outcome may lack an article id, so the cell falls back to "none".
  output::add_row(result,
                  {i18n::text("cli.collaboration.remote_article_id.remote_article_id_article_id"),
                   outcome->wiki_article_id.value_or("none")});
  output::add_row(result, {i18n::text("cli.collaboration.operation_result"),
                           output::push_action_label(outcome->operation_result)});
  output::add_row(result, {i18n::text("cli.collaboration.save_status_label"),
                           output::publish_status_label(outcome->save_status)});
  output::add_row(result, {i18n::text("cli.collaboration.index_status_label"),
                           output::index_status_label(outcome->index_status)});
  output::add_row(result, {i18n::text("cli.collaboration.idempotency_key"),
                           output::short_id(outcome->idempotency_key)});
  (void)output::write_and_flush(output::render_table(result));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
