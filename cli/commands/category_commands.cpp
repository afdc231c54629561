// Category commands: see category_commands.h.
#include "cli/commands/category_commands.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/number_words.h"
#include "cli/output/labels.h"
#include "cli/output/table.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/config/value_text.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/category_names.h"
#include "infra/library/category_store.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"

namespace lorvex::cli::commands {
namespace {

using library::assign_category;
using library::CategoryRecord;
using library::count_uncategorized_documents;
using library::create_category;
using library::find_category;
using library::list_categories_with_counts;
using library::merge_categories;
using library::remove_category;
using library::rename_category;
using output::print_error_line;
using output::print_line;
using vault::VaultError;

using i18n::text;

// Prints the usage on the error output and hands back the exit code, so a caller can reject its
// arguments in a single return statement.
int category_usage() {
  print_error_line(text("cli.commands.category.usage"));
  return kExitUsage;
}

// Turns a vault error into one printed line plus the failure code. Callers return its result
// directly and must not print the error a second time.
int failed(const VaultError& error) {
  print_error_line(i18n::format_message("cli.commands.category.failed",
                                        {{"error", vault_error_message(error)}}));
  return kExitFailure;
}

// Declined is an answer given at a console; Refused means nobody could be asked. They are kept
// apart because stop_code gives them different exit codes.
enum class Confirmation { Confirmed, Declined, Refused };

// The yes flag is tested first, so a confirmed run never prompts, even at a console. Each path
// that stops the change prints its own message here, so callers only need to pass the result to
// stop_code and return.
Confirmation confirm_category_change(std::string_view prompt, bool yes) {
  if (yes) return Confirmation::Confirmed;
  if (output::interactive_console()) {
    // Anything other than a clear Yes counts as declined, so an unexpected answer leaves the vault
    // unchanged.
    if (ask_yes_no(prompt) == AnswerRead::Yes) return Confirmation::Confirmed;
    print_line(text("cli.commands.category.canceled"));
    return Confirmation::Declined;
  }
  print_error_line(text("cli.commands.category.confirm_requires_yes"));
  return Confirmation::Refused;
}

// Declined ends with 0, refused with 1; nothing for a confirmed change.
std::optional<int> stop_code(Confirmation c) {
  if (c == Confirmation::Declined) return kExitOk;
  if (c == Confirmation::Refused) return kExitFailure;
  return std::nullopt;
}

// Looks the word up as a category name first and only then as an id, so if a word is the name of
// one category and the id of another, the name wins. The error value is an exit code whose message
// has already been printed, so callers return it without adding output.
std::expected<CategoryRecord, int> resolve_category(vault::Vault& vault, const std::string& name) {
  auto found = find_category(vault, name);
  if (!found) return std::unexpected(failed(found.error()));
  if (*found) return **found;
  auto all = list_categories_with_counts(vault);
  if (!all) return std::unexpected(failed(all.error()));
  // The fallback compares ids exactly; an abbreviated id does not match.
  for (const auto& c : *all) {
    if (c.id == name) return c;
  }
  print_error_line(i18n::format_message("cli.commands.category.not_found", {{"name", name}}));
  return std::unexpected(kExitFailure);
}

// Both reads finish before anything is printed, so a failing count produces only the error line
// and never half a listing.
int run_list(vault::Vault& vault) {
  auto categories = list_categories_with_counts(vault);
  if (!categories) return failed(categories.error());
  auto uncategorized = count_uncategorized_documents(vault);
  if (!uncategorized) return failed(uncategorized.error());
  const std::string count_line = i18n::format_message("cli.commands.category.uncategorized_count",
                                                      {{"count", std::to_string(*uncategorized)}});
  // Without categories a hint box replaces the table, but the uncategorized count still follows,
  // since documents can exist before the first category does.
  if (categories->empty()) {
    output::write_and_flush(output::render_title_box(text("cli.commands.category.empty_title"),
                                                     text("cli.commands.category.empty_hint")));
    print_line(count_line);
    return kExitOk;
  }
  output::Table table;
  table.columns = {
      {std::nullopt, "#", output::ColumnAlign::Center},
      {std::nullopt, text("cli.commands.category.column_name"), output::ColumnAlign::Left},
      {std::nullopt, text("cli.commands.category.column_documents"), output::ColumnAlign::Center},
  };
  // The number is only the row's position in this listing. It is not an id, and resolve_category
  // does not look categories up by it.
  std::size_t n = 0;
  for (const auto& c : *categories) {
    // Names are free text, so control characters are stripped before they reach the terminal,
    // where they could upset the table layout.
    output::add_row(table, {std::to_string(++n), output::strip_control_chars(c.name),
                            std::to_string(c.document_count)});
  }
  // The uncategorized documents get a closing row marked "-" because they are not a category. The
  // summary below leaves that row out: three categories give four rows and a count of 3.
  output::add_row(
      table, {"-", text("cli.commands.category.uncategorized"), std::to_string(*uncategorized)});
  output::write_and_flush(output::render_table(table));
  output::write_and_flush(output::format_hint(i18n::format_message(
      "cli.commands.category.summary", {{"count", std::to_string(categories->size())}})));
  return kExitOk;
}

// Reports the name from the created record rather than the typed word, so the message shows what
// was stored.
int run_add(vault::Vault& vault, const std::string& name) {
  auto created = create_category(vault, name);
  if (!created) return failed(created.error());
  print_line(i18n::format_message("cli.commands.category.created", {{"name", created->name}}));
  return kExitOk;
}

// Renaming to a name that another category already holds merges the two, and only that case asks
// for confirmation. The source may be given by name or id, while the new name is looked up only as
// a name.
int run_rename(vault::Vault& vault, const std::string& name, const std::string& new_name,
               bool yes) {
  auto source = resolve_category(vault, name);
  if (!source) return source.error();
  // The ids are compared because the new name may find the source itself; that is not a merge and
  // needs no prompt.
  if (auto other = find_category(vault, new_name); other && *other && (*other)->id != source->id) {
    const auto prompt = i18n::format_message("cli.commands.category.rename_merge_prompt",
                                             {{"into", (*other)->name},
                                              {"from", source->name},
                                              {"count", std::to_string(source->document_count)}});
    if (auto code = stop_code(confirm_category_change(prompt, yes))) return *code;
  }
  // Passes the resolved id, so the rename acts on the very category shown in the prompt even when
  // the user typed a name.
  auto outcome = rename_category(vault, source->id, new_name);
  if (!outcome) return failed(outcome.error());
  // The wording follows what the store reports it did, not the lookup made before the prompt.
  if (outcome->merged) {
    print_line(i18n::format_message("cli.commands.category.merged",
                                    {{"count", std::to_string(outcome->moved)}}));
  } else {
    print_line(i18n::format_message(
        "cli.commands.category.renamed",
        {{"from", source->name}, {"to", config::trim_unicode_whitespace(new_name)}}));
  }
  return kExitOk;
}

// Moves the documents of the first category into the second. The order matters: the count in the
// prompt belongs to the first one, the category being merged away.
int run_merge(vault::Vault& vault, const std::string& from, const std::string& into, bool yes) {
  // Both names are resolved before either result is tested, so two wrong names are both reported
  // in one run. That is also why the check below returns a plain failure code without printing.
  auto a = resolve_category(vault, from);
  auto b = resolve_category(vault, into);
  if (!a || !b) return kExitFailure;
  const auto prompt = i18n::format_message(
      "cli.commands.category.merge_prompt",
      {{"from", a->name}, {"into", b->name}, {"count", std::to_string(a->document_count)}});
  if (auto code = stop_code(confirm_category_change(prompt, yes))) return *code;
  auto moved = merge_categories(vault, a->id, b->id);
  if (!moved) return failed(moved.error());
  print_line(
      i18n::format_message("cli.commands.category.merged", {{"count", std::to_string(*moved)}}));
  return kExitOk;
}

// The prompt names the category and its document count before the removal, so the user sees how
// many documents are affected. The count printed afterwards is the one returned by
// remove_category.
int run_rm(vault::Vault& vault, const std::string& name, bool yes) {
  auto c = resolve_category(vault, name);
  if (!c) return c.error();
  const auto prompt =
      i18n::format_message("cli.commands.category.delete_prompt",
                           {{"name", c->name}, {"count", std::to_string(c->document_count)}});
  if (auto code = stop_code(confirm_category_change(prompt, yes))) return *code;
  auto count = remove_category(vault, c->id);
  if (!count) return failed(count.error());
  print_line(
      i18n::format_message("cli.commands.category.deleted", {{"count", std::to_string(*count)}}));
  return kExitOk;
}

// Assigns the listed documents to a category, creating it if needed, or takes their category away
// when the name is the word --clear. Unknown ids do not stop the known ones. With ids A and X and
// only A in the vault, X is reported, A is assigned, and the command still ends with the failure
// code.
int run_set(vault::Vault& vault, const std::string& name, std::span<const std::string> ids) {
  if (ids.empty()) return category_usage();
  const bool clearing = name == "--clear";
  auto documents = library::list_documents_with_sync(vault);
  if (!documents) return failed(documents.error());
  // The set holds views into the ids of the documents list, so that list must stay alive and
  // unmodified while the set is in use.
  std::set<std::string_view> present;
  for (const auto& row : *documents) present.insert(row.document.id);
  std::vector<std::string> known;
  bool unknown = false;
  for (const auto& id : ids) {
    if (present.contains(id)) {
      known.push_back(id);
    } else {
      unknown = true;
      print_error_line(
          i18n::format_message("cli.commands.category.unknown_document", {{"id", id}}));
    }
  }
  // Stops before the category lookup, so a command whose ids are all unknown does not leave a new,
  // empty category behind.
  if (known.empty()) return kExitFailure;
  // Left empty when clearing; assign_category takes the missing id as "no category".
  std::optional<std::string> category_id;
  if (!clearing) {
    auto found = find_category(vault, name);
    if (!found) return failed(found.error());
    if (*found) {
      category_id = (*found)->id;
    } else {
      auto created = create_category(vault, name);
      if (!created) return failed(created.error());
      category_id = created->id;
    }
  }
  auto changed = assign_category(vault, category_id, known);
  if (!changed) return failed(changed.error());
  if (clearing) {
    print_line(i18n::format_message("cli.commands.category.cleared",
                                    {{"count", std::to_string(*changed)}}));
  } else {
    print_line(i18n::format_message(
        "cli.commands.category.assigned",
        {{"count", std::to_string(*changed)}, {"name", config::trim_unicode_whitespace(name)}}));
  }
  // A partly successful run ends as a failure so that scripts notice the skipped ids, although the
  // known documents have been changed.
  return unknown ? kExitFailure : kExitOk;
}

// Moves every document without a category into the named one. The steps run in order: count,
// confirm, validate the name, assign, then read the category back for the message.
int run_assign_uncategorized(vault::Vault& vault, const std::string& name, bool yes) {
  auto count = count_uncategorized_documents(vault);
  if (!count) return failed(count.error());
  const std::string count_line = i18n::format_message("cli.commands.category.uncategorized_count",
                                                      {{"count", std::to_string(*count)}});
  // With nothing to move, the command succeeds here without a prompt and without looking at the
  // name.
  if (*count == 0) {
    print_line(count_line);
    return kExitOk;
  }
  const std::string prompt = "\n\u26a0  " + count_line + " -> " + name + "? [y/N]: ";
  if (auto code = stop_code(confirm_category_change(prompt, yes))) return *code;
  // The name is validated before the write, and the validated form, not the typed one, is used
  // from here on.
  auto valid = library::validate_category_name(name);
  if (!valid) return failed(valid.error());
  auto changed = library::assign_uncategorized_documents(vault, *valid);
  if (!changed) return failed(changed.error());
  // Reads the category back so the message shows the name as stored; the validated name stands in
  // if the lookup finds none.
  auto stored = find_category(vault, *valid);
  if (!stored) return failed(stored.error());
  const std::string shown = *stored ? (*stored)->name : *valid;
  print_line(i18n::format_message("cli.commands.category.assigned",
                                  {{"count", std::to_string(*changed)}, {"name", shown}}));
  return kExitOk;
}

}  // namespace

// The first argument is the vault, the second the action and the rest its operands. With the vault
// alone, a console opens the workbench view and anything else gets the usage. An action with the
// wrong number of operands also ends in the usage.
int docs_category(std::span<const std::string> arguments) {
  if (arguments.empty()) return category_usage();
  if (arguments.size() == 1) {
    if (!output::interactive_console()) return category_usage();
    // A value is the exit code of the view that ran; no value means the view could not be opened,
    // and the message below says so.
    if (auto code = open_full_screen_workbench(arguments[0], WorkbenchView::DocsCategory)) {
      return *code;
    }
    print_error_line(i18n::format_message("cli.commands.mod.command_not_available",
                                          {{"command", "docs category"}}));
    return kExitFailure;
  }
  const std::string& action = arguments[1];
  // The confirmation flag may stand anywhere after the action and is removed from the operands, so
  // "rm -y Old" and "rm Old -y" both leave the single operand "Old". The word --clear is not
  // filtered, because run_set expects it as its first operand.
  bool yes = false;
  std::vector<std::string> operands;
  for (const auto& a : arguments.subspan(2)) {
    if (a == "-y" || a == "--yes") {
      yes = true;
    } else {
      operands.push_back(a);
    }
  }
  static constexpr std::string_view kActions[] = {
      "list", "add", "rename", "merge", "rm", "set", "assign-uncategorized"};
  // The action is checked before the vault is opened, so a mistyped word is answered without
  // touching the vault.
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return category_usage();
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  // Refers into the opened result, which must therefore stay in scope until the action has
  // returned.
  auto& vault = **opened;
  const std::size_t n = operands.size();
  if (action == "list") return n == 0 ? run_list(vault) : category_usage();
  if (action == "add") return n == 1 ? run_add(vault, operands[0]) : category_usage();
  if (action == "rename")
    return n == 2 ? run_rename(vault, operands[0], operands[1], yes) : category_usage();
  if (action == "merge")
    return n == 2 ? run_merge(vault, operands[0], operands[1], yes) : category_usage();
  if (action == "rm") return n == 1 ? run_rm(vault, operands[0], yes) : category_usage();
  if (action == "set") {
    if (n < 1) return category_usage();
    return run_set(vault, operands[0], std::span(operands).subspan(1));
  }
  // Only assign-uncategorized can get here, because kActions has let through nothing else. A new
  // action needs both an entry in that list and a branch above this line, or it would run as
  // assign-uncategorized.
  return n == 1 ? run_assign_uncategorized(vault, operands[0], yes) : category_usage();
}

}  // namespace lorvex::cli::commands
