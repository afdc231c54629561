// Reading TOML texts that are not the configuration file (prompt files, skill files) with the
// same guard the configuration reader uses, and the wording in which their typed readers report
// a value of the wrong kind.
//
// Include this header only from .cpp files that already work with toml++ nodes: it pulls in the
// whole TOML reader. Positions are 1-based lines and columns as toml++ reports them.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lorvex::config {

struct TomlParseFailure {
  std::string message;
  std::uint32_t line = 0;  // 0: unknown
  std::uint32_t column = 0;
};

// Parses a whole document; refuses a text nested deeper than the configuration reader allows
// before toml++ sees it. Never throws.
std::expected<toml::table, TomlParseFailure> parse_toml_text(std::string_view text);

// How a value appears in a type error: integer `5`, floating point `1.5`, boolean `true`,
// string "x", a sequence, a map, a date-time. Used as "invalid type: {}, expected {}".
std::string describe_toml_value(const toml::node& node);

// "invalid type: <described value>, expected <expected>".
std::string toml_invalid_type(const toml::node& node, std::string_view expected);

// The text of a failure at a node: the message followed by " at line L, column C" when the node
// knows its position.
TomlParseFailure toml_failure_at(const toml::node& node, std::string message);

// "message" or "message at line L, column C".
std::string toml_failure_text(const TomlParseFailure& failure);

}  // namespace lorvex::config
