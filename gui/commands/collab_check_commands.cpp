// The duplicate checks of the collaboration family: the whole vault grouped by remote category
// (several categories at once, in waves), chosen documents in one category, and articles the
// page describes itself. They only read: nothing in the vault or on the platform changes, apart
// from what the remote-call gate records on the account session.
#include <map>
#include <nlohmann/json.hpp>

#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/category_runner.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using collaboration::ArticleCheckItem;
using collaboration::ArticleCheckResultRow;

// Limits how many items collab_check_all puts in one remote call. A category with 250 documents
// takes three calls, of 100, 100 and 50 items. The other two commands send their items in a single
// call.
constexpr std::size_t kCheckBatch = 100;

// Answers a jobs value of exactly 0. A negative value is refused earlier, as a malformed argument,
// before the vault is touched.
CommandError jobs_zero() {
  return command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_input_fb978f1dea,
                       "error.invalid_input_next_step", false);
}
// Built up front and handed to the group runner as a value. The work function has its own error,
// CHECK_FAILED, for a remote call that did not succeed.
CommandError worker_panic() {
  return command_error("IPC_WORKER_PANIC", i18n::keys::backend::error::ipc_worker_panic_6bb8292e4e,
                       i18n::keys::backend::next::ipc_worker_panic_13417ccc7a, true);
}
// Used by run_article_check when it maps a remote error. The whole-vault check builds a
// CHECK_FAILED of its own with different message keys.
const RemoteErrorFallback kCheckFallback{"CHECK_FAILED",
                                         i18n::keys::backend::error::check_failed_68598a5d7b,
                                         i18n::keys::backend::next::check_failed_18de1d5062};

// The unit of work given to the runner. Items is not empty, because a group comes into being when
// its first item is pushed.
struct CheckGroup {
  std::string category_id;
  std::vector<ArticleCheckItem> items;
};

// A null row means the answer held nothing for this document. The entry is still produced, with a
// null result. The two error fields stay null because a failed call ends the whole command instead
// of marking single entries.
json check_all_entry(const ArticleCheckItem& item, const std::string& category,
                     const ArticleCheckResultRow* row) {
  return json{{"document_id", item.document_id},
              {"title", item.title},
              {"category_id", category},
              {"result", row ? collaboration::check_result_row_json(*row) : json(nullptr)},
              {"error", nullptr},
              {"error_presentation", nullptr}};
}

// A session that can be used, or the command's error for it.
std::expected<collaboration::AccountSession, CommandError> checked_session(
    vault::Vault& vault, std::string_view not_connected_next) {
  // The result has two layers: the outer one fails when the session could not be loaded, the inner
  // one is empty when no account is connected. Each has its own error, so both must be tested
  // before the double dereference below.
  auto session = collaboration::load_collaboration_session(vault);
  if (!session) {
    return std::unexpected(command_error("COLLAB_ERROR",
                                         i18n::keys::backend::error::collab_error_064a6b3ce3,
                                         i18n::keys::backend::next::collab_error_2bbfb75d79, true));
  }
  if (!*session) {
    return std::unexpected(command_error(
        "ACCOUNT_NOT_CONNECTED", i18n::keys::backend::error::account_not_connected_a2ac70d984,
        not_connected_next, false));
  }
  return std::move(**session);
}

// Reads everything it needs from the vault first, sorts it into groups, and calls the remote side
// last. An error on the way returns no partial entries.
CommandResult collab_check_all(CommandContext& ctx, const args::collab_check_all& args) {
  // Must come before the cast to size_t further down, where -1 would turn into an enormous number
  // of jobs.
  if (args.jobs && *args.jobs < 0) {
    return std::unexpected(
        Rejection::text(invalid_args_text("collab_check_all", "jobs", "expected a u64")));
  }
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    vault::Vault& v = **vault;
    // Loaded ahead of the document loop because bindings are matched against this session's id and
    // tenant.
    auto session = checked_session(v, i18n::keys::backend::next::account_not_connected_161004d12a);
    if (!session) return std::unexpected(session.error());
    auto bindings = collaboration::list_active_wiki_bindings(v);
    if (!bindings) return std::unexpected(map_vault_error(bindings.error()));
    auto documents = library::list_documents_with_sync(v);
    if (!documents) return std::unexpected(map_vault_error(documents.error()));
    std::uint64_t not_ready = 0, unbound = 0;
    // The ordered map gives the runner its categories sorted by id, whatever order the documents
    // were listed in.
    std::map<std::string, std::vector<ArticleCheckItem>> groups;
    for (const auto& row : *documents) {
      const std::string& id = row.document.id;
      auto versions = library::list_document_versions(v, id);
      if (!versions) return std::unexpected(map_vault_error(versions.error()));
      if (versions->empty()) {
        ++not_ready;
        continue;
      }
      // From here a failed read counts the document as not ready, while a failure to list its
      // versions ends the command. back() is valid because the empty list was handled above.
      auto brief = library::get_document_brief(v, id);
      auto prints = library::version_fingerprint(v, versions->back().id);
      if (!brief || !prints) {
        ++not_ready;
        continue;
      }
      // Points into bindings, which outlives the loop and is not changed by it.
      const collaboration::RemoteWikiBinding* binding = nullptr;
      // A binding made under another account session or tenant is passed over, so its document
      // counts as unbound unless a category was requested.
      for (const auto& b : *bindings) {
        if (b.document_id == id && b.account_session_id == session->id &&
            b.tenant_id == session->tenant_id) {
          binding = &b;
          break;
        }
      }
      std::string category;
      // A requested category wins over the bound one, and then no document is counted as unbound.
      if (args.categoryId) {
        category = *args.categoryId;
      } else if (binding) {
        category = binding->target_category_id;
      } else {
        ++unbound;
        continue;
      }
      // The article id goes along when the checked category is the bound one. A document bound in
      // c1 but checked in c2 is sent without it.
      std::optional<std::string> bound;
      if (binding && binding->target_category_id == category) bound = binding->target_article_id;
      groups[category].push_back({id, prints->stored, prints->current, brief->title, bound});
    }
    std::vector<CheckGroup> list;
    // The items are moved out, which leaves the map's vectors unusable from here on. The category
    // is copied, since map keys are const.
    for (auto& [category, items] : groups) list.push_back({category, std::move(items)});
    if (args.jobs && *args.jobs == 0) return std::unexpected(jobs_zero());
    // Captured by reference in the work function below, so it has to stay alive until the runner
    // returns.
    const auto remote = collaboration_context(ctx.state, *vault);
    // Groups may run at the same time. Each call keeps its batches and entries in locals and just
    // reads what it captured; a shared counter added here would need its own synchronisation.
    std::function<std::expected<std::vector<json>, CommandError>(const CheckGroup&)> work =
        [&](const CheckGroup& g) -> std::expected<std::vector<json>, CommandError> {
      std::vector<json> entries;
      // With 250 items start takes the values 0, 100 and 200. The last end is min(250, 300) = 250,
      // so the slice stays inside the vector.
      for (std::size_t start = 0; start < g.items.size(); start += kCheckBatch) {
        const std::vector<ArticleCheckItem> batch(
            g.items.begin() + static_cast<std::ptrdiff_t>(start),
            g.items.begin() +
                static_cast<std::ptrdiff_t>(std::min(g.items.size(), start + kCheckBatch)));
        auto rows =
            collaboration::check_remote_articles(remote, g.category_id, std::nullopt, batch);
        // One failed batch discards the entries already collected for the group, and the remote
        // error is replaced by this fixed one.
        if (!rows) {
          return std::unexpected(
              command_error("CHECK_FAILED", i18n::keys::backend::error::check_failed_19c8943c9f,
                            i18n::keys::backend::next::check_failed_916e4156c0, true));
        }
        // Walks the items sent, not the rows received, so each item gets one entry in the order
        // sent, even if rows are reordered or absent.
        for (const auto& item : batch) {
          const ArticleCheckResultRow* found = nullptr;
          for (const auto& r : *rows) {
            if (r.document_id == item.document_id) {
              found = &r;
              break;
            }
          }
          entries.push_back(check_all_entry(item, g.category_id, found));
        }
      }
      return entries;
    };
    // Jobs defaults to 8 when the page gives none. Zero and negative values have been refused by
    // now.
    auto entries = collaboration::run_category_groups<CheckGroup, json, CommandError>(
        list, static_cast<std::size_t>(args.jobs.value_or(8)), work, worker_panic());
    if (!entries) return std::unexpected(entries.error());
    // Braced lists are evaluated left to right, so the size is read before the entries are moved
    // out. Putting "entries" first would break the count.
    return json{{"checked", entries->size()},
                {"skipped_not_ready", not_ready},
                {"skipped_unbound", unbound},
                {"entries", std::move(*entries)}};
  });
}

// One check call with every item, under the shared gate (taken again: it cannot fail while the
// caller holds it).
CommandResult run_article_check(const AppState& state, const std::string& category,
                                const std::vector<ArticleCheckItem>& items) {
  // Expects complete items from either caller and does not slice them at kCheckBatch.
  return with_open_vault(state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto rows = collaboration::check_remote_articles(collaboration_context(state, *vault), category,
                                                     std::nullopt, items);
    // Passes on the remote error, with kCheckFallback behind it, where collab_check_all puts a
    // fixed error in its place.
    if (!rows) return std::unexpected(remote_code_error(rows.error(), kCheckFallback));
    return collaboration::check_results_json(*rows);
  });
}

// Builds all items before the remote call, so one bad id means nothing is sent. Ids are not
// deduplicated: the same id twice yields two items.
CommandResult collab_check_documents(CommandContext& ctx,
                                     const args::collab_check_documents& args) {
  if (args.documentIds.empty()) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_76722c302f,
                                         "error.invalid_input_next_step", false));
  }
  std::vector<ArticleCheckItem> items;
  auto built = with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Listed once for the whole loop, to prove that each id exists and to supply its title.
    auto documents = library::list_documents_with_sync(v);
    if (!documents) return std::unexpected(map_vault_error(documents.error()));
    for (const auto& id : args.documentIds) {
      const auto it = std::find_if(documents->begin(), documents->end(),
                                   [&](const auto& d) { return d.document.id == id; });
      if (it == documents->end()) {
        return std::unexpected(command_error(
            "DOCUMENT_NOT_FOUND", i18n::keys::backend::error::document_not_found_42b6c74034,
            i18n::keys::backend::next::document_not_found_98ec312380, false, {{"id", id}}));
      }
      auto versions = library::list_document_versions(v, id);
      if (!versions) return std::unexpected(map_vault_error(versions.error()));
      // A chosen document without versions is an error naming its title, whereas the whole-vault
      // check skips and counts it.
      if (versions->empty()) {
        return std::unexpected(command_error("NO_VERSIONS",
                                             i18n::keys::backend::error::no_versions_0818bd3438,
                                             i18n::keys::backend::next::no_versions_daa8946617,
                                             false, {{"title", it->document.title}}));
      }
      auto prints = library::version_fingerprint(v, versions->back().id);
      if (!prints) return std::unexpected(map_vault_error(prints.error()));
      // A failed read ends the command; a document without an active binding is sent with no
      // article id.
      auto binding = collaboration::get_active_wiki_binding(v, id);
      if (!binding) return std::unexpected(map_vault_error(binding.error()));
      items.push_back(
          {id, prints->stored, prints->current, it->document.title,
           *binding ? std::optional<std::string>((*binding)->target_article_id) : std::nullopt});
    }
    return run_article_check(ctx.state, args.categoryId, items);
  });
  return built;
}

// The items come from the page as they are and no document is looked up. The vault is needed
// later, for the remote context.
CommandResult collab_check_articles(CommandContext& ctx, const args::collab_check_articles& args) {
  if (!args.items.is_array()) {
    return std::unexpected(
        Rejection::text(invalid_args_text("collab_check_articles", "items", "expected a list")));
  }
  std::vector<ArticleCheckItem> items;
  for (const auto& v : args.items) {
    // The reader's own message becomes the text of the rejection, and the first unreadable item
    // refuses the whole list.
    auto item = collaboration::read_check_item(v);
    if (!item) {
      return std::unexpected(
          Rejection::text(invalid_args_text("collab_check_articles", "items", item.error())));
    }
    items.push_back(std::move(*item));
  }
  return run_article_check(ctx.state, args.categoryId, items);
}

}  // namespace

// The template argument selects the command. The key passed here is shared with the documents
// handler, while the articles handler has another one.
const CommandHandler collab_check_all_handler =
    command_handler<collab_check_all>(i18n::keys::backend::error::ipc_worker_failed_08ebc6d2ea);
const CommandHandler collab_check_documents_handler = command_handler<collab_check_documents>(
    i18n::keys::backend::error::ipc_worker_failed_08ebc6d2ea);
const CommandHandler collab_check_articles_handler = command_handler<collab_check_articles>(
    i18n::keys::backend::error::ipc_worker_failed_d3d50da690);

}  // namespace lorvex::gui
