// Built-in MCP profiles, the add-back rule and the JSON form of cached tool lists.
#include "infra/config/mcp_profiles.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "infra/config/config_enums.h"
#include "infra/config/json_canonical.h"
#include "infra/config/value_text.h"

namespace lorvex::config {

// The ids, names and endpoints are repeated in the two build functions below and must stay in step
// with them. ensure_builtin_mcp_profiles appends the dataset profile for a flagged row whatever
// its id, so flagging another row means changing that function too.
const BuiltinMcpProfileRow builtin_mcp_profiles[2] = {
    {"default", "Default User Knowledge", "/mcp/v1", false},
    {"default-dataset", "Default User DataSet", "/mcp/v1", true},
};

namespace {

using nlohmann::json;

CachedMcpToolStored tool(std::string name, std::optional<std::string> description,
                         const json& schema, McpToolCluster cluster) {
  CachedMcpToolStored t;
  t.name = std::move(name);
  t.description = std::move(description);
  // The default json type keeps object members in a sorted map, so this text has the same form as
  // that of canonical_json.
  t.input_schema = schema.dump();  // built-in schemas are ASCII-safe and shallow
  t.enabled = true;
  t.cluster = cluster;
  return t;
}

json empty_object_schema() { return json{{"type", "object"}, {"properties", json::object()}}; }

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point";
    // Signed and unsigned integers are separate types in the library; both arrive here.
    default:
      return "integer";
  }
}

std::expected<CachedMcpToolStored, std::string> tool_from_json(const json& v, std::size_t index) {
  // The index counts from zero, so a fault in the second tool ends in "(tool 1)".
  auto at = [&](std::string msg) { return fmt::format("{} (tool {})", msg, index); };
  if (!v.is_object())
    return std::unexpected(
        at(fmt::format("invalid type: {}, expected struct CachedMcpToolStored", json_kind(v))));
  CachedMcpToolStored t;
  bool have_name = false;
  bool have_cluster = false;
  // Members arrive sorted by key, which puts `cluster` before `name`. The default cluster depends
  // on the name, so it is settled only after the loop. A key that matches no branch is passed
  // over.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json& m = it.value();
    if (k == "name") {
      if (!m.is_string())
        return std::unexpected(
            at(fmt::format("invalid type: {}, expected a string for `name`", json_kind(m))));
      t.name = m.get<std::string>();
      have_name = true;
    } else if (k == "description") {
      if (m.is_null()) continue;
      if (!m.is_string())
        return std::unexpected(
            at(fmt::format("invalid type: {}, expected a string for `description`", json_kind(m))));
      t.description = m.get<std::string>();
    } else if (k == "input_schema") {
      // A null schema becomes the text "null", which cached_tools_to_json recognises and leaves
      // out.
      auto text = canonical_json(m);
      if (!text) return std::unexpected(at(text.error()));
      t.input_schema = std::move(*text);
    } else if (k == "enabled") {
      if (!m.is_boolean())
        return std::unexpected(
            at(fmt::format("invalid type: {}, expected a boolean for `enabled`", json_kind(m))));
      t.enabled = m.get<bool>();
    } else if (k == "cluster") {
      // Skipping null leaves have_cluster false, so the default chosen by name applies.
      if (m.is_null()) continue;
      if (!m.is_string())
        return std::unexpected(
            at(fmt::format("invalid type: {}, expected a string for `cluster`", json_kind(m))));
      auto c = tool_cluster_from_word(m.get_ref<const std::string&>());
      if (!c)
        return std::unexpected(
            at("unknown variant for `cluster`, expected one of `knowledge`, `web`, `compute`"));
      t.cluster = *c;
      have_cluster = true;
    }
  }
  if (!have_name) return std::unexpected(at("missing field `name`"));
  if (!have_cluster) t.cluster = default_tool_cluster(t.name);
  return t;
}

}  // namespace

// Works on the raw text without recursion, so it can run before the parser builds a value. For
// {"a":[1,"]"]} the result is 2: the bracket inside the string is not counted.
std::size_t json_text_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Callers compare the result with the limit, so limit + 1 is enough to report a text that
      // goes too deep, without reading the rest.
      if (deepest > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // round.
      --depth;
    }
  }
  return deepest;
}

std::expected<std::string, std::string> canonical_json(const json& value) {
  try {
    // The arguments mean no indentation, non-ASCII text kept unescaped, and an exception on
    // invalid UTF-8, which the handler below turns into an error result.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("JSON value cannot be written: ") + e.what());
  }
}

std::expected<std::string, std::string> canonical_json_text(std::string_view json_text) {
  // The depth is checked first because dump() walks nested values recursively.
  if (json_text_depth(json_text, kMaxJsonDepth) > kMaxJsonDepth)
    return std::unexpected(fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth));
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  json v = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::unexpected(std::string("not a JSON value"));
  return canonical_json(v);
}

namespace {

McpServerProfile build_knowledge_profile() {
  McpServerProfile p;
  p.id = "default";
  p.name = "Default User Knowledge";
  p.endpoint = "/mcp/v1";
  p.is_default = true;
  p.enabled = true;
  // A brace list whose items are all pairs starting with a string becomes an object; json::array
  // states outright that `required` is a list.
  json search = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}}}, {"topK", {{"type", "integer"}, {"default", 5}}}}},
      {"required", json::array({"query"})}};
  json save = {{"type", "object"},
               {"properties",
                {{"title", {{"type", "string"}}},
                 {"contentMd", {{"type", "string"}}},
                 {"categoryId", {{"type", "integer"}}},
                 {"publish", {{"type", "boolean"}, {"default", true}}}}},
               {"required", json::array({"title", "contentMd"})}};
  // The clusters set here agree with default_tool_cluster, so a stored copy without `cluster`
  // reads back with the same ones.
  p.cached_tools.push_back(tool("knowledge_user_search",
                                "在绑定的专属知识库中检索相关文档片段与原文引用", search,
                                McpToolCluster::Knowledge));
  p.cached_tools.push_back(tool("knowledge_category_list", "列出服务器知识库中可写入的分类",
                                empty_object_schema(), McpToolCluster::Compute));
  p.cached_tools.push_back(tool("knowledge_article_save",
                                "把一段 Markdown 存入服务器知识库（按内容自动去重）", save,
                                McpToolCluster::Compute));
  return p;
}

McpServerProfile build_dataset_profile() {
  McpServerProfile p;
  p.id = "default-dataset";
  p.name = "Default User DataSet";
  p.endpoint = "/mcp/v1";
  p.is_default = false;
  p.enabled = true;
  // These tools have no description, so cached_tools_to_json omits that member for them.
  for (const char* name : {"dynamic_object_list", "dynamic_object_get", "dynamic_record_query",
                           "dynamic_record_get", "dynamic_record_create", "dynamic_record_update",
                           "dynamic_record_delete", "dynamic_file_upload"}) {
    p.cached_tools.push_back(
        tool(name, std::nullopt, empty_object_schema(), McpToolCluster::Compute));
  }
  return p;
}

}  // namespace

// Built once; every call returns its own copy.
McpServerProfile default_knowledge_mcp_profile() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls still
  // build it once.
  static const McpServerProfile profile = build_knowledge_profile();
  return profile;
}

McpServerProfile default_dataset_mcp_profile() {
  static const McpServerProfile profile = build_dataset_profile();
  return profile;
}

McpRagConfigFile default_mcp_rag_config() {
  McpRagConfigFile c;
  c.profiles = {default_knowledge_mcp_profile(), default_dataset_mcp_profile()};
  return c;
}

void ensure_builtin_mcp_profiles(std::vector<McpServerProfile>& profiles) {
  // Without this return an empty list would gain the dataset profile.
  if (profiles.empty()) return;
  for (const auto& row : builtin_mcp_profiles) {
    if (!row.added_back_when_missing) continue;
    bool present = false;
    for (const auto& p : profiles)
      if (p.id == row.id) present = true;
    // The append waits until the scan of `profiles` is over, since push_back may move the
    // elements. The added profile carries the row's id, so a second run adds nothing.
    if (!present) profiles.push_back(default_dataset_mcp_profile());
  }
}

McpToolCluster default_tool_cluster(std::string_view tool_name) {
  return tool_name == "knowledge_user_search" ? McpToolCluster::Knowledge : McpToolCluster::Compute;
}

std::optional<std::string> cached_tools_to_json(const std::vector<CachedMcpToolStored>& tools) {
  try {
    // The array is put together by hand to keep the members in their stored order; a json object
    // would sort them and put `cluster` first.
    std::string out = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const auto& t = tools[i];
      if (i) out += ',';
      // Quotes and escapes one string. Invalid UTF-8 throws, and the handler at the end turns that
      // into an empty result for the whole list.
      auto str = [](const std::string& s) {
        return json(s).dump(-1, ' ', false, json::error_handler_t::strict);
      };
      out += "{\"name\":" + str(t.name);
      if (t.description) out += ",\"description\":" + str(*t.description);
      // The schema is parsed and written anew rather than pasted in, so text that is not JSON
      // cannot break the surrounding array.
      auto schema = canonical_json_text(t.input_schema);
      if (!schema) return std::nullopt;
      if (*schema != "null") out += ",\"input_schema\":" + *schema;
      out += fmt::format(",\"enabled\":{},\"cluster\":\"{}\"}}", t.enabled ? "true" : "false",
                         tool_cluster_word(t.cluster));
    }
    out += "]";
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::expected<std::vector<CachedMcpToolStored>, std::string> parse_cached_tools_json(
    std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  std::vector<CachedMcpToolStored> tools;
  if (t.empty()) return tools;
  if (json_text_depth(t, kMaxJsonDepth) > kMaxJsonDepth)
    return std::unexpected(fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth));
  json v;
  try {
    // Exceptions stay on here, unlike in canonical_json_text, because the message of parse_error
    // is what the caller gets to see.
    v = json::parse(t);
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!v.is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence of tools", json_kind(v)));
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto tool = tool_from_json(v[i], i);
    // One bad tool rejects the whole text; the tools read before it are dropped.
    if (!tool) return std::unexpected(tool.error());
    tools.push_back(std::move(*tool));
  }
  return tools;
}

}  // namespace lorvex::config
