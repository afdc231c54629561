// Document removal: see docs_remove.h.
#include "cli/commands/docs_remove.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/number_words.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/collaboration/document_removal.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/config/config_load.h"
#include "infra/config/value_text.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_deletion.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/sync_entry.h"
#include "infra/platform/secret_store.h"
#include "infra/platform_client/platform_credential.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using output::print_line;

using i18n::text;

// The full-screen removal manager on a console; elsewhere the interactive-terminal error.
int removal_manager(const std::string& vault) {
  // Checked here as well because `docs_rm` also calls this for a vault given without ids or
  // category, a path that hasn't tested the console yet.
  if (!output::interactive_console()) {
    print_error_line(text("cli.commands.docs.docs_rm_interactive_terminal_required"));
    return kExitFailure;
  }
  // An empty result means no manager ran, and the command then reports itself as unavailable
  // instead of ending silently.
  if (auto code = open_full_screen_removal_manager(vault)) return *code;
  print_error_line(
      i18n::format_message("cli.commands.mod.command_not_available", {{"command", "docs rm"}}));
  return kExitFailure;
}

// The parsed command line after the vault path. `ids` and `category` narrow each other: with both
// given, a document must satisfy both.
struct Options {
  std::vector<std::string> ids;
  std::optional<std::string> category;
  bool remote = false;
  bool yes = false;
  // Stays empty when the option is absent or its number can't be parsed; the configured value then
  // applies.
  std::optional<std::uint64_t> jobs;
};

// One document chosen for removal, with what the manifest shows. Only `row.id` is passed on to the
// removal itself.
struct Selected {
  vault::DocumentListRow row;
  std::string title;
  std::string category;
  // The bound remote article, empty for an unlinked document. It is for display; the removal call
  // receives just the document id.
  std::optional<std::string> article_id;
};

}  // namespace

// Nothing means standard output is not a console, and the narrowest width is used. With a console,
// 80 columns give 35, 120 give 50 (75 capped) and 60 give 30 (15 raised).
std::size_t removal_title_width(std::optional<std::size_t> columns) {
  if (!columns) return 30;
  // Avoids unsigned wrap-around on terminals of 45 columns or fewer, which would otherwise end up
  // with the widest column.
  const std::size_t over = *columns > 45 ? *columns - 45 : 0;
  return std::clamp<std::size_t>(over, 30, 50);
}

// No value gives 4 workers, 0 gives 1 and 64 gives 16. The lower bound matters: with no worker the
// queue would never be emptied.
std::size_t removal_worker_count(std::optional<std::uint64_t> jobs) {
  if (!jobs) return 4;
  // Clamping in 64 bits before the cast keeps a huge number from being cut to a small one where
  // std::size_t is narrower.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*jobs, 1, 16));
}

// Runs in fixed stages: parse the options, select documents, print the manifest, ask, remove in
// parallel, report. Nothing is removed before the manifest has been written.
int docs_rm(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    if (!output::interactive_console()) {
      print_error_line(text("cli.commands.docs.docs_rm_interactive_terminal_required"));
      return kExitFailure;
    }
    // With no arguments the configured default vault is tried. A configuration that can't be
    // loaded, an unset path and a missing path all end in the same usage message.
    if (auto config = config::load_global_config()) {
      if (auto path = config::default_vault_path(*config)) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link with a missing target still counts as
        // present. With the error code form a failed lookup gives false instead of throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
          return removal_manager(*path);
        }
      }
    }
    print_error_line(text("cli.commands.docs.vault_path_or_default_required"));
    print_error_line(text("cli.commands.docs.docs_rm_usage"));
    return kExitUsage;
  }
  Options options;
  const auto rest = arguments.subspan(1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // Options that take a value match only when a word follows. A trailing `--jobs` or
    // `--category` therefore falls to the last branch and is reported as unknown.
    const bool has_next = i + 1 < rest.size();
    if (a == "-y" || a == "--yes") {
      options.yes = true;
    } else if (a == "--remote") {
      options.remote = true;
    } else if ((a == "--jobs" || a == "-c") && has_next) {
      // An unreadable number leaves `jobs` as it was and isn't an error. The word is still skipped
      // below, so `--jobs abc` doesn't turn abc into a document id.
      if (auto n = parse_unsigned_decimal(rest[i + 1])) options.jobs = *n;
      ++i;
    } else if (a.starts_with("--jobs=")) {
      // 7 is the length of "--jobs=", so `--jobs=8` parses "8".
      if (auto n = parse_unsigned_decimal(std::string_view(a).substr(7))) options.jobs = *n;
    } else if (a == "--category" && has_next) {
      options.category = rest[i + 1];
      ++i;
    } else if (!a.starts_with('-')) {
      // Any word without a leading dash is a document id, so ids may stand before, between or
      // after the options.
      options.ids.push_back(a);
    } else {
      print_error_line(i18n::format_message("cli.commands.docs.unknown_argument", {{"other", a}}));
      return kExitUsage;
    }
  }
  // A vault with only flags selects nothing by itself, so it goes to the interactive manager; it
  // is never read as "all documents".
  if (options.ids.empty() && !options.category) return removal_manager(arguments[0]);

  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto& vault = **opened;
  auto documents = library::list_documents_with_sync(vault);
  if (!documents) {
    print_error_line(i18n::format_message("cli.commands.docs.matching_documents_error",
                                          {{"error", vault_error_message(documents.error())}}));
    return kExitFailure;
  }
  // Loaded once for all documents. If it fails, each lookup below gives null and the manifest
  // lists the documents as unlinked.
  auto bindings = library::load_active_wiki_bindings(vault);
  // The returned pointer refers into `bindings`, which isn't changed afterwards and outlives each
  // use.
  const auto binding_of = [&](const std::string& id) -> const library::RemoteWikiBinding* {
    if (!bindings) return nullptr;
    auto it = bindings->find(id);
    return it == bindings->end() ? nullptr : &it->second.binding;
  };
  std::vector<Selected> selected;
  // Going through the vault's list instead of the ids given means that a repeated id selects its
  // document once, an id not in the vault is passed over, and rows keep the list's order.
  for (const auto& row : *documents) {
    const auto& doc = row.document;
    if (!options.ids.empty() &&
        std::find(options.ids.begin(), options.ids.end(), doc.id) == options.ids.end()) {
      continue;
    }
    // A failed brief doesn't exclude the document: the title then comes from the list row and the
    // category is empty, so a category filter can still match through the binding.
    auto brief = library::get_document_brief(vault, doc.id);
    const std::string category_name = brief ? brief->category_name : std::string();
    const auto* binding = binding_of(doc.id);
    if (options.category) {
      // The filter accepts either the local category name or the remote category id, both without
      // regard to ASCII case.
      const bool by_name = config::ascii_iequals(category_name, *options.category);
      const bool by_remote = binding != nullptr &&
                             config::ascii_iequals(binding->target_category_id, *options.category);
      if (!by_name && !by_remote) continue;
    }
    Selected s{doc, brief ? brief->title : doc.title, category_name, std::nullopt};
    if (binding != nullptr) s.article_id = binding->target_article_id;
    selected.push_back(std::move(s));
  }
  // Finding nothing to remove counts as success, and it ends here before any question is asked.
  if (selected.empty()) {
    print_line(text("cli.commands.docs.no_matching_vault_documents"));
    return kExitOk;
  }

  // The manifest.
  std::optional<std::size_t> columns;
  // Descriptor 1 is standard output, so redirected output gets the fixed width whatever the size
  // of the terminal.
  if (output::is_console(1)) columns = output::terminal_size().columns;
  const std::size_t title_width = removal_title_width(columns);
  output::Table table;
  table.columns = {
      {std::nullopt, "#", output::ColumnAlign::Center},
      {std::nullopt, text("cli.commands.docs.document_id"), output::ColumnAlign::Left},
      {title_width, text("cli.commands.docs.document_title"), output::ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.category"), output::ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.current_status"), output::ColumnAlign::Left},
      {std::nullopt, text("cli.commands.docs.linked_remote_article"), output::ColumnAlign::Left},
  };
  std::size_t n = 0;
  for (const auto& s : selected) {
    std::string category = output::strip_control_chars(s.category);
    // Tested after stripping, so a name made only of control characters also gets the default
    // label. The filter above used the unstripped name.
    if (category.empty()) category = text("cli.commands.docs.default_category");
    std::string linked = text("cli.commands.docs.unlinked");
    if (s.article_id) {
      // The wording tells the user beforehand what happens to the article: deleted with
      // `--remote`, kept without it.
      linked =
          i18n::format_message(options.remote ? "cli.commands.docs.remote_article_will_be_deleted"
                                              : "cli.commands.docs.remote_article_will_be_kept",
                               {{"binding_target_article_id", *s.article_id}});
    }
    output::add_row(table, {std::to_string(++n), s.row.id, output::fit_cell(s.title, title_width),
                            category, output::document_status_label(s.row.content_status), linked});
  }
  std::string manifest = text("cli.commands.docs.docs_rm_manifest_title");
  manifest += '\n';
  manifest += output::render_table(table);
  manifest += i18n::format_message(
      "cli.commands.docs.docs_rm_manifest_summary",
      {{"target_docs_count", std::to_string(selected.size())},
       {"remote_note", options.remote ? text("cli.commands.docs.remote_wiki_deletion_note") : ""}});
  manifest += '\n';
  output::write_and_flush(manifest);

  // Asked only on an interactive console without `-y`. In other cases the removal follows the
  // manifest directly, so a script needs no answer.
  if (output::interactive_console() && !options.yes) {
    const auto answer =
        ask_yes_no(i18n::format_message("cli.commands.docs.docs_rm_confirmation_prompt",
                                        {{"target_docs_count", std::to_string(selected.size())}}));
    // An answer that couldn't be read is treated as a refusal. Both cases leave the documents in
    // place and return success; only the message differs.
    if (answer == AnswerRead::Failed) {
      print_line(text("cli.commands.docs.operation_canceled"));
      return kExitOk;
    }
    if (answer == AnswerRead::No) {
      print_line(text("cli.commands.docs.docs_rm_canceled_no_documents_removed"));
      return kExitOk;
    }
  }

  // Removal: with --remote the bound article goes first, and a document whose article could not
  // be deleted is kept with its binding.
  std::optional<collaboration::RemoteContext> remote;
  std::shared_ptr<platform::SecretStore> secrets;
  if (options.remote) {
    // The secret store is opened only for `--remote`, so a local removal never touches it. The
    // credential store made from it serves both the context and its transport.
    secrets = platform::open_secret_store();
    auto credentials = std::make_shared<platform_client::CredentialStore>(secrets);
    remote = collaboration::RemoteContext{*opened, credentials,
                                          collaboration::default_platform_transport(credentials)};
  }
  // Filled completely before the first worker starts, and nothing is added later. That is why a
  // worker may take an empty queue as the end of its work.
  std::deque<std::string> queue;
  for (const auto& s : selected) queue.push_back(s.row.id);
  std::mutex queue_mutex;
  // Atomic because all workers add to these counters without holding the queue's mutex.
  std::atomic<std::size_t> local_cnt{0};
  std::atomic<std::size_t> remote_cnt{0};
  std::atomic<std::size_t> kept_cnt{0};
  // Without --jobs the configured parallelism (`process.parallelism`, stored as `process.jobs`)
  // applies, clamped like the option.
  std::optional<std::uint64_t> jobs = options.jobs;
  if (!jobs) {
    if (auto config = config::load_global_config()) jobs = config->process.jobs;
  }
  // May exceed the number of documents; a surplus worker finds the queue empty and returns at
  // once.
  const std::size_t workers = removal_worker_count(jobs);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        std::string id;
        {
          // The lock covers only taking one id and ends with the inner block, so the slow removals
          // run side by side. The emptiness test and the pop share it; otherwise two workers could
          // both see one last id.
          std::lock_guard lock(queue_mutex);
          if (queue.empty()) return;
          id = std::move(queue.front());
          queue.pop_front();
        }
        // A null context asks for a local removal only. `remote` is declared outside the threads
        // and isn't reassigned while they run, so they can all use its address.
        auto removed =
            collaboration::remove_document_with_article(vault, remote ? &*remote : nullptr, id);
        if (removed) {
          // The two flags are counted separately because they are separate results: an unlinked
          // document adds to `local_cnt` alone.
          if (removed->article_deleted) remote_cnt.fetch_add(1);
          if (removed->removed) local_cnt.fetch_add(1);
        } else if (removed.error().article_id) {
          kept_cnt.fetch_add(1);
          print_error_line(
              i18n::format_message("cli.commands.docs.remote_article_delete_failed_document_kept",
                                   {{"binding_target_article_id", *removed.error().article_id},
                                    {"doc_id", id},
                                    {"error", remote_error_message(removed.error().code)}}));
        } else {
          // One document's failure is counted and printed, and the worker goes on to the next id,
          // so it doesn't stop the rest.
          kept_cnt.fetch_add(1);
          print_error_line(i18n::format_message(
              "cli.commands.docs.document_delete_error",
              {{"doc_id", id}, {"error", vault_error_message(*removed.error().local)}}));
        }
      }
    });
  }
  // Joining comes before the counters are read, so the totals are final. It is also required for
  // lifetime: the threads hold references to locals here, and destroying a joinable std::thread
  // ends the program.
  for (auto& t : threads) t.join();
  if (options.remote) {
    print_line(i18n::format_message("cli.commands.docs.docs_rm_success_with_remote",
                                    {{"local_cnt", std::to_string(local_cnt.load())},
                                     {"remote_cnt", std::to_string(remote_cnt.load())}}));
  } else {
    print_line(i18n::format_message("cli.commands.docs.docs_rm_success_local",
                                    {{"local_cnt", std::to_string(local_cnt.load())}}));
  }
  // A kept document is a failure of the command, though the others are gone.
  return kept_cnt.load() > 0 ? kExitFailure : kExitOk;
}

}  // namespace lorvex::cli::commands
