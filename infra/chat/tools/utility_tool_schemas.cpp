// Descriptions and parameter schemas of the utility tools: current_datetime, calculator,
// json_query, text_codec and unit_convert. No root is closed; defaults named in descriptions are
// not schema keywords.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// Nothing is required here, so an empty object is a complete call; `read_timezone` supplies
// "local" when the key is absent. It compares the value exactly, so the enumeration has to stay in
// step with the two spellings accepted there.
nlohmann::json current_datetime_parameters() {
  return object()
      .properties({
          {"timezone", string()
                           .description("Which zone to list first; both are returned. Defaults "
                                        "to local.")
                           .enumeration({"local", "utc"})},
      })
      .build();
}

// An extra key would satisfy this open schema, yet `read_calculator_args` turns such a call away
// as invalid_arguments. A key added here has to be added to that reader's list as well.
nlohmann::json calculator_parameters() {
  return object()
      .properties({
          {"expression", string().description("For example (12.5 + 3) * 4 or round(2/3, 4)")},
      })
      .required({"expression"})
      .build();
}

// `json` is a string holding JSON text, not a nested value: {"json": {"a": 1}, "path": "a"} is
// rejected by the argument reader before any parsing takes place.
nlohmann::json json_query_parameters() {
  return object()
      .properties({
          {"json", string().description("Raw JSON text to query")},
          {"path", string().description("Dot-path, e.g. store.book[0].title")},
      })
      .required({"json", "path"})
      .build();
}

// These action names are matched letter for letter by the chain of comparisons in
// `TextCodecTool::execute`. A new action needs a branch there, an entry here, and a mention in the
// tool's description and in the unknown-action text.
nlohmann::json text_codec_parameters() {
  return object()
      .properties({
          {"action",
           string().enumeration({"base64_encode", "base64_decode", "url_encode", "url_decode",
                                 "md5", "sha256", "unix_to_datetime", "datetime_to_unix"})},
          {"input", string()},
      })
      .required({"action", "input"})
      .build();
}

// `value` must be a JSON number; the text "5" is refused by the reader. The units stay free
// strings because they are resolved at conversion time, where an unknown name ends as unit_error
// rather than as invalid arguments.
nlohmann::json unit_convert_parameters() {
  return object()
      .properties({
          {"value", number()},
          {"from", string().description("Source unit")},
          {"to", string().description("Target unit")},
      })
      .required({"value", "from", "to"})
      .build();
}

// Each entry names its parameter builder without calling it. The array size is written out, so a
// sixth tool needs the count raised too, or the initializer does not compile.
const std::array<ToolSchemaEntry, 5> kUtilityToolSchemas = {{
    {"current_datetime",
     "Get the current date, time and weekday of the user's device, in local time and UTC. You "
     "cannot know them yourself: always call it for any question that depends on today's date or "
     "the current time.",
     current_datetime_parameters},
    {"calculator",
     "Evaluate an arithmetic expression with floating-point math. Always use it for any "
     "calculation, however simple, instead of computing in your head. Supports + - * / % ^, "
     "parentheses, abs sqrt round floor ceil min max pow ln log10 exp and the constants pi and e. "
     "Plain numbers only: no thousands separators and no percent signs. To total or aggregate rows "
     "of a table exactly, use table_query instead.",
     calculator_parameters},
    {"json_query",
     "Extract a specific value or nested field from a JSON string using a dot-path (e.g. "
     "`store.book[0].title` or `users[2].address.city`). Use it to avoid reading an entire JSON "
     "document or guessing values. Path syntax: dot-separated keys with bracket notation for "
     "arrays. Only call it when the input is valid JSON; do not use it for general text search or "
     "non-JSON strings. Returns the matched value as text.",
     json_query_parameters},
    {"text_codec",
     "Encode, decode or hash text exactly, or convert Unix timestamps. Always use it instead of "
     "guessing or simulating in your head. Supported actions: base64_encode, base64_decode, "
     "url_encode, url_decode, md5, sha256, unix_to_datetime (Unix seconds → ISO-8601), "
     "datetime_to_unix (ISO-8601 or YYYY-MM-DD → Unix seconds). Do not use it for math or formula "
     "calculations — use calculator instead.",
     text_codec_parameters},
    {"unit_convert",
     "Convert a value between units of length, mass, volume, area, time, speed, data size or "
     "temperature, including common Chinese market units (jin, liang, mu, li, zhang, chi, cun). "
     "Always use it for any unit conversion instead of recalling conversion factors. Units are "
     "given by symbol or name, for example km, mile, kg, jin, degC, degF.",
     unit_convert_parameters},
}};

}  // namespace

// The span views the static array above, so it stays valid after the call returns and copies no
// entry.
std::span<const ToolSchemaEntry> utility_tool_schemas() { return kUtilityToolSchemas; }

}  // namespace lorvex::tools
