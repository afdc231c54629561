// The master table of the desktop program's 333 commands: each name with the subsystem whose
// family specifies its body, whether it answers synchronously on the delivering thread (27 do)
// or runs as a task, and its JSON argument keys in declaration order (camelCase; an optional key
// may be absent or null).
//
// The table is constant data, sorted for lookup when the program is compiled; nothing is built
// at run time. A name is found with one length test (every name has 8 to 32 characters) and a
// binary search among the names of that length, comparing bytes exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lorvex::gui {

struct ArgSpec {
  std::string_view key;
  bool optional = false;
};

inline constexpr std::size_t kMaxCommandArgs = 14;

struct CommandSpec {
  std::string_view name;
  std::uint8_t subsystem = 0;
  bool sync = false;
  std::array<ArgSpec, kMaxCommandArgs> arg_storage{};
  std::uint8_t arg_count = 0;

  std::span<const ArgSpec> args() const { return {arg_storage.data(), arg_count}; }
};

inline constexpr std::size_t kCommandCount = 333;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 32;

// Every command, grouped by subsystem, in the order the families list them.
std::span<const CommandSpec> command_table();

// The command of that exact name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// The twelve window and event operations of the shell that the page may call besides the
// commands ("plugin:event|listen", ...).
std::span<const std::string_view> shell_operations();

}  // namespace lorvex::gui
