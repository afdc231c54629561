// Carrying a `GlobalConfig` into the parsed text of config.toml so that a save changes only what
// the record governs: comments, blank lines, key order, unknown sections and keys, and the
// `[privacy]` table survive as written. Keys the writer governs are rewritten on every save.
//
// Sections that are "gated" are written only when the document already holds them or when the
// record's section differs from its defaults, so an untouched installation keeps a short file.
// The writer cannot fail; it takes every value from the record unchanged (the upload limit is
// clamped to 1..2048 as it is written, and integers to the largest TOML integer).
#pragma once

#include "infra/config/global_config.h"
#include "infra/config/toml_document.h"

namespace lorvex::config {

void write_config_document(const GlobalConfig& config, TomlDocument& doc);

// The three float forms of the file. shortest_float: the shortest decimal text of the 32-bit
// value read back as a double (0.6f is written as 0.6). two_decimals: the value widened, times
// 100, rounded half away from zero, divided by 100 (0.456f is written as 0.46). Plain widening
// is the exact double of the 32-bit value (0.3f is written as 0.30000001192092896).
double shortest_float(float value);
double two_decimals(float value);

}  // namespace lorvex::config
