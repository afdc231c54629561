// Tool selection; see tool_selection.h.
#include "infra/chat/tools/tool_selection.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/tool_catalogue.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::tools {
namespace {

// Matching is by exact name, so a tool renamed in its spec drops out of restricted turns until its
// entry here is renamed too.
constexpr std::array<std::string_view, 10> kRestrictedToolNames = {
    "calculator",    "text_codec",     "json_query",      "unit_convert",     "generate_pdf",
    "vault_summary", "find_documents", "kb_read_section", "current_datetime", "document_outline"};

bool category_in(ToolCategory c, std::initializer_list<ToolCategory> set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

// Whether the intent prefers the category. Solve and every value above 8 prefer all categories
// except image, video, document, edit and deck.
bool intent_prefers(ToolIntent intent, ToolCategory c) {
  using enum ToolCategory;
  // The named cases list what is preferred, the default what is not, so a new category is
  // preferred under solve at once but under a named intent only when added to its list. `direct`
  // and `open` do not get here from tool_offered_for_turn, which settles them first.
  switch (intent) {
    case ToolIntent::knowledge:
      return category_in(c, {knowledge, attachment, crawler});
    case ToolIntent::web:
      return category_in(c, {web, attachment, crawler});
    case ToolIntent::compute:
      return category_in(c, {compute, attachment, crawler});
    case ToolIntent::image:
      return category_in(c, {image, video, attachment, crawler});
    case ToolIntent::document:
      return category_in(c, {knowledge, web, document, attachment, crawler});
    case ToolIntent::edit:
      return category_in(c, {knowledge, edit, attachment, crawler});
    default:
      return !category_in(c, {image, video, document, edit, deck});
  }
}

// The restricted list and the denied tools.
bool settings_permit(std::string_view name, const ToolSettings& s) {
  // Both checks must pass: a tool on the restricted list can still be denied.
  if (s.restricted && !is_restricted_tool_name(name)) return false;
  return std::find(s.denied_tools.begin(), s.denied_tools.end(), name) == s.denied_tools.end();
}

}  // namespace

bool is_restricted_tool_name(std::string_view name) {
  return std::find(kRestrictedToolNames.begin(), kRestrictedToolNames.end(), name) !=
         kRestrictedToolNames.end();
}

bool is_tool_permitted(const Tool& tool, const AvailabilityContext& context) {
  return settings_permit(tool.spec().name, context.settings) && tool.is_available(context);
}

bool tool_offered_for_turn(const ToolCatalogue& catalogue, const Tool& tool,
                           const AvailabilityContext& context) {
  // Permission comes before the forced tool, so forcing a denied or unavailable tool offers
  // nothing in its place.
  if (!is_tool_permitted(tool, context)) return false;
  const ToolSettings& s = context.settings;
  const std::string& name = tool.spec().name;
  // A forced tool settles the matter here, and the intent is not consulted. read_deck_slide
  // accompanies revise_pptx, provided it is itself permitted.
  if (s.forced_tool) {
    return name == *s.forced_tool || (*s.forced_tool == "revise_pptx" && name == "read_deck_slide");
  }
  switch (s.tool_intent) {
    case ToolIntent::direct:
      return s.crawl_job_marker != 255 && tool.category() == ToolCategory::crawler;
    case ToolIntent::open:
      return true;
    default:
      break;
  }
  if (intent_prefers(s.tool_intent, tool.category())) return true;
  // Fallback: every permitted tool, as long as no permitted tool is of a preferred category.
  for (const ToolHandle& other : catalogue) {
    // With intent image and generate_image permitted, calculator reaches this loop, meets
    // generate_image and is refused. If no image, video, attachment or crawler tool is permitted,
    // the loop runs out and calculator is offered.
    if (other && intent_prefers(s.tool_intent, other->category()) &&
        is_tool_permitted(*other, context)) {
      return false;
    }
  }
  return true;
}

std::vector<const ToolSpec*> select_tools(const ToolCatalogue& catalogue,
                                          const AvailabilityContext& context,
                                          const ToolTraceSink& trace) {
  std::vector<const ToolSpec*> out;
  for (const ToolHandle& tool : catalogue) {
    if (!tool) continue;
    if (tool_offered_for_turn(catalogue, *tool, context)) {
      // This is a pointer to the tool's own spec, so the catalogue has to stay alive while the
      // result is in use.
      out.push_back(&tool->spec());
      continue;
    }
    const auto* unbuilt = dynamic_cast<const UnbuiltTool*>(tool.get());
    // An empty sink turns tracing off. Neither the forced tool nor the preferred categories are
    // compared here, only the settings and the tool's own rule.
    if (trace && unbuilt != nullptr && settings_permit(tool->spec().name, context.settings) &&
        unbuilt->rule_allows(context)) {
      trace("tool_withheld tool=" + tool->spec().name + " reason=not_built");
    }
  }
  return out;
}

ToolTraceSink decision_trace_sink() {
  return [](std::string_view line) { trace::append_decision_trace(line); };
}

nlohmann::json render_tool_definitions(std::span<const ToolSpec* const> specs) {
  nlohmann::json tools = nlohmann::json::array();
  for (const ToolSpec* spec : specs) {
    nlohmann::json function = nlohmann::json::object();
    function["name"] = spec->name;
    function["description"] = spec->description;
    function["parameters"] = spec->parameters();
    // The library's default object type sorts its keys, so the text has "function" before "type"
    // and "description" before "name", whatever the order of assignment.
    tools.push_back({{"type", "function"}, {"function", std::move(function)}});
  }
  return tools;
}

}  // namespace lorvex::tools
