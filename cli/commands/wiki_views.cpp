// `wiki spaces`, `wiki articles` and the status of one article: see wiki_commands.h.
#include <map>
#include <set>

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/number_words.h"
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

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;
using output::ColumnAlign;
using output::print_line;

// The console's columns less `reserve`, within [low, high]; `low` when the width is unknown.
std::size_t column_width(std::size_t reserve, std::size_t low, std::size_t high) {
  const auto size = output::measured_terminal_size();
  if (!size) return low;
  const std::size_t columns = size->columns;
  // Avoids unsigned wrap on a narrow console. With a reserve of 50 and limits 35 and 60, 100
  // columns give 50, 80 columns give 30 and are raised to 35, and 40 columns give 0 and are raised
  // to 35.
  const std::size_t rest = columns > reserve ? columns - reserve : 0;
  return std::clamp(rest, low, high);
}

// Draws the spaces as an indented tree, one table row each. It keeps references to the row list
// and the table, so both must outlive it, and `children` and `shown` hold indexes into `rows`, so
// that list must not change while the tree is in use.
struct SpaceTree {
  const std::vector<collaboration::RemoteSpace>& rows;
  // Maps a parent id to the indexes of its direct children, in the order the rows arrived. It must
  // be filled completely before the first call of `add`.
  std::map<std::string, std::vector<std::size_t>, std::less<>> children;
  std::set<std::size_t> shown;  // a row is drawn once even when two rows share an id
  std::size_t name_width;
  bool colours;
  output::Table& table;

  // Adds a row and then, depth first, everything below it, so table order is tree order. `prefix`
  // is the indentation inherited from the ancestors, and `last` picks the closing branch sign for
  // the final child.
  void add(std::size_t index, const std::string& prefix, bool last, std::size_t depth) {
    // This also ends the recursion on looping data. If a top row has id A and a second row has
    // both id A and parent A, the second would find itself among its own children; here it is
    // turned back on the second visit.
    if (!shown.insert(index).second) return;
    const auto& row = rows[index];
    const std::string name = output::strip_control_chars(
        row.name ? *row.name : i18n::text("cli.collaboration.unnamed_category"));
    std::string cell = depth == 0 ? "📁 " + name : prefix + (last ? "└─ " : "├─ ") + "📄 " + name;
    const std::string access = row.writable ? i18n::text("cli.collaboration.read_write_status")
                                            : i18n::text("cli.collaboration.read_only_status");
    output::add_row(table, {row.id ? output::strip_control_chars(*row.id) : std::string("-"),
                            output::fit_cell(cell, name_width),
                            colours ? output::paint(row.writable ? "32" : "33", access) : access});
    // Children are found through the id, so a row without one is drawn as a leaf.
    if (!row.id) return;
    auto kids = children.find(*row.id);
    if (kids == children.end()) return;
    // Children of a row that has later siblings continue its vertical line; under a last child the
    // space stays blank. At depth 1 the prefix is two spaces, so the next level gets "  │  " or
    // five spaces.
    const std::string below = depth == 0 ? "  " : prefix + (last ? "   " : "│  ");
    const auto& list = kids->second;
    for (std::size_t i = 0; i < list.size(); ++i) {
      add(list[i], below, i + 1 == list.size(), depth + 1);
    }
  }
};

}  // namespace

// Shows one page of spaces, the first unless `args[0]` names another; further arguments are not
// read. The hierarchy is built from the rows of that page alone.
int wiki_spaces(const collaboration::RemoteContext& ctx, std::span<const std::string> args) {
  std::uint32_t page = 1;
  if (!args.empty()) {
    auto parsed = parse_unsigned_decimal(args[0]);
    // The range check has to come before the cast, which would otherwise cut the number down:
    // 4294967296 would silently become 0.
    if (!parsed || *parsed > UINT32_MAX) return report_remote_error(RemoteErrorCode::InvalidInput);
    page = static_cast<std::uint32_t>(*parsed);
  }
  const bool colours = output::color_enabled();
  auto answer = collaboration::list_remote_categories(ctx, page, 100);
  if (!answer) return report_remote_error(answer.error());
  const collaboration::RemoteSpacePage spaces = collaboration::read_remote_space_page(*answer);
  // An answer without a row list and one with an empty list are treated alike: a notice and a
  // successful exit. After this test `spaces.rows` can be dereferenced.
  if (!spaces.rows || spaces.rows->empty()) {
    print_line(output::render_title_box(
        i18n::message_text("cli.collaboration.no_accessible_wiki_knowledge_spaces"),
        i18n::message_text("cli.collaboration.contact_admin_create_corvane_knowledge_base_space")));
    return kExitOk;
  }
  const auto& rows = *spaces.rows;
  output::Table table;
  const std::size_t name_width = column_width(50, 35, 60);
  table.columns = {
      {std::nullopt, i18n::text("cli.collaboration.space_id"), ColumnAlign::Left},
      {name_width, i18n::text("cli.collaboration.space_name_hierarchy"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.read_write_access"), ColumnAlign::Center}};
  // The values follow the order in which SpaceTree declares its members, so reordering the fields
  // means changing this line too. The two empty braces are `children`, filled below, and `shown`,
  // filled while drawing.
  SpaceTree tree{rows, {}, {}, name_width, colours, table};
  std::set<std::string, std::less<>> known;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id) known.insert(*rows[i].id);
    const std::string& parent = rows[i].parent_id;
    // An empty parent id and the text "0" both mark a top-level space.
    if (parent.empty() || parent == "0") {
      roots.push_back(i);
    } else {
      // Filed under the parent id even if no row on this page has that id; the second loop deals
      // with those.
      tree.children[parent].push_back(i);
    }
  }
  // Needs a second pass because a parent may come after its child, so `known` is complete only
  // now. A row whose parent is not on this page, say parent "7" with no row of id "7", becomes a
  // root; without this it would never be reached. Such rows are drawn after the real top-level
  // ones.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& parent = rows[i].parent_id;
    if (!parent.empty() && parent != "0" && !known.contains(parent)) roots.push_back(i);
  }
  // At depth 0 the prefix and the `last` flag have no effect on the drawing, so the same values
  // serve every root.
  for (std::size_t r : roots) tree.add(r, "", true, 0);
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(output::format_hint(
      i18n::format_message("cli.collaboration.knowledge_spaces_page_summary",
                           {{"total", std::to_string(spaces.total.value_or(rows.size()))},
                            {"page", std::to_string(page)},
                            {"total_pages", std::to_string(spaces.total_pages.value_or(1))}})));
  return kExitOk;
}

// Lists the active bindings of one space from the vault alone, without a remote query, so the two
// status columns show what was last stored.
int wiki_articles(const collaboration::RemoteContext& ctx, std::string_view category_id) {
  vault::Vault& vault = *ctx.vault;
  auto bindings = collaboration::list_active_wiki_bindings(vault);
  if (!bindings) return kExitFailure;
  // The pointers refer to elements of `*bindings`, which must stay alive and unchanged until the
  // table has been built.
  std::vector<const library::RemoteWikiBinding*> kept;
  for (const auto& b : *bindings) {
    if (b.target_category_id == category_id) kept.push_back(&b);
  }
  if (kept.empty()) {
    print_line(output::render_title_box(
        i18n::format_message("cli.collaboration.space_has_no_pushed_articles",
                             {{"category_id", category_id}}),
        i18n::message_text("cli.collaboration.push_document_to_space_tip")));
    return kExitOk;
  }
  // Keeps 65 columns for the other cells: a console of 100 columns gives 35, one of 80 gives the
  // minimum of 30, and 115 or more give 50.
  const std::size_t doc_width = column_width(65, 30, 50);
  output::Table table;
  table.columns = {
      {std::nullopt, "#", ColumnAlign::Center},
      {std::nullopt, i18n::text("cli.collaboration.remote_article_id"), ColumnAlign::Left},
      {doc_width, i18n::text("cli.collaboration.linked_local_document"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.save_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.index_status"), ColumnAlign::Left},
      {std::nullopt, i18n::text("cli.collaboration.last_push_time"), ColumnAlign::Left}};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& b = *kept[i];
    auto brief = library::get_document_brief(vault, b.document_id);
    // A document that can't be looked up, or has an empty title, is shown by its id, so the
    // binding is still listed.
    const std::string title =
        brief && !brief->title.empty() ? output::strip_control_chars(brief->title) : b.document_id;
    output::add_row(
        table,
        {std::to_string(i + 1), b.target_article_id, output::fit_cell(title, doc_width),
         output::publish_status_label(b.save_status), output::index_status_label(b.index_status),
         b.last_success_at.empty() ? std::string("-") : b.last_success_at});
  }
  (void)output::write_and_flush(output::render_table(table));
  (void)output::write_and_flush(output::format_hint(i18n::format_message(
      "cli.collaboration.space_linked_local_document_count",
      {{"category_id", category_id}, {"filtered_count", std::to_string(kept.size())}})));
  return kExitOk;
}

// Queries one article, stores its status and prints the details. Session, query and cache write
// come before any normal output, so a failure in one of them prints the error without a partial
// table.
int wiki_article_status(const collaboration::RemoteContext& ctx, std::string_view article_id) {
  vault::Vault& vault = *ctx.vault;
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  if (!*session) return report_remote_error(RemoteErrorCode::AccountNotConnected);
  auto summary = collaboration::fetch_remote_article_status(ctx, article_id);
  if (!summary) return report_remote_error(summary.error());
  // Here a failed cache write ends the command, while `wiki status --all` ignores it and goes on
  // with the other articles.
  if (!collaboration::update_sync_status_cache(vault, (*session)->id, (*session)->tenant_id,
                                               summary->category_id, article_id,
                                               summary->save_status, summary->index_status)) {
    return report_remote_error(RemoteErrorCode::LocalStorageFailure);
  }
  std::optional<std::string> bound;
  if (auto bindings = collaboration::list_active_wiki_bindings(vault)) {
    for (const auto& b : *bindings) {
      // The first binding of this article under the current account session is used. Without the
      // session test, a binding made by another account could be reported as the local document.
      if (b.target_article_id == article_id && b.account_session_id == (*session)->id) {
        bound = b.document_id;
        break;
      }
    }
  }
  std::string binding_text = i18n::text("cli.collaboration.local_document_unbound");
  // The id is shown in both texts; the title is added only if the lookup succeeds and the title is
  // not empty.
  if (bound) {
    auto brief = library::get_document_brief(vault, *bound);
    binding_text =
        brief && !brief->title.empty()
            ? i18n::format_message(
                  "cli.collaboration.synced_binding_with_title",
                  {{"t", output::strip_control_chars(brief->title)}, {"doc", *bound}})
            : i18n::format_message("cli.collaboration.synced_binding", {{"doc", *bound}});
  }
  print_line("");
  const std::string title = i18n::text("cli.collaboration.wiki_remote_article_sync_details");
  print_line(output::color_enabled() ? output::paint("97;1", title) : title);
  output::Table table;
  table.columns = {
      {std::nullopt, i18n::text("cli.collaboration.property"), ColumnAlign::Left},
      {std::size_t{65}, i18n::text("cli.collaboration.status_value_details"), ColumnAlign::Left}};
  // `key` is a catalog key, translated here, while `value` is printed as passed in. Remote free
  // text such as the title therefore has its control characters stripped by the caller.
  const auto row = [&](std::string_view key, std::string value) {
    output::add_row(table, {i18n::text(key), std::move(value)});
  };
  row("cli.collaboration.article_id_label", summary->wiki_article_id);
  row("cli.collaboration.category_id_label", summary->category_id);
  row("cli.collaboration.article_title_label", output::strip_control_chars(summary->title));
  row("cli.collaboration.save_status_label", output::publish_status_label(summary->save_status));
  row("cli.collaboration.index_status_label", output::index_status_label(summary->index_status));
  row("cli.collaboration.wiki_content_hash_label", output::short_id(summary->wiki_content_hash));
  row("cli.collaboration.version_fingerprint_label",
      output::short_id(summary->version_fingerprint));
  row("cli.collaboration.local_binding_label", binding_text);
  (void)output::write_and_flush(output::render_table(table));
  // The exit code follows the index status by the same rule as index_class in the `--all` command:
  // 8 for anything outside these three words. The details are already printed by then.
  const std::string& index = summary->index_status;
  return index == "ready" || index == "indexing" || index == "unknown" ? kExitOk : 8;
}

}  // namespace lorvex::cli::commands
