// Checking a call's arguments against the tool's parameter schema before the tool runs, so no
// tool acts on arguments of the wrong shape. Covers the keywords the tool schemas use (type,
// properties, required, additionalProperties, enum, minimum, maximum, minLength, maxLength,
// minItems, maxItems, items); a keyword it does not know (an MCP server may list any) is not
// checked. Lengths count Unicode characters; an integer is any number without a fraction.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace lorvex::tools {

// The first violation as "<path>：<what is wrong>" (the path "参数" for the whole argument
// object), or none when the arguments satisfy the schema.
std::optional<std::string> schema_violation(const nlohmann::json& schema,
                                            const nlohmann::json& arguments);

}  // namespace lorvex::tools
