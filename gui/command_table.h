// The master table of the desktop program's 333 commands, made from gui/command_list.def: each
// name with the family it belongs to, whether it answers synchronously on the delivering thread
// (27 do) or runs as a task, the handler its row names, and its JSON argument keys in
// declaration order (camelCase; an optional key may be absent or null) with the type each must
// have and the rules its value is checked against before the handler runs.
//
// The table is constant data, sorted for lookup when the program is compiled; nothing is built
// at run time. A name is found with one length test (every name has 8 to 32 characters) and a
// binary search among the names of that length, comparing bytes exactly.
//
// This header is light on purpose (no JSON, no handler types): the page contract tool and every
// unit that only needs names and keys include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "gui/argument_rules.h"

namespace lorvex::gui {

// What a family of commands does; the rows of one family stand together in the table.
enum class CommandFamily : std::uint8_t {
  Shell,            // file dialogs, links, leaving the program
  Vault,            // vault lifecycle and maintenance
  Documents,        // reading, versions, edits, import and parsing
  Chat,             // chat sessions and turns
  ChatDrafts,       // staging, QR answers and edit drafts of chat
  LocalModels,      // retrieval status, local models and the local engine
  Performance,      // performance profile and GPU
  Providers,        // model providers, the platform account, the decision model
  Classification,   // categories, classification, OCR and cleaning
  Tasks,            // the task centre and agent tasks
  Editor,           // the editor, templates and covers
  Slides,           // slides, originals and deck templates
  Settings,         // settings, skills and updates
  Speech,           // speech input
  WebSearch,        // web search and the crawler
  RemoteKnowledge,  // remote knowledge, datasets and MCP
  Collaboration,    // collaboration with the wiki server
  Storage,          // object storage and backups
  MobileSync,       // mobile sync
};
inline constexpr std::size_t kCommandFamilyCount = 19;
std::string_view command_family_name(CommandFamily family);

// Where a command runs: on the delivering thread (sync) or as a task on the task pool.
enum class CommandRun : std::uint8_t { sync, task };

// The type's name as the decoder's refusals spell it.
std::string_view arg_type_name(ArgType type);

struct CommandSpec {
  std::string_view name;
  CommandFamily family = CommandFamily::Shell;
  bool sync = false;
  std::string_view handler;  // the handler the row names; "not_built" for none
  std::span<const ArgSpec> arg_list;

  constexpr std::span<const ArgSpec> args() const { return arg_list; }
  constexpr bool built() const { return handler != "not_built"; }
};

inline constexpr std::size_t kCommandCount = 333;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 32;

// Every command, grouped by family, in the order of gui/command_list.def.
std::span<const CommandSpec> command_table();

// The command of that exact name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// The twelve window and event operations of the shell that the page may call besides the
// commands ("plugin:event|listen", ...).
std::span<const std::string_view> shell_operations();

}  // namespace lorvex::gui
