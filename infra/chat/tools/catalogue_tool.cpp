// The built-in tool base; see catalogue_tool.h.
#include "infra/chat/tools/catalogue_tool.h"

#include <utility>

#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/tool_availability.h"

namespace lorvex::tools {
namespace {

// The provider of web_search: "bocha" for a Chinese locale, "serper" otherwise.
std::string_view web_search_provider(std::string_view locale) {
  // "zh_CN" and "ZH-TW" are both cut to their first two letters and match. Without a separator the
  // cut is npos and the whole locale is compared. An empty locale ends in "serper".
  const std::size_t cut = locale.find_first_of("_-");
  const std::string_view language = helpers::trim_white_space(locale.substr(0, cut));
  return helpers::ascii_iequals(language, "zh") ? "bocha" : "serper";
}

}  // namespace

// The owned spec replaces only what spec() returns. Category, external flag and availability still
// come from the id.
CatalogueTool::CatalogueTool(BuiltinToolId id, ToolSpec owned_spec)
    : id_(id), owned_spec_(std::move(owned_spec)) {}

const ToolSpec& CatalogueTool::spec() const {
  // An owned spec lives in this object, so the reference must not outlive the tool; the table's
  // spec has no such limit.
  return owned_spec_ ? *owned_spec_ : builtin_tool_spec(id_);
}

bool CatalogueTool::is_available(const AvailabilityContext& context) const {
  return builtin_tool_available(id_, context);
}

std::optional<std::string_view> CatalogueTool::unavailable_reason(
    const AvailabilityContext& context) const {
  return builtin_unavailable_reason(id_, context);
}

ToolCategory CatalogueTool::category() const { return builtin_tool_info(id_).category; }

std::optional<std::string_view> CatalogueTool::provider(std::string_view locale) const {
  if (id_ == BuiltinToolId::web_search) return web_search_provider(locale);
  return std::nullopt;
}

bool CatalogueTool::external() const { return builtin_tool_info(id_).external; }

}  // namespace lorvex::tools
