// The static command table of the command-line program: every command is one row with its area
// and sub-command words, its usage variants, the routine that runs it and two flags. The
// one-shot dispatcher, the command list printed on usage errors and the help text all read this
// one table, so adding a command is adding a row. The command list is written here, beside the
// rows, because the rows' own entry routines print it on a usage error. The table is fixed at
// build time and never changes; row order matters (the first matching row wins).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli {

enum class TokenKind : std::uint8_t { Plain, DocumentId, SourceId };

// One token of a usage variant exactly as users see it ("[--jobs <N>]", "<doc_id>"). Brackets,
// '|' and "..." are only text.
struct UsageToken {
  std::string_view text;
  TokenKind kind = TokenKind::Plain;
};

using UsageVariant = std::span<const UsageToken>;

// What a handler receives.
struct CommandInvocation {
  std::string_view area;                    // as typed
  std::string_view sub;                     // the row's sub-command word (empty for one-word rows)
  std::span<const std::string> after_area;  // the arguments after the area word
  std::span<const std::string> arguments;   // the arguments after the command words
};

using CommandHandler = int (*)(const CommandInvocation&);

struct CommandRow {
  std::string_view area;
  std::string_view sub;
  std::span<const UsageVariant> usage;  // at least one variant; a variant may be empty
  CommandHandler handler;
  bool takes_vault;  // the first argument after the command words is a vault path
  bool listed;       // shown in the help text (the command list shows every row)
};

inline constexpr std::size_t kCommandCount = 51;

// The 51 rows, in order.
std::span<const CommandRow> command_table();

// Appends each token of the variant to `out`, each after one space.
void append_usage_variant(std::string& out, UsageVariant variant);

// The heading and one line per usage variant of every row, listed or not.
std::string command_list_text();
// Writes command_list_text() and a line break to standard error in one write.
void print_command_list();

}  // namespace lorvex::cli
