// The argument struct of every command, made from its row in gui/command_list.def: `args::<name>`
// has one field per key, named after the key (camelCase), in the row's order. A required key is
// a plain field, an optional one a std::optional:
//
//   text -> std::string          boolean -> bool        integer -> std::int64_t
//   number -> double             text_list -> std::vector<std::string>
//   json -> nlohmann::json
//
// The dispatcher fills the struct (trimmed where the row says so, checked against the row's
// rules) before the body runs; `visit_fields` walks the fields in row order for that. Each struct
// also names its command (`command`).
//
// Only the command families include this header (it needs the full JSON type).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>  // a `json` argument is a field by value; every includer builds JSON
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/command_table.h"

namespace lorvex::gui::args {

template <ArgType>
struct ArgValueOf;
template <>
struct ArgValueOf<ArgType::text> {
  using type = std::string;
};
template <>
struct ArgValueOf<ArgType::boolean> {
  using type = bool;
};
template <>
struct ArgValueOf<ArgType::integer> {
  using type = std::int64_t;
};
template <>
struct ArgValueOf<ArgType::number> {
  using type = double;
};
template <>
struct ArgValueOf<ArgType::text_list> {
  using type = std::vector<std::string>;
};
template <>
struct ArgValueOf<ArgType::json> {
  using type = nlohmann::json;
};
template <ArgType T>
using ArgValue = typename ArgValueOf<T>::type;

#define LORVEX_COMMAND(name, family, run, handler, ...) \
  struct name {                                         \
    static constexpr std::string_view command = #name;  \
    __VA_ARGS__                                         \
  };
#define LORVEX_ARG(key, type, ...) ArgValue<ArgType::type> key{};
#define LORVEX_OPT(key, type, ...) std::optional<ArgValue<ArgType::type>> key;
#define LORVEX_ARG_NAMED(field, key, type, ...) ArgValue<ArgType::type> field{};
#define LORVEX_OPT_NAMED(field, key, type, ...) std::optional<ArgValue<ArgType::type>> field;
#include "gui/command_list.def"

#define LORVEX_COMMAND(name, family, run, handler, ...)                              \
  template <class Visit>                                                             \
  void visit_fields([[maybe_unused]] name& fields, [[maybe_unused]] Visit&& visit) { \
    __VA_ARGS__                                                                      \
  }
#define LORVEX_ARG(key, type, ...) visit(fields.key);
#define LORVEX_OPT(key, type, ...) visit(fields.key);
#define LORVEX_ARG_NAMED(field, key, type, ...) visit(fields.field);
#define LORVEX_OPT_NAMED(field, key, type, ...) visit(fields.field);
#include "gui/command_list.def"

}  // namespace lorvex::gui::args
