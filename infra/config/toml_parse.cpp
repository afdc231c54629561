// Guarded TOML parsing and type-error wording shared by the readers of TOML data files.
#include "infra/config/toml_parse.h"

#include <fmt/format.h>

#include "infra/config/toml_document.h"

namespace lorvex::config {

// Failures come back as values: the nesting refusal carries no position, while a syntax error
// keeps the line and column where toml++ stopped.
std::expected<toml::table, TomlParseFailure> parse_toml_text(std::string_view text) {
  // The bound is taken from the raw text, because toml::parse must not start on a text that nests
  // too deeply.
  if (toml_nesting_bound(text) > kMaxTomlNesting) {
    return std::unexpected(TomlParseFailure{
        fmt::format("tables and values nest deeper than {} levels", kMaxTomlNesting), 0, 0});
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlParseFailure{std::string(e.description()), e.source().begin.line,
                                            e.source().begin.column});
  }
}

// The switch on the node's type guarantees that the matching as_...() pointer is not null, so each
// case dereferences it unchecked.
std::string describe_toml_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "a value";
}

std::string toml_invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_toml_value(node), expected);
}

TomlParseFailure toml_failure_at(const toml::node& node, std::string message) {
  return TomlParseFailure{std::move(message), node.source().begin.line, node.source().begin.column};
}

std::string toml_failure_text(const TomlParseFailure& failure) {
  if (failure.line == 0) return failure.message;
  return fmt::format("{} at line {}, column {}", failure.message, failure.line, failure.column);
}

}  // namespace lorvex::config
