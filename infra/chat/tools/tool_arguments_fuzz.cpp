// Fuzz entry point of the readers of a model's tool calls: the argument text of a call (read
// leniently, then checked against the tool's parameter schema) and tool calls written as text by
// a local model. The first byte picks the tool. Reading never fails, the canonical text of read
// arguments reads back to the same canonical text, and every call read from text has JSON object
// arguments, or carries the name that marks a malformed call.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/tool_call_text.h"
#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/tool_schema_check.h"
#include "infra/chat/tools/tool_schemas.h"

namespace {

namespace tools = lorvex::tools;

struct Catalogue {
  std::vector<nlohmann::json> schemas;
  nlohmann::json functions = nlohmann::json::array();
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out;
    for (auto group : {tools::knowledge_tool_schemas(), tools::table_query_tool_schemas(),
                       tools::edit_tool_schemas(), tools::utility_tool_schemas(),
                       tools::attachment_web_tool_schemas(), tools::pdf_solution_tool_schemas(),
                       tools::fill_tool_schemas(), tools::video_crawler_tool_schemas()}) {
      for (const auto& entry : group) {
        nlohmann::json parameters = entry.builder();
        out.functions.push_back(
            {{"type", "function"},
             {"function", {{"name", std::string(entry.name)}, {"parameters", parameters}}}});
        out.schemas.push_back(std::move(parameters));
      }
    }
    return out;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Catalogue& c = catalogue();
  const nlohmann::json& schema = c.schemas[data[0] % c.schemas.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const nlohmann::json arguments = tools::parse_tool_arguments(text);
  tools::schema_violation(schema, arguments);
  const std::string canonical = tools::canonical_arguments_text(arguments);
  if (tools::canonical_arguments_text(tools::parse_tool_arguments(canonical)) != canonical)
    std::abort();
  tools::json_text(arguments);

  for (const auto& call : lorvex::chat::parse_text_tool_calls(text, c.functions)) {
    // A malformed call is marked by its name, which a model may also write itself; no tool has
    // that name, so the runner refuses such a call whatever its arguments.
    if (call.name == lorvex::chat::kInvalidToolCallName) continue;
    auto parsed = nlohmann::json::parse(call.arguments, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  }
  return 0;
}
