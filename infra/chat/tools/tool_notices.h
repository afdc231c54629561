// The notices a model reads for tool failure codes: one shared table, looked up by exact code,
// first row wins. The runner, the absorption, the budget cut and the media tools all use it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lorvex::tools {

struct ToolNotice {
  std::string_view code;
  std::string_view notice;
};

std::span<const ToolNotice> tool_notice_table();

// The notice of the first row whose code equals `code`, or none.
std::optional<std::string_view> tool_notice(std::string_view code);

// The notice, or the code itself when the table has no row for it.
std::string_view tool_notice_or_code(std::string_view code);

}  // namespace lorvex::tools
