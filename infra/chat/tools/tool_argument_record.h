// Strict reading of a tool's argument record, shared by the knowledge tools: the record is a JSON
// object whose keys are all fields of the record, or a JSON array holding exactly the record's
// fields in declaration order. A key the record does not define, a value of the wrong type, a
// negative or fractional number where an unsigned integer belongs: the arguments do not read, and
// the tool answers `invalid_arguments` with its usage example (never the reader's own message).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

// The record as an object (array entries keyed by their field), or nothing when it does not read.
std::optional<nlohmann::json> read_argument_record(const nlohmann::json& arguments,
                                                   std::initializer_list<std::string_view> fields);

// Each reader leaves `out` empty for an absent key or (where `null_absent`) a null value, and
// returns false when the value is present but of the wrong type.
bool read_optional_text(const nlohmann::json& record, std::string_view key,
                        std::optional<std::string>& out);
bool read_optional_unsigned(const nlohmann::json& record, std::string_view key,
                            std::optional<std::uint64_t>& out);
bool read_optional_text_list(const nlohmann::json& record, std::string_view key,
                             std::optional<std::vector<std::string>>& out, bool null_absent = true);

// Status failed, code "invalid_arguments", the text "参数无效。用法：{}" with the usage.
ToolOutcome invalid_arguments(std::string_view usage);

}  // namespace lorvex::tools
