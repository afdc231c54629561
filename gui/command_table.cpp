// The command table: see command_table.h. The rows live in gui/command_list.def.
#include "gui/command_table.h"

#include <algorithm>

#include "gui/argument_errors.h"

namespace lorvex::gui {
namespace {

using namespace arg_rules;

// Builds one spec at compile time. The rules are applied from left to right to the same spec; with
// no rules the fold is empty and only key, type and optional are filled.
template <class... Rules>
constexpr ArgSpec arg(std::string_view key, ArgType type, bool optional, Rules... rules) {
  ArgSpec spec{key, type, optional};
  (rules.apply(spec), ...);
  return spec;
}

// `arg_list(ArgListStart{} , arg(...) , arg(...))`: the rows' argument macros each begin with a
// comma, so an empty list needs no special case.
struct ArgListStart {};
template <class... Specs>
constexpr std::array<ArgSpec, sizeof...(Specs)> arg_list(ArgListStart, Specs... specs) {
  return {specs...};
}

// One array of argument specs per command, named after it.
namespace arg_lists {
// These arrays need static storage, because the rows of kCommands keep only spans over them.
#define LORVEX_COMMAND(name, family, run, handler, ...) \
  constexpr auto name = arg_list(ArgListStart {} __VA_ARGS__);
// The key is the token spelled as text, and __VA_OPT__ adds a comma before the rules only when
// there are any.
#define LORVEX_ARG(key, type, ...) , arg(#key, ArgType::type, false __VA_OPT__(, ) __VA_ARGS__)
#define LORVEX_OPT(key, type, ...) , arg(#key, ArgType::type, true __VA_OPT__(, ) __VA_ARGS__)
#define LORVEX_ARG_NAMED(field, key, type, ...) \
  , arg(key, ArgType::type, false __VA_OPT__(, ) __VA_ARGS__)
#define LORVEX_OPT_NAMED(field, key, type, ...) \
  , arg(key, ArgType::type, true __VA_OPT__(, ) __VA_ARGS__)
#include "gui/command_list.def"
}  // namespace arg_lists

// Each row turns into +1, so three rows would make 0 +1 +1 +1 = 3. Without this count a short list
// would still fill the array below, ending in rows with empty names.
constexpr std::size_t kRows = 0
#define LORVEX_COMMAND(...) +1
#include "gui/command_list.def"
    ;
static_assert(kRows == kCommandCount, "gui/command_list.def lists every command once");

constexpr std::array<CommandSpec, kCommandCount> kCommands{{
#define LORVEX_COMMAND(name, family, run, handler, ...) \
  {#name, CommandFamily::family, CommandRun::run == CommandRun::sync, #handler, arg_lists::name},
#include "gui/command_list.def"
}};

// Length decides first: vault_open (10) comes before docs_import (11) although d sorts before v.
// Bytes decide only between equal lengths.
constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Indices of kCommands ordered by (length, bytes), computed by the compiler.
constexpr std::array<std::uint16_t, kCommandCount> kByLength = [] {
  std::array<std::uint16_t, kCommandCount> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  // Indices are sorted instead of rows, so kCommands keeps its family order.
  std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
    return shorter_or_before(kCommands[a].name, kCommands[b].name);
  });
  return order;
}();

// The first position in kByLength of each name length (and one past the last).
constexpr std::array<std::uint16_t, kMaxCommandName + 2> kLengthStart = [] {
  std::array<std::uint16_t, kMaxCommandName + 2> start{};
  for (std::size_t len = 0; len < start.size(); ++len) {
    // Counts the names shorter than len. A length no name has gets the same start as the next one,
    // hence an empty range, and the last entry, for 33, is 333, which closes the range of length
    // 32.
    std::size_t i = 0;
    while (i < kByLength.size() && kCommands[kByLength[i]].name.size() < len) ++i;
    start[len] = static_cast<std::uint16_t>(i);
  }
  return start;
}();

static_assert(
    [] {
      // Equal names have equal length and bytes, so sorting puts them side by side and comparing
      // neighbours is enough.
      for (std::size_t i = 1; i < kByLength.size(); ++i) {
        if (kCommands[kByLength[i - 1]].name == kCommands[kByLength[i]].name) return false;
      }
      std::size_t sync = 0;
      for (const auto& c : kCommands) {
        if (c.name.size() < kMinCommandName || c.name.size() > kMaxCommandName) return false;
        sync += c.sync ? 1 : 0;
      }
      // The 27 is repeated in the message below and in the table's test; all must change together.
      if (sync != 27) return false;
      // Rules belong to texts and lists; only a list can be empty.
      for (const auto& c : kCommands) {
        for (const ArgSpec& a : c.args()) {
          const bool textual = a.type == ArgType::text || a.type == ArgType::text_list;
          if (!textual && (a.trimmed || a.blank || a.empty || a.over_limit)) return false;
          if (a.empty && a.type != ArgType::text_list) return false;
        }
      }
      // The rows of a family stand together, and every family has rows.
      std::array<bool, kCommandFamilyCount> seen{};
      for (std::size_t i = 0; i < kCommands.size(); ++i) {
        const auto f = static_cast<std::size_t>(kCommands[i].family);
        // A family seen before must also be the family of the previous row. At row 0 nothing has
        // been seen, so the row at i - 1 is not read there.
        if (seen[f] && kCommands[i - 1].family != kCommands[i].family) return false;
        seen[f] = true;
      }
      for (bool s : seen) {
        if (!s) return false;
      }
      return true;
    }(),
    "command names are unique and 8 to 32 characters long, 27 commands are synchronous, rules "
    "apply to texts and lists, and the rows of each family stand together");

constexpr std::array<std::string_view, 12> kShellOperations{
    "plugin:event|listen",          "plugin:event|unlisten",         "plugin:window|destroy",
    "plugin:window|is_fullscreen",  "plugin:window|set_fullscreen",  "plugin:window|is_maximized",
    "plugin:window|maximize",       "plugin:window|minimize",        "plugin:window|set_theme",
    "plugin:window|start_dragging", "plugin:window|toggle_maximize", "plugin:window|unmaximize"};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string_view command_family_name(CommandFamily family) {
  // Indexed by the enumerator's value, so the names must keep the order of CommandFamily.
  constexpr std::array<std::string_view, kCommandFamilyCount> kNames{
      "Shell",           "Vault",         "Documents", "Chat",           "ChatDrafts",
      "LocalModels",     "Performance",   "Providers", "Classification", "Tasks",
      "Editor",          "Slides",        "Settings",  "Speech",         "WebSearch",
      "RemoteKnowledge", "Collaboration", "Storage",   "MobileSync"};
  return kNames[static_cast<std::size_t>(family)];
}

std::string_view arg_type_name(ArgType type) {
  constexpr std::array<std::string_view, 6> kNames{"text",   "boolean",   "integer",
                                                   "number", "text_list", "json"};
  return kNames[static_cast<std::size_t>(type)];
}

const CommandSpec* find_command(std::string_view name) {
  // This test must come first: the size is used below as an index into kLengthStart, at size and
  // at size + 1.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  // For vault_open the range runs from the first name of 10 characters up to the first longer one.
  const auto first = kByLength.begin() + kLengthStart[name.size()];
  const auto last = kByLength.begin() + kLengthStart[name.size() + 1];
  const auto it = std::lower_bound(
      first, last, name, [](std::uint16_t i, std::string_view n) { return kCommands[i].name < n; });
  // lower_bound yields the first name not less than the wanted one, which may be a different name
  // or the end of the range.
  if (it == last || kCommands[*it].name != name) return nullptr;
  return &kCommands[*it];
}

std::span<const std::string_view> shell_operations() { return kShellOperations; }

}  // namespace lorvex::gui
