// `wiki check`: see wiki_commands.h.
#include <map>

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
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
#include "infra/library/document_records.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using output::ColumnAlign;
using output::print_line;

// Asks the remote side how local documents stand against its articles and prints the answers as
// tables, pushing nothing. Both entry points describe a document by the two fingerprints of its
// last listed version, its title and, where known, its bound article. The single form sends one
// item and lists the matching articles. The batch form sorts items by space, cuts them into
// batches of at most this many, runs those in parallel and then reads answers and batches side by
// side. Its exit status is the worst one met on the way.
constexpr std::size_t kCheckBatchItems = 100;

// One remote request. The check call takes a single space, so items for different spaces can't
// share a batch.
struct CheckBatch {
  std::string space;
  std::vector<collaboration::ArticleCheckItem> items;
};

using CheckAnswer =
    std::expected<std::vector<collaboration::ArticleCheckResultRow>, RemoteErrorCode>;

// The worker handed to run_parallel_ordered. It returns a remote error as a value, so a failed
// batch spoils its own rows and leaves the answers of the others usable.
CheckAnswer run_remote_check(const collaboration::RemoteContext& ctx, const CheckBatch& batch) {
  return collaboration::check_remote_articles(ctx, batch.space, std::nullopt, batch.items);
}

// Without colour support the text comes back unchanged, so no escape codes reach the output.
std::string painted(std::string_view code, const std::string& text) {
  return output::color_enabled() ? output::paint(code, text) : text;
}

void print_title(std::string_view key) {
  print_line("");
  print_line(painted("97;1", i18n::text(key)));
}

// Gives a title column what the terminal has left after `reserve` columns, held between low and
// high; low must not exceed high, as std::clamp requires. With 50, 24 and 40, a terminal of 80
// columns gives 30, one of 200 gives 40, and one of 45 gives 24, because the remainder is set to 0
// instead of being subtracted below zero. An unmeasurable terminal gets low.
std::size_t width_from_terminal(std::size_t reserve, std::size_t low, std::size_t high) {
  const auto size = output::measured_terminal_size();
  if (!size) return low;
  const std::size_t rest = size->columns > reserve ? size->columns - reserve : 0;
  return std::clamp(rest, low, high);
}

}  // namespace

// Works in three steps: gather the local facts, ask about one item, print the decision and then
// the matches. Once the remote side has answered, the result is kExitOk whatever the decision
// says; wiki_check_all, by contrast, turns a conflict into a status of 8.
int wiki_check_one(const collaboration::RemoteContext& ctx, std::string_view space,
                   std::string_view document_id) {
  vault::Vault& vault = *ctx.vault;
  auto brief = library::get_document_brief(vault, document_id);
  if (!brief) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  // Has to come before versions->back() below, which is undefined on an empty vector. The first
  // message names the document; the second report supplies the exit status.
  if (versions->empty()) {
    output::print_error_line(i18n::format_message(
        "cli.collaboration.document_version_missing.error_document_doc_id_has_no_version_selected",
        {{"doc_id", document_id}}));
    return report_remote_error(RemoteErrorCode::InvalidInput);
  }
  // The last entry of the list stands for the document, so the order in which
  // list_document_versions returns its entries decides what is compared.
  auto fingerprints = library::version_fingerprint(vault, versions->back().id);
  if (!fingerprints) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  collaboration::ArticleCheckItem item{std::string(document_id), fingerprints->stored,
                                       fingerprints->current, brief->title, std::nullopt};
  // The first test covers a failed read, the second a document without a binding. In both cases
  // the item goes out without an article id and the check still runs.
  if (auto binding = collaboration::get_active_wiki_binding(vault, document_id);
      binding && *binding) {
    item.bound_article_id = (*binding)->target_article_id;
  }
  auto rows = collaboration::check_remote_articles(ctx, space, std::nullopt, {item});
  if (!rows) return report_remote_error(rows.error());
  if (rows->empty()) return kExitOk;
  const auto& row = rows->front();
  print_title("cli.collaboration.wiki_collaboration_validation_diagnostics");
  output::Table table;
  table.columns = {
      {std::size_t{60}, i18n::text("cli.collaboration.validation_item"), ColumnAlign::Left},
      {std::size_t{60}, i18n::text("cli.collaboration.details"), ColumnAlign::Left}};
  const auto add = [&](std::string_view key, std::string value) {
    output::add_row(table, {i18n::text(key), std::move(value)});
  };
  add("cli.collaboration.local_document_id", std::string(document_id));
  // Titles are free text, so control characters are taken out before they can disturb the terminal
  // or the table's layout.
  add("cli.collaboration.local_document_title", output::strip_control_chars(brief->title));
  add("cli.collaboration.collaboration_decision", output::push_action_label(row.decision));
  // The recommended action is optional; "none" stands in for a missing one so that the cell still
  // gets a label.
  add("cli.collaboration.recommended_action",
      output::push_action_label(row.recommended_action.value_or("none")));
  add("cli.collaboration.matching_remote_article_count",
      i18n::format_message("cli.collaboration.article_count_format",
                           {{"row_matches_count", std::to_string(row.matches.size())}}));
  (void)output::write_and_flush(output::render_table(table));
  // Having no similar article is a normal result: the reader gets a tip on creating one, and the
  // status stays kExitOk.
  if (row.matches.empty()) {
    print_line("");
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.no_similar_remote_articles"),
        i18n::message_text("cli.collaboration.create_article_command_tip")));
    return kExitOk;
  }
  print_line("");
  print_line(painted("90", i18n::text("cli.collaboration.matching_remote_articles_heading")));
  // Leaves 60 columns to the other cells: a terminal of 100 columns gives titles 40, while one of
  // 80 would leave 20 and is raised to 30.
  const std::size_t w2 = width_from_terminal(60, 30, 50);
  output::Table matches;
  matches.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.remote_article_id"), ColumnAlign::Left},
      {w2, i18n::text("cli.collaboration.remote_article_title"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.save_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.index_status"), ColumnAlign::Left}};
  for (std::size_t i = 0; i < row.matches.size(); ++i) {
    const auto& m = row.matches[i];
    output::add_row(matches, {std::to_string(i + 1), m.wiki_article_id,
                              output::fit_cell(output::strip_control_chars(m.title), w2),
                              output::publish_status_label(m.save_status),
                              output::index_status_label(m.index_status)});
  }
  (void)output::write_and_flush(output::render_table(matches));
  return kExitOk;
}

// Documents that can't be checked are counted and passed over, so one bad document doesn't end the
// run. The status starts at 0 and is raised by failed batches, conflicts and unverifiable items,
// never lowered.
int wiki_check_all(const collaboration::RemoteContext& ctx,
                   const std::optional<std::string>& explicit_space,
                   std::optional<std::uint64_t> jobs) {
  vault::Vault& vault = *ctx.vault;
  auto docs = library::list_documents_with_sync(vault);
  if (!docs) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  std::vector<library::RemoteWikiBinding> bindings;
  // A failed read leaves the list empty. Documents are then checked under an explicit space
  // without an article id, or counted as unbound when no space was given.
  if (auto listed = collaboration::list_active_wiki_bindings(vault)) bindings = std::move(*listed);
  // Failing to read the session ends the command, but having no session doesn't: it merely means
  // that no binding can match below.
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) return report_remote_error(RemoteErrorCode::LocalStorageFailure);

  std::uint64_t not_ready = 0, unbound = 0;
  // The vector keeps spaces in the order they are first met, which becomes the order of the rows;
  // the map finds a space's position in it. Positions are stored instead of pointers because
  // push_back may move the groups.
  std::vector<CheckBatch> groups;
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (const auto& d : *docs) {
    const std::string& id = d.document.id;
    auto versions = library::list_document_versions(vault, id);
    if (!versions || versions->empty()) {
      ++not_ready;
      continue;
    }
    auto brief = library::get_document_brief(vault, id);
    if (!brief) {
      ++not_ready;
      continue;
    }
    auto fingerprints = library::version_fingerprint(vault, versions->back().id);
    if (!fingerprints) {
      ++not_ready;
      continue;
    }
    // Points into `bindings`, which isn't changed after this, so the pointer stays valid for the
    // whole pass.
    const library::RemoteWikiBinding* binding = nullptr;
    if (*session) {
      for (const auto& b : bindings) {
        // A binding counts only if it was made under the connected session and tenant; one left by
        // another account is treated as absent. The first match is taken.
        if (b.document_id == id && b.account_session_id == (**session).id &&
            b.tenant_id == (**session).tenant_id) {
          binding = &b;
          break;
        }
      }
    }
    std::string space;
    // An explicit space overrides the binding's. With neither, there is nothing to check against
    // and the document is counted as unbound.
    if (explicit_space) {
      space = *explicit_space;
    } else if (binding) {
      space = binding->target_category_id;
    } else {
      ++unbound;
      continue;
    }
    collaboration::ArticleCheckItem item{id, fingerprints->stored, fingerprints->current,
                                         brief->title, std::nullopt};
    // The article id is sent only if the binding lies in the space being checked. A document bound
    // in space A but checked against an explicit space B goes out without it.
    if (binding && binding->target_category_id == space)
      item.bound_article_id = binding->target_article_id;
    // groups.size() is read before the push_back, so it is the index the new group will get.
    // Documents for spaces A, B, A get indexes 0, 1, 0.
    auto [it, added] = group_of.try_emplace(space, groups.size());
    if (added) groups.push_back({space, {}});
    groups[it->second].items.push_back(std::move(item));
  }
  std::vector<CheckBatch> batches;
  for (auto& g : groups) {
    // Cuts a group into runs of 100: 250 items become 0–99, 100–199 and 200–249, with std::min
    // keeping the last run inside the vector. The items are moved out, so the groups must not be
    // read afterwards.
    for (std::size_t i = 0; i < g.items.size(); i += kCheckBatchItems) {
      CheckBatch b{g.space, {}};
      const std::size_t end = std::min(g.items.size(), i + kCheckBatchItems);
      b.items.assign(std::make_move_iterator(g.items.begin() + i),
                     std::make_move_iterator(g.items.begin() + end));
      batches.push_back(std::move(b));
    }
  }
  print_title("cli.collaboration.wiki_batch_collaboration_check");
  // Nothing to send is no error, but the two skip counts are still printed so the reader learns
  // why.
  if (batches.empty()) {
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.no_local_documents_to_check"),
        i18n::message_text("cli.collaboration.batch_check_skip_and_link_tip")));
    (void)output::write_and_flush(
        output::format_hint(i18n::format_message("cli.collaboration.batch_check_empty_summary",
                                                 {{"skipped_not_ready", std::to_string(not_ready)},
                                                  {"skipped_unbound", std::to_string(unbound)}})));
    return kExitOk;
  }
  // The answers keep the order of the batches; the loop below relies on this when it pairs
  // answers[b] with batches[b].
  auto answers =
      run_parallel_ordered(std::span<const CheckBatch>(batches),
                           clamp_batch_workers(jobs, 8, batches.size()), ctx, run_remote_check);
  // This is a failure of the parallel run as a whole. Errors of single batches sit inside the
  // answers and are handled row by row.
  if (!answers) return report_remote_error(RemoteErrorCode::RemoteFailure);
  const std::size_t w1 = width_from_terminal(50, 24, 40);
  output::Table table;
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.local_document_id"), ColumnAlign::Left},
      {w1, i18n::text("cli.collaboration.local_document_title"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.target_space"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.collaboration_decision.collaboration_decision"),
       ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.remote_match"), ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.recommended_action.recommended_action"),
       ColumnAlign::Left}};
  std::uint64_t checked = 0, in_sync = 0, to_update = 0, to_create = 0, conflict = 0,
                unverifiable = 0;
  int status = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& answer = (*answers)[b];
    for (const auto& item : batches[b].items) {
      // Also serves as the row number, so it runs on across batches and includes items whose batch
      // failed.
      ++checked;
      const std::string title = output::fit_cell(document_title_or_id(vault, item.document_id), w1);
      // A failed batch says nothing about its items, so each becomes an unverifiable row, and the
      // error's exit status is kept if it is the highest so far.
      if (!answer) {
        ++unverifiable;
        status = std::max(status, remote_exit_status(answer.error()));
        output::add_row(
            table, {std::to_string(checked), item.document_id, title, batches[b].space,
                    "unverified", "-", i18n::text("cli.collaboration.restore_network_and_rerun")});
        continue;
      }
      // These values stand when the answer holds no row for the document; it then falls into the
      // last branch below and counts as unverifiable.
      std::string decision = "unverified";
      std::string action = "verify";
      std::size_t matches = 0;
      for (const auto& row : *answer) {
        // Rows are matched by document id, so neither their order nor a missing row can shift
        // results onto another document.
        if (row.document_id == item.document_id) {
          decision = row.decision;
          action = row.recommended_action.value_or("none");
          matches = row.matches.size();
          break;
        }
      }
      // Each item raises exactly one counter, so the five add up to `checked`. Pending updates and
      // creations are ordinary work and leave the status alone; a conflict or an unrecognised
      // decision raises it to at least 8.
      if (decision == "identical") {
        ++in_sync;
      } else if (decision == "bound") {
        ++to_update;
      } else if (decision == "none" || decision == "unknown") {
        ++to_create;
      } else if (decision == "remote_conflict") {
        ++conflict;
        status = std::max(status, 8);
      } else {
        ++unverifiable;
        status = std::max(status, 8);
      }
      output::add_row(table, {std::to_string(checked), item.document_id, title, batches[b].space,
                              output::push_action_label(decision),
                              i18n::format_message("cli.collaboration.article_count",
                                                   {{"matches", std::to_string(matches)}}),
                              output::push_action_label(action)});
    }
  }
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(
      output::format_hint(i18n::format_message("cli.collaboration.batch_sync_check_summary",
                                               {{"checked", std::to_string(checked)},
                                                {"in_sync", std::to_string(in_sync)},
                                                {"pending_update", std::to_string(to_update)},
                                                {"pending_create", std::to_string(to_create)},
                                                {"conflict", std::to_string(conflict)},
                                                {"unverifiable", std::to_string(unverifiable)},
                                                {"skipped_not_ready", std::to_string(not_ready)},
                                                {"skipped_unbound", std::to_string(unbound)}})));
  return status;
}

}  // namespace lorvex::cli::commands
