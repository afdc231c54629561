// The 51 rows of the command table and the thin entry routines between a row and its command.
//
// Entry routines check what the row's words promise before anything runs: `vault init` and
// `vault check` take at most one path; the process, model, account, wiki and jobs rows need a
// vault path and open the vault before their command. Commands that this build does not carry
// answer, after those checks, with one translated sentence and exit code 1.
#include "cli/command_table.h"

#include <optional>

#include "cli/commands/category_commands.h"
#include "cli/commands/collaboration_command.h"
#include "cli/commands/command_vault.h"
#include "cli/commands/config_commands.h"
#include "cli/commands/docs_ack.h"
#include "cli/commands/docs_commands.h"
#include "cli/commands/docs_remove.h"
#include "cli/commands/docs_search.h"
#include "cli/commands/full_screen_openers.h"
#include "cli/commands/model_command.h"
#include "cli/commands/ort_probe.h"
#include "cli/commands/process_commands.h"
#include "cli/commands/source_commands.h"
#include "cli/commands/source_import.h"
#include "cli/commands/update_command.h"
#include "cli/commands/vault_backup.h"
#include "cli/commands/vault_commands.h"
#include "cli/commands/vault_maintenance.h"
#include "cli/commands/version_diff.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/platform/secret_store.h"

namespace lorvex::cli {
namespace {

using T = UsageToken;
// Marks a token that stands for one document id, so a reader of the table can recognise it without
// parsing the text "<doc_id>". A token written without a kind is Plain.
constexpr TokenKind kDoc = TokenKind::DocumentId;
constexpr TokenKind kSrc = TokenKind::SourceId;
// The empty variant: the command words, with the vault path where the row takes one, are a
// complete call. append_usage_variant adds nothing for it, so `source list` prints as "lorvex
// source list <vault>".
constexpr UsageVariant kNone{};

// ---- usage variants -------------------------------------------------------------------------

constexpr T kPath[] = {{"[path]"}};
// An option and its value share one token, so they print as a unit. The entry routines below never
// compare typed words with these tokens; they hand the words on, so an option added here also
// needs parsing in its command.
constexpr T kBackup[] = {{"--output <backup.zip>"}};
constexpr T kRestore[] = {{"<backup.zip>"}, {"--target <path>"}};
constexpr T kApply[] = {{"[--apply]"}};
constexpr T kImport[] = {{"[paths...]"}, {"[--recursive]"}, {"[--resume]"}, {"[--jobs <N>]"}};
constexpr T kSourceId[] = {{"<source_id>", kSrc}};
constexpr T kOcrOne[] = {{"<source_id>", kSrc},
                         {"[--provider <name>]"},
                         {"[--model <name>]"},
                         {"[--confirm]"},
                         {"[--resume]"}};
// The ids after --batch run up to the next word that starts with two dashes. The scan therefore
// reads "--batch a -y" as the two ids "a" and "-y", while "--batch a --yes" gives one id and the
// yes flag.
constexpr T kOcrBatch[] = {{"--batch <source_ids...>"},
                           {"[--provider <name>]"},
                           {"[--model <name>]"},
                           {"[--confirm]"},
                           {"[--resume]"},
                           {"[--yes|-y]"}};
constexpr T kOcrAll[] = {{"--all"},       {"[--provider <name>]"}, {"[--model <name>]"},
                         {"[--confirm]"}, {"[--resume]"},          {"[--force|-f]"},
                         {"[--yes|-y]"}};
constexpr T kPause[] = {{"--pause"}};
constexpr T kCleanOne[] = {
    {"<doc_id>", kDoc}, {"[--provider <name>]"}, {"[--confirm]"}, {"[--asset <asset_id>...]"}};
constexpr T kCleanBatch[] = {{"--batch <doc_ids...>"}, {"[--provider <name>]"},     {"[--confirm]"},
                             {"[--resume]"},           {"[--asset <asset_id>...]"}, {"[--yes]"}};
constexpr T kCleanAll[] = {{"--all"},      {"[--provider <name>]"}, {"[--confirm]"},
                           {"[--resume]"}, {"[--force]"},           {"[--yes]"}};
constexpr T kDocId[] = {{"<doc_id>", kDoc}};
constexpr T kDocVersion[] = {{"<doc_id>", kDoc}, {"[--version <number>]"}};
constexpr T kDiff[] = {{"<doc_id>", kDoc}, {"<from_version>"}, {"<to_version>"}};
constexpr T kTerm[] = {{"<term>"}};
constexpr T kCatList[] = {{"list"}};
// The row `docs category` has already used both command words, so "add", "merge" and the like are
// ordinary tokens here. They reach the command among its arguments, after the vault path, as in
// "lorvex docs category <vault> merge <from> <into> [--yes]".
constexpr T kCatAdd[] = {{"add"}, {"<name>"}};
constexpr T kCatRename[] = {{"rename"}, {"<name>"}, {"<new_name>"}, {"[--yes]"}};
constexpr T kCatMerge[] = {{"merge"}, {"<from>"}, {"<into>"}, {"[--yes]"}};
constexpr T kCatRm[] = {{"rm"}, {"<name>"}, {"[--yes]"}};
constexpr T kCatSet[] = {{"set"}, {"<name>"}, {"<doc_ids...>"}};
// Shares the word "set" with kCatSet; "--clear" stands where that variant has the category name,
// and the document ids follow in both.
constexpr T kCatClear[] = {{"set"}, {"--clear"}, {"<doc_ids...>"}};
constexpr T kCatUncategorized[] = {{"assign-uncategorized"}, {"<name>"}, {"[--yes]"}};
constexpr T kRmMany[] = {
    {"[<doc_ids...>]"}, {"[--category <id>]"}, {"[--remote]"}, {"[--jobs <N>]"}, {"[--yes]"}};
// account_connect compares the mode with exactly "hmac" and "jwt". The secrets have no token here
// because they are asked for at hidden prompts and never given as arguments.
constexpr T kConnect[] = {{"<server-origin>"}, {"hmac|jwt"}};
constexpr T kPage[] = {{"[page]"}};
constexpr T kCategoryId[] = {{"<category_id>"}};
constexpr T kWikiCheckOne[] = {{"<category_id>"}, {"<doc_id>", kDoc}};
constexpr T kWikiCheckCategory[] = {{"<category_id>"}, {"--all"}, {"[--jobs <N>]"}};
constexpr T kAllJobs[] = {{"--all"}, {"[--jobs <N>]"}};
constexpr T kPushOne[] = {{"<doc_id>"},
                          {"<category_id>"},
                          {"[--article <article_id>]"},
                          {"[--operation create|update|skip|cancel]"},
                          {"[--force|-f]"},
                          {"[--dry-run]"},
                          {"[--confirm]"}};
constexpr T kPushAll[] = {{"--all"},        {"[--category <category_id>]"},
                          {"[--force|-f]"}, {"[--dry-run]"},
                          {"[--confirm]"},  {"[--jobs <N>]"}};
constexpr T kArticleId[] = {{"<article_id>"}};
constexpr T kStatusAll[] = {{"--all"}, {"[--cached]"}, {"[--jobs <N>]"}};
constexpr T kTaskId[] = {{"<task_id>"}};
constexpr T kModelAdd[] = {{"<name>"},
                           {"[--type openai_compatible|local]"},
                           {"[--model <model>]"},
                           {"[--endpoint <url>]"},
                           {"[--key <key>]"},
                           {"[--vision]"},
                           {"[--active]"}};
constexpr T kNameOrId[] = {{"<name_or_id>"}};
constexpr T kVision[] = {{"<name_or_id>"}, {"on|off"}};
constexpr T kSectionKey[] = {{"<section.key>"}};
constexpr T kSetKey[] = {{"<section.key>"}, {"<value>"}};
constexpr T kUpdate[] = {{"[--check]"}, {"[--yes]"}};

// ---- variant lists per row ------------------------------------------------------------------

constexpr UsageVariant kUsagePath[] = {kPath};
// These lists are spans over the token arrays above, and the rows hold spans over these lists.
// None of the spans owns its data, so every layer has to keep static storage, as constexpr arrays
// at namespace scope do. The order inside a list is the order of its lines in the command list.
constexpr UsageVariant kUsageBackup[] = {kBackup};
constexpr UsageVariant kUsageRestore[] = {kRestore};
// One empty variant, not an empty list. command_list_text prints a line per variant, so a row with
// no variants at all would disappear from the list.
constexpr UsageVariant kUsageNone[] = {kNone};
constexpr UsageVariant kUsageApply[] = {kApply};
constexpr UsageVariant kUsageImport[] = {kImport};
constexpr UsageVariant kUsageSourceId[] = {kSourceId};
// Five variants give this single row five lines in the command list; the closing kNone prints the
// bare "lorvex process ocr <vault>".
constexpr UsageVariant kUsageOcr[] = {kOcrOne, kOcrBatch, kOcrAll, kPause, kNone};
constexpr UsageVariant kUsageClean[] = {kCleanOne, kCleanBatch, kCleanAll, kPause, kNone};
constexpr UsageVariant kUsageDocView[] = {kDocVersion, kNone};
constexpr UsageVariant kUsageDocId[] = {kDocId};
constexpr UsageVariant kUsageDiff[] = {kDiff};
constexpr UsageVariant kUsageTerm[] = {kTerm};
constexpr UsageVariant kUsageCategory[] = {kNone,  kCatList, kCatAdd,   kCatRename,       kCatMerge,
                                           kCatRm, kCatSet,  kCatClear, kCatUncategorized};
constexpr UsageVariant kUsageRm[] = {kRmMany, kDocId};
constexpr UsageVariant kUsageConnect[] = {kConnect};
constexpr UsageVariant kUsagePage[] = {kPage};
constexpr UsageVariant kUsageCategoryId[] = {kCategoryId};
constexpr UsageVariant kUsageWikiCheck[] = {kWikiCheckOne, kWikiCheckCategory, kAllJobs};
constexpr UsageVariant kUsagePush[] = {kPushOne, kPushAll};
constexpr UsageVariant kUsageWikiStatus[] = {kArticleId, kStatusAll};
// Shared by `jobs show`, `resume`, `retry` and `cancel`. The kNone beside the id tells users that
// the task id may be left out, so a change here alters the printed usage of all four.
constexpr UsageVariant kUsageTask[] = {kTaskId, kNone};
constexpr UsageVariant kUsageModelAdd[] = {kModelAdd};
constexpr UsageVariant kUsageNameOrIdOptional[] = {kNameOrId, kNone};
constexpr UsageVariant kUsageVision[] = {kVision};
constexpr UsageVariant kUsageSectionKey[] = {kSectionKey};
constexpr UsageVariant kUsageSetKey[] = {kSetKey};
constexpr UsageVariant kUsageUpdate[] = {kUpdate};

// ---- entry routines -------------------------------------------------------------------------

std::string command_words(const CommandInvocation& inv) {
  // The area is copied because the invocation holds only views, and the result must be a string
  // that can grow.
  std::string words(inv.area);
  // One-word rows such as `settings` have an empty sub-command word. Without this test their name
  // would end in a space inside the translated sentence.
  if (!inv.sub.empty()) {
    words += ' ';
    words += inv.sub;
  }
  return words;
}

// The sentence of a command this build does not carry.
int unavailable(const CommandInvocation& inv) {
  output::print_error_line(i18n::format_message("cli.commands.mod.command_not_available",
                                                {{"command", command_words(inv)}}));
  return commands::kExitFailure;
}

// Returns the optional path and reports excess arguments through `too_many`. No arguments give no
// path and false, {"a"} gives "a" and false, and {"a", "b"} still gives "a" but sets the flag.
// Callers must therefore look at the flag before using the path.
std::optional<std::string> at_most_one_path(const CommandInvocation& inv, bool& too_many) {
  too_many = inv.arguments.size() > 1;
  if (inv.arguments.empty()) return std::nullopt;
  return inv.arguments[0];
}

// The path stays optional all the way down: when none was typed, vault_init receives an empty
// optional and has to settle the location itself. Nothing is opened here, since `init` may not
// assume that a vault exists.
int run_vault_init(const CommandInvocation& inv) {
  bool too_many = false;
  auto path = at_most_one_path(inv, too_many);
  if (too_many) {
    print_command_list();
    // The list has just gone to standard error; the separate usage code lets a script tell a badly
    // formed call from a command that ran and failed.
    return commands::kExitUsage;
  }
  return commands::vault_init(path);
}

int run_vault_check(const CommandInvocation& inv) {
  bool too_many = false;
  auto path = at_most_one_path(inv, too_many);
  if (too_many) {
    print_command_list();
    return commands::kExitUsage;
  }
  return commands::vault_check(path);
}

// process ocr and process clean: the vault, then the secret store of the API keys.
int run_process(const CommandInvocation& inv) {
  // The takes_vault flag in the row does not guarantee that a path was typed. Reading arguments[0]
  // or taking subspan(1) of an empty span is undefined, so this test has to stay ahead of both.
  if (inv.arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  auto opened = commands::open_command_vault(inv.arguments[0]);
  // The error value is already an exit code and is returned unchanged. Leaving here also means
  // that the secret store is not opened for a vault that cannot be used.
  if (!opened) return opened.error();
  // This local owns the store while the command works through a reference to it, so it has to live
  // until the call below returns.
  auto secrets = platform::open_secret_store();
  // Drops the vault path, leaving the words of the command: {"v", "--all", "--yes"} becomes
  // {"--all", "--yes"}.
  const auto words = std::span(inv.arguments).subspan(1);
  // Two rows share this routine and the sub-command word picks between them. Anything other than
  // "ocr" runs the clean command, so a third `process` row would need its own branch here.
  return inv.sub == "ocr" ? commands::process_ocr_command(*opened, *secrets, words)
                          : commands::process_clean_command(*opened, *secrets, words);
}

// The account, wiki and jobs commands: the vault, then the secret store of the account's
// credential.
int run_collaboration(const CommandInvocation& inv) {
  if (inv.arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  // The same order as in run_process: argument count first, then the vault, then the secret store,
  // so an early failure leaves nothing further to open.
  auto opened = commands::open_command_vault(inv.arguments[0]);
  if (!opened) return opened.error();
  // Held as a shared_ptr because run_collaboration_command takes the pointer, whereas the process
  // and model commands take a reference to the store.
  std::shared_ptr<platform::SecretStore> secrets = platform::open_secret_store();
  // All account, wiki and jobs rows meet in this one call, so both words go along to tell them
  // apart. A new row that uses this handler also has to be recognised by
  // run_collaboration_command.
  return commands::run_collaboration_command(*opened, secrets, inv.area, inv.sub,
                                             std::span(inv.arguments).subspan(1));
}

// The model commands: the vault, then the secret store of the API keys.
int run_model(const CommandInvocation& inv) {
  if (inv.arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  auto opened = commands::open_command_vault(inv.arguments[0]);
  if (!opened) return opened.error();
  auto secrets = platform::open_secret_store();
  // The first star takes the value out of the result and the second reaches the vault behind it,
  // because model_command wants the object itself. `opened` keeps the vault alive during the call.
  return commands::model_command(**opened, *secrets, inv.sub, std::span(inv.arguments).subspan(1));
}

int run_settings(const CommandInvocation& inv) {
  if (!inv.arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  // The test asks whether a code is present, not whether it is nonzero: a settings screen that
  // ends with code 0 still returns here. Only an empty result goes on to the "not available"
  // sentence.
  if (auto code = commands::open_full_screen_settings()) return *code;
  return unavailable(inv);
}

// The row has no vault and no options, so a single extra word is already a usage error and the
// probe does not start.
int run_ort_probe(const CommandInvocation& inv) {
  if (!inv.arguments.empty()) {
    print_command_list();
    return commands::kExitUsage;
  }
  return commands::ort_probe();
}

// Unlike run_process, this routine and the similar ones below neither check the count nor open the
// vault. The command receives all the arguments, with the vault path first where the row takes
// one, and deals with a missing path itself.
int run_source_import(const CommandInvocation& inv) {
  return commands::source_import(inv.arguments);
}
int run_source_list(const CommandInvocation& inv) { return commands::source_list(inv.arguments); }
int run_source_retry(const CommandInvocation& inv) { return commands::source_retry(inv.arguments); }
int run_source_ignore(const CommandInvocation& inv) {
  return commands::source_ignore(inv.arguments);
}
int run_docs_list(const CommandInvocation& inv) { return commands::docs_list(inv.arguments); }
int run_docs_view(const CommandInvocation& inv) { return commands::docs_view(inv.arguments); }
int run_docs_versions(const CommandInvocation& inv) {
  return commands::docs_versions(inv.arguments);
}

int run_docs_diff(const CommandInvocation& inv) { return commands::docs_diff(inv.arguments); }
int run_docs_search(const CommandInvocation& inv) { return commands::docs_search(inv.arguments); }
int run_docs_category(const CommandInvocation& inv) {
  return commands::docs_category(inv.arguments);
}
int run_docs_ack(const CommandInvocation& inv) { return commands::docs_ack(inv.arguments); }
int run_docs_rm(const CommandInvocation& inv) { return commands::docs_rm(inv.arguments); }
int run_vault_backup(const CommandInvocation& inv) { return commands::vault_backup(inv.arguments); }
// The row does not take a vault: the first word is the backup file, and the place to restore to
// comes with --target.
int run_vault_restore(const CommandInvocation& inv) {
  return commands::vault_restore(inv.arguments);
}
int run_vault_compact(const CommandInvocation& inv) {
  return commands::vault_compact(inv.arguments);
}
int run_vault_prune(const CommandInvocation& inv) {
  return commands::vault_prune_versions(inv.arguments);
}
int run_vault_release(const CommandInvocation& inv) {
  return commands::vault_release_originals(inv.arguments);
}
// Every config row runs the one config handler with the sub-command word first.
int run_config(const CommandInvocation& inv) { return commands::config_command(inv.after_area); }
// Passes the options on as typed, so `update --check` and `update check` end in the same
// update_command call.
int run_update(const CommandInvocation& inv) { return commands::update_command(inv.arguments); }
int run_update_check(const CommandInvocation& /*inv*/) {
  // `update check` is a fixed spelling of `update --check`. The array of one string converts to
  // the span that update_command takes, and being static it is built only on first use.
  static const std::string kCheck[] = {"--check"};
  return commands::update_command(kCheck);
}

// ---- the table ------------------------------------------------------------------------------

constexpr CommandRow kTable[] = {
    {"vault", "init", kUsagePath, run_vault_init, false, true},
    {"vault", "check", kUsagePath, run_vault_check, false, true},
    {"vault", "backup", kUsageBackup, run_vault_backup, true, true},
    {"vault", "restore", kUsageRestore, run_vault_restore, false, true},
    {"vault", "compact", kUsageNone, run_vault_compact, true, true},
    {"vault", "prune-versions", kUsageApply, run_vault_prune, true, true},
    {"vault", "release-originals", kUsageApply, run_vault_release, true, true},
    {"source", "import", kUsageImport, run_source_import, true, true},
    {"source", "list", kUsageNone, run_source_list, true, true},
    {"source", "retry", kUsageSourceId, run_source_retry, true, true},
    {"source", "ignore", kUsageSourceId, run_source_ignore, true, true},
    {"process", "ocr", kUsageOcr, run_process, true, true},
    {"process", "clean", kUsageClean, run_process, true, true},
    {"docs", "list", kUsageNone, run_docs_list, true, true},
    {"docs", "view", kUsageDocView, run_docs_view, true, true},
    {"docs", "versions", kUsageDocId, run_docs_versions, true, true},
    {"docs", "diff", kUsageDiff, run_docs_diff, true, true},
    {"docs", "search", kUsageTerm, run_docs_search, true, true},
    {"docs", "category", kUsageCategory, run_docs_category, true, true},
    {"docs", "ack", kUsageDocId, run_docs_ack, true, true},
    {"docs", "rm", kUsageRm, run_docs_rm, true, true},
    {"account", "connect", kUsageConnect, run_collaboration, true, true},
    {"account", "refresh", kUsageNone, run_collaboration, true, true},
    {"account", "status", kUsageNone, run_collaboration, true, true},
    {"account", "disconnect", kUsageNone, run_collaboration, true, true},
    {"wiki", "spaces", kUsagePage, run_collaboration, true, true},
    {"wiki", "articles", kUsageCategoryId, run_collaboration, true, true},
    {"wiki", "check", kUsageWikiCheck, run_collaboration, true, true},
    {"wiki", "push", kUsagePush, run_collaboration, true, true},
    {"wiki", "status", kUsageWikiStatus, run_collaboration, true, true},
    {"jobs", "list", kUsageNone, run_collaboration, true, true},
    {"jobs", "show", kUsageTask, run_collaboration, true, true},
    {"jobs", "resume", kUsageTask, run_collaboration, true, true},
    {"jobs", "retry", kUsageTask, run_collaboration, true, true},
    {"jobs", "cancel", kUsageTask, run_collaboration, true, true},
    {"model", "list", kUsageNone, run_model, true, true},
    {"model", "add", kUsageModelAdd, run_model, true, true},
    {"model", "select", kUsageNameOrIdOptional, run_model, true, true},
    {"model", "test", kUsageNameOrIdOptional, run_model, true, true},
    {"model", "disable", kUsageNone, run_model, true, true},
    {"model", "delete", kUsageNameOrIdOptional, run_model, true, true},
    {"model", "vision", kUsageVision, run_model, true, true},
    {"config", "path", kUsageNone, run_config, false, true},
    {"config", "show", kUsageNone, run_config, false, true},
    {"config", "get", kUsageSectionKey, run_config, false, true},
    {"config", "set", kUsageSetKey, run_config, false, true},
    {"config", "edit", kUsageNone, run_config, false, true},
    {"settings", "", kUsageNone, run_settings, false, false},
    {"ort", "probe", kUsageNone, run_ort_probe, false, false},
    {"update", "", kUsageUpdate, run_update, false, true},
    {"update", "check", kUsageNone, run_update_check, false, true},
};

// Stops the build when a row is added or removed without changing kCommandCount in the header. It
// guards only the number of rows: a wrong order, a duplicate or a wrong handler still compiles.
static_assert(std::size(kTable) == kCommandCount);

}  // namespace

// The span refers to the static array, so it stays valid for the whole run and callers may keep it
// or views of its texts.
std::span<const CommandRow> command_table() { return kTable; }

// Each token brings its own leading space, so the caller adds no separator and an empty variant
// leaves no trailing blank. For kCatSet, " set <name> <doc_ids...>" is appended.
void append_usage_variant(std::string& out, UsageVariant variant) {
  for (const auto& token : variant) {
    out += ' ';
    out += token.text;
  }
}

std::string command_list_text() {
  // Only the heading comes from the message catalog; the command words and tokens below are the
  // same in every language because users have to type them.
  std::string out(i18n::message_text("cli.repl.grammar.cli_available_commands"));
  for (const auto& row : command_table()) {
    for (const auto& variant : row.usage) {
      // The line break goes before each entry, not after it, so the text ends without one and
      // print_error_line can add the last.
      out += "\n  lorvex ";
      out += row.area;
      // Skipping the empty word keeps a one-word row to single spaces, as in "lorvex update
      // [--check] [--yes]".
      if (!row.sub.empty()) {
        out += ' ';
        out += row.sub;
      }
      // The vault placeholder comes from the row's flag, which is why no variant spells it out.
      // Its place right after the command words matches the handlers, which read the vault path
      // from arguments[0].
      if (row.takes_vault) out += " <vault>";
      append_usage_variant(out, variant);
    }
  }
  return out;
}

// Builds the whole text first and hands it over in one call. It returns nothing, so each caller
// returns its own exit code afterwards.
void print_command_list() { output::print_error_line(command_list_text()); }

}  // namespace lorvex::cli
