// `wiki status --all`: see wiki_commands.h.
#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/parallel_runner.h"
#include "cli/commands/wiki_commands.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "core/helpers/unicode_text.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using output::ColumnAlign;

// clang-format off
constexpr std::string_view kCountLine = "cli.collaboration.bound_article_count_and_source.bindings_count_bound_articles_data_source_if_cached_lorvex_infra";
// clang-format on

struct LiveStatus {
  // Set when the live query succeeded. When it is empty, `failure` holds the reason; when it is
  // set, `failure` is only a filler value and must not be read as an error.
  std::optional<collaboration::RemoteArticleSummary> summary;
  RemoteErrorCode failure = RemoteErrorCode::RemoteFailure;
};

// What each worker needs besides its binding. Both pointers are borrowed, so the context and the
// session must outlive the parallel run in wiki_status_all.
struct StatusContext {
  const collaboration::RemoteContext* ctx;
  const collaboration::AccountSession* session;
};

// The live status of one article, written to the local status cache (a failed write is
// ignored).
LiveStatus fetch_article_status_cached(const StatusContext& c,
                                       const library::RemoteWikiBinding& binding) {
  auto summary = collaboration::fetch_remote_article_status(*c.ctx, binding.target_article_id);
  // Returning before the cache write leaves the previously stored status untouched when the query
  // fails, so the table can still fall back to it.
  if (!summary) return {std::nullopt, summary.error()};
  (void)collaboration::update_sync_status_cache(*c.ctx->vault, c.session->id, c.session->tenant_id,
                                                summary->category_id, binding.target_article_id,
                                                summary->save_status, summary->index_status);
  // The summary is moved out only here because the cache update above still reads its fields.
  return {std::move(*summary), RemoteErrorCode::RemoteFailure};
}

// Maps an index status to its share of the exit code. The three accepted words give 0; any other
// text, an empty one included, gives 8. The words are compared exactly, so a change of case also
// counts as 8.
int index_class(std::string_view index) {
  return index == "ready" || index == "indexing" || index == "unknown" ? 0 : 8;
}

}  // namespace

// Falls back to the document id when the lookup fails or the title holds nothing but white space,
// so the cell still identifies the document. Trimming serves the test only: the title that is
// returned keeps its outer spaces.
std::string document_title_or_id(vault::Vault& vault, const std::string& document_id) {
  auto brief = library::get_document_brief(vault, document_id);
  if (brief && !helpers::trim_white_space(brief->title).empty()) {
    return output::strip_control_chars(brief->title);
  }
  return document_id;
}

// Width of the title column: what is left after 50 columns for the other cells, held between 24
// and 40. A terminal of 80 columns gives 30, one of 120 gives 40, and one of 60, or an unknown
// size, gives 24.
std::size_t batch_title_width() {
  const auto size = output::measured_terminal_size();
  if (!size) return 24;
  // The sizes are unsigned, so the comparison must come before the subtraction; otherwise a
  // terminal narrower than 50 columns would wrap to a huge width and end up at 40.
  const std::size_t rest = size->columns > 50 ? size->columns - 50 : 0;
  return std::clamp<std::size_t>(rest < 25 ? 24 : rest, 24, 40);
}

// Prints one row for each binding of the connected account and returns the highest class found
// among the rows, so one bad article is enough to make the exit code nonzero.
int wiki_status_all(const collaboration::RemoteContext& ctx, std::optional<std::uint64_t> jobs,
                    bool cached) {
  vault::Vault& vault = *ctx.vault;
  auto loaded = collaboration::load_collaboration_session(vault);
  if (!loaded) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  // The outer result says whether the session could be read, the inner one whether there is a
  // session at all. Both must be checked before the double dereference below.
  if (!*loaded) return report_remote_error(RemoteErrorCode::AccountNotConnected);
  const collaboration::AccountSession& session = **loaded;
  std::vector<library::RemoteWikiBinding> kept;
  if (auto bindings = collaboration::list_active_wiki_bindings(vault)) {
    for (auto& b : *bindings) {
      // Bindings made under another account session or tenant are left out: the status cache is
      // written under this session's id and tenant.
      if (b.account_session_id == session.id && b.tenant_id == session.tenant_id) {
        kept.push_back(std::move(b));
      }
    }
  }
  if (kept.empty()) {
    output::print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.no_pushed_wiki_article_bindings"),
        i18n::message_text("cli.collaboration.create_remote_binding_tip")));
    return kExitOk;
  }
  std::vector<LiveStatus> live;
  // With `cached` set no query is made and `live` stays empty, so any later use of `live[i]` has
  // to test `cached` first.
  if (!cached) {
    const StatusContext sc{&ctx, &session};
    // The result at position i must belong to `kept[i]`, because the table loop below pairs the
    // two lists by index alone. `kept` must not be changed or reordered from here on.
    auto results = run_parallel_ordered(std::span<const library::RemoteWikiBinding>(kept),
                                        clamp_batch_workers(jobs, 8, kept.size()), sc,
                                        fetch_article_status_cached);
    // This is the failure of the whole run, and it ends the command before any table is printed. A
    // failed query for one article arrives as a LiveStatus without a summary and only affects its
    // own row.
    if (!results) {
      output::print_error_line(i18n::message_text("cli.error.remote_failure"));
      return 8;
    }
    live = std::move(*results);
  }
  output::print_line("");
  const std::string title = i18n::text("cli.collaboration.wiki_batch_sync_status_title");
  output::print_line(output::color_enabled() ? output::paint("97;1", title) : title);
  const std::size_t width = batch_title_width();
  output::Table table;
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.remote_article_id"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.space_column"), ColumnAlign::Left},
      {width, i18n::text("cli.collaboration.title_column"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.save_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.index_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.data_source_column"), ColumnAlign::Left}};
  int status = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& b = kept[i];
    std::string title_cell;
    std::string save;
    std::string index;
    std::string source;
    int row_class = 0;
    if (!cached && live[i].summary) {
      const auto& s = *live[i].summary;
      title_cell = output::strip_control_chars(s.title);
      save = s.save_status;
      index = s.index_status;
      source = i18n::text("cli.collaboration.live_data_source");
    } else {
      // These values come from the binding as it was listed before the queries ran. The row
      // therefore shows the last stored status, both in cached mode and after a failed live query.
      title_cell = document_title_or_id(vault, b.document_id);
      save = b.save_status;
      index = b.index_status;
      if (!cached) {
        source = i18n::text("cli.collaboration.live_query_failed_using_cache");
        // The failed query counts towards the exit code even if the stored index status is an
        // accepted one.
        row_class = remote_exit_status(live[i].failure);
      } else {
        // The time of the last check is preferred; if it is absent or empty, the time of the last
        // success is used. If that is empty too, the label is shown without a time.
        const std::string stamp = b.last_verified_at && !b.last_verified_at->empty()
                                      ? *b.last_verified_at
                                      : b.last_success_at;
        source = stamp.empty() ? i18n::text("cli.collaboration.cache_data_source")
                               : i18n::format_message("cli.collaboration.cache_timestamp_label",
                                                      {{"stamp", stamp}});
      }
    }
    // A row takes the worse of its query result and its index status. A query that succeeded (0)
    // with an index status outside the accepted three (8) gives 8. In cached mode the index status
    // alone decides.
    row_class = std::max(row_class, index_class(index));
    status = std::max(status, row_class);
    output::add_row(table, {std::to_string(i + 1), b.target_article_id, b.target_category_id,
                            output::fit_cell(title_cell, width), output::publish_status_label(save),
                            output::index_status_label(index), source});
  }
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(output::format_hint(i18n::format_message(
      kCountLine,
      {{"bindings_count", std::to_string(kept.size())},
       {"if_cached_lorvex_infra", cached ? i18n::text("cli.collaboration.local_cache_snapshot_hint")
                                         : i18n::text("cli.collaboration.live_query")}})));
  return status;
}

}  // namespace lorvex::cli::commands
