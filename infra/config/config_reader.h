// The typed reading of config.toml: TOML text to `GlobalConfig`.
//
// Every section is read by its own reader with one rule set: a table (header, inline or dotted)
// is matched key by key (exactly, case-sensitively), unknown keys are skipped whatever their
// value, a known key given twice (through a second name) fails, and every field not seen keeps
// its default; an array is read positionally in field order. Reading checks kinds and
// enumeration spellings only, never ranges. Any failure fails the whole read; no partial record
// is returned. After `[mcp_rag]` is read its table-wide `enabled` switch is applied to the
// profiles and missing built-in profiles are added back.
#pragma once

#include <expected>
#include <string_view>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::config {

// Parses `text` as TOML 1.0 and reads it into a record. Failures are `TomlDeserialize` with the
// reader's description, the 1-based line and column of the fault and the dotted key path of the
// offending value. The text must already be valid UTF-8 (the load reports anything else as
// `Io`). The legacy decision-model names are not replaced here; the load does that.
std::expected<GlobalConfig, ConfigError> read_global_config(std::string_view text);

// Whether `text` is a TOML document at all (syntax, duplicate keys and tables, nesting), without
// the typed reading: the check a save makes before it edits an existing file. Failures are
// `TomlEdit` with the position of the fault.
std::expected<void, ConfigError> check_toml_syntax(std::string_view text);

}  // namespace lorvex::config
