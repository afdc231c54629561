/*
 * Calls tools on the MCP server of the active knowledge profile and reduces each failure to a
 * short kind word. A caller turns its input into an ArticleInput, then into tool arguments, passes
 * those to call_knowledge_tool and gives the returned JSON to the matching reader, which checks
 * and rebuilds it. The remaining functions work from the configuration alone, or with the stored
 * secret: they report whether the tools can be used and merge a new tool list into the cached one.
 * Nothing is kept between calls.
 */
#include "infra/remote_knowledge/knowledge_calls.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/helpers/unicode_text.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_lookups.h"
#include "infra/config/knowledge_profile.h"
#include "infra/config/mcp_profiles.h"
#include "infra/mcp_client/mcp_client.h"
#include "infra/mcp_client/remote_knowledge.h"

namespace lorvex::remote_knowledge {

using nlohmann::json;

namespace {

// The order is also the priority. A text holding several of these words yields the one listed
// first here, not the one that comes first in the text: "too_large, forbidden" gives forbidden.
constexpr std::array<std::string_view, 6> kKindWords = {"forbidden",          "quota_exceeded",
                                                        "too_large",          "invalid_content",
                                                        "category_not_found", "unavailable"};

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_of(const json& v) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
  // 9223372036854775808 would otherwise reach the signed read below and wrap to a negative number;
  // here it gives nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Floating-point numbers fail this test, so 5.0 is refused as well as 5.5.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The first string of `error`, `error.code`, `code`.
std::optional<std::string> error_text(const json& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  // An error entry without a usable string does not end the search:
  // {"error":{"code":7},"code":"forbidden"} still gives forbidden.
  if (auto it = parsed.find("error"); it != parsed.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      if (auto code = it->find("code"); code != it->end() && code->is_string())
        return code->get<std::string>();
    }
  }
  if (auto code = parsed.find("code"); code != parsed.end() && code->is_string())
    return code->get<std::string>();
  return std::nullopt;
}

// Maps a failed call, one without any tool reply, to a kind. A remote error passes its own code
// through unchanged, so the result is not limited to the words in kKindWords.
KnowledgeKind kind_of_call_failure(const mcp_client::McpError& error) {
  using K = mcp_client::McpErrorKind;
  switch (error.kind) {
    case K::Unauthorized:
    case K::Forbidden:
      return "forbidden";
    case K::RateLimited:
      return "quota_exceeded";
    case K::Remote:
      return error.code.empty() ? "unavailable" : error.code;
    default:
      return "unavailable";
  }
}

// Unicode scalar values of valid UTF-8 (continuation bytes not counted).
std::size_t scalar_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them. A
  // three-byte character therefore counts once, through its lead byte.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The JSON document of the text; discarded as well when any object in it repeats a key.
json parse_without_repeated_keys(std::string_view text) {
  // One list of keys for each object still open, innermost last. Keys are compared only within
  // their own object, so {"a":{"a":1}} passes and {"a":1,"a":2} does not.
  std::vector<std::vector<std::string>> open_objects;
  bool repeated = false;
  json parsed = json::parse(
      text,
      [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
          open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
          if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
          auto& keys = open_objects.back();
          const std::string key = value.get<std::string>();
          if (std::find(keys.begin(), keys.end(), key) != keys.end()) repeated = true;
          keys.push_back(key);
        }
        // True keeps every value, so the callback only observes. The false after it turns
        // exceptions off, and malformed text comes back as a discarded value.
        return true;
      },
      false);
  // The parser itself accepts repeated keys, so the result is replaced here and callers need just
  // one is_discarded test for both cases.
  if (repeated) return json(json::value_t::discarded);
  return parsed;
}

// Needs the tool to be switched on as well as known; listed_tool below asks only whether the
// server has reported it.
bool enabled_tool(const config::McpServerProfile& p, std::string_view name) {
  return std::any_of(p.cached_tools.begin(), p.cached_tools.end(),
                     [&](const auto& t) { return t.name == name && t.enabled; });
}
bool listed_tool(const config::McpServerProfile& p, std::string_view name) {
  return std::any_of(p.cached_tools.begin(), p.cached_tools.end(),
                     [&](const auto& t) { return t.name == name; });
}

}  // namespace

// Looks for the words as plain substrings, so a kind is also found inside a longer message.
std::optional<std::string> match_knowledge_error_kind(std::string_view text) {
  for (auto word : kKindWords)
    if (text.find(word) != std::string_view::npos) return std::string(word);
  return std::nullopt;
}

// The result may be null, and callers have to check it before reading the profile.
const config::McpServerProfile* knowledge_profile(const config::GlobalConfig& config) {
  return active_knowledge_profile(config.mcp_rag.profiles);
}

// Both tools are required together, even when a caller is going to use only one of them.
bool has_knowledge_tools(const config::McpServerProfile& profile) {
  return enabled_tool(profile, kArticleSaveTool) && enabled_tool(profile, kCategoryListTool);
}

// Returns the parsed JSON of the reply's first text item, or a kind word. A missing profile, a
// disabled tool or an absent secret all end in unavailable before anything is sent.
std::expected<json, KnowledgeKind> call_knowledge_tool(const common::SecretReader& secrets,
                                                       const config::GlobalConfig& config,
                                                       std::string_view tool, const json& arguments,
                                                       std::uint64_t min_timeout_secs) {
  const auto* profile = knowledge_profile(config);
  if (!profile || !has_knowledge_tools(*profile)) return std::unexpected("unavailable");
  auto key = config::load_mcp_rag_secret(secrets, profile->id);
  if (!key) return std::unexpected("unavailable");
  const auto endpoint = config::resolve_mcp_endpoint(
      config,
      profile->endpoint ? std::optional<std::string_view>(*profile->endpoint) : std::nullopt);
  // The caller's minimum can raise the configured timeout but not lower it: 30 configured with a
  // minimum of 120 gives 120, and 300 configured stays 300.
  const auto timeout = std::max(config.mcp_rag.timeout_secs, min_timeout_secs);
  auto reply = mcp_client::mcp_call_tool(endpoint, timeout, *key, tool, arguments);
  // Overwrites this copy of the secret as soon as the call returns. It stands before the error
  // check so that each return below comes after it.
  std::fill(key->begin(), key->end(), '\0');
  if (!reply) return std::unexpected(kind_of_call_failure(reply.error()));

  std::string text;
  if (const auto content = reply->result.find("content");
      reply->result.is_object() && content != reply->result.end() && content->is_array()) {
    // Stops at the first item with a string text. Without one the text stays empty, does not
    // parse, and the call ends as unavailable.
    for (const auto& item : *content) {
      if (item.is_object()) {
        if (auto t = item.find("text"); t != item.end() && t->is_string()) {
          text = t->get<std::string>();
          break;
        }
      }
    }
  }
  const std::string trimmed(helpers::trim_white_space(text));
  const json parsed = parse_without_repeated_keys(trimmed);
  // For a reply marked as an error, the structured fields are tried first, then the whole text, so
  // {"error":"failed","message":"too_large"} still gives too_large.
  if (reply->is_error) {
    if (!parsed.is_discarded()) {
      if (auto first = error_text(parsed)) {
        if (auto kind = match_knowledge_error_kind(*first)) return std::unexpected(*kind);
      }
    }
    if (auto kind = match_knowledge_error_kind(trimmed)) return std::unexpected(*kind);
    return std::unexpected("unavailable");
  }
  if (parsed.is_discarded()) return std::unexpected("unavailable");
  // A reply not marked as an error can still carry a known kind word, which then counts as a
  // failure. Other values, such as a code of "ok", are let through with the document.
  if (auto first = error_text(parsed)) {
    if (auto kind = match_knowledge_error_kind(*first)) return std::unexpected(*kind);
  }
  return parsed;
}

// Checks types only; lengths and blank values are left to article_tool_arguments. The error is a
// message naming the field, not a kind word.
std::expected<ArticleInput, std::string> parse_article_input(const json& value) {
  if (!value.is_object()) return std::unexpected("`input` must be an object");
  ArticleInput in;
  const auto title = value.find("title");
  if (title == value.end() || !title->is_string())
    return std::unexpected("`title` must be a string");
  in.title = title->get<std::string>();
  const auto content = value.find("contentMd");
  if (content == value.end() || !content->is_string())
    return std::unexpected("`contentMd` must be a string");
  in.content_md = content->get<std::string>();
  // Null counts as no category, while for publish below null is refused because it is not a
  // boolean.
  if (auto it = value.find("categoryId"); it != value.end() && !it->is_null()) {
    auto id = int64_of(*it);
    if (!id) return std::unexpected("`categoryId` must be an integer");
    in.category_id = *id;
  }
  if (auto it = value.find("publish"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected("`publish` must be a boolean");
    in.publish = it->get<bool>();
  }
  return in;
}

// Applies the limits and builds the arguments. The title is sent trimmed, but the content goes out
// as given: its trimmed form only serves the blank check.
std::expected<json, std::string> article_tool_arguments(const ArticleInput& input) {
  const auto title = helpers::trim_white_space(input.title);
  // The title limit counts characters, whereas the content limit below counts bytes.
  if (title.empty() || scalar_count(title) > kArticleTitleMaxChars)
    return std::unexpected("invalid_input");
  if (helpers::trim_white_space(input.content_md).empty())
    return std::unexpected("invalid_content");
  if (input.content_md.size() > kArticleContentMaxBytes) return std::unexpected("too_large");
  json args = {{"title", std::string(title)},
               {"contentMd", input.content_md},
               {"publish", input.publish.value_or(true)}};
  // Zero and negative ids are left out, so the server sees no category at all. An unset publish
  // was sent as true above.
  if (input.category_id && *input.category_id > 0) args["categoryId"] = *input.category_id;
  return args;
}

// Copies seven known fields into a new object and drops the rest. Absent numbers become 0 and
// absent flags false, but a missing title or status, or a wrong type anywhere among the seven,
// rejects the whole reply.
std::optional<json> read_article_save_reply(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  json out = json::object();
  // Absent and malformed are kept apart: no key gives 0, while null or a string gives nullopt and
  // fails the reply.
  auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto it = reply.find(key);
    if (it == reply.end()) return std::int64_t{0};
    return int64_of(*it);
  };
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    auto it = reply.find(key);
    if (it == reply.end()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto article_id = integer("articleId");
  const auto title = text("title");
  const auto category_id = integer("categoryId");
  const auto status = text("status");
  const auto existed = flag("existed");
  const auto indexed = flag("indexed");
  const auto rag_enabled = flag("ragEnabled");
  // Tests whether each optional holds a value, not the value itself, so an id of 0 or a false flag
  // passes.
  if (!article_id || !title || !category_id || !status || !existed || !indexed || !rag_enabled)
    return std::nullopt;
  out["articleId"] = *article_id;
  out["title"] = *title;
  out["categoryId"] = *category_id;
  out["status"] = *status;
  out["existed"] = *existed;
  out["indexed"] = *indexed;
  out["ragEnabled"] = *rag_enabled;
  return out;
}

// One malformed entry rejects the whole list, so a caller does not get a partial tree. An empty
// array is valid and gives an empty list.
std::optional<json> read_category_reply(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto list = reply.find("categories");
  if (list == reply.end() || !list->is_array()) return std::nullopt;
  json categories = json::array();
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    const auto id = item.find("id");
    const auto name = item.find("name");
    if (id == item.end() || name == item.end() || !name->is_string()) return std::nullopt;
    const auto id_value = int64_of(*id);
    if (!id_value) return std::nullopt;
    // An entry without parentId gets 0. A parentId that is present must be an integer, so null is
    // refused.
    std::int64_t parent = 0;
    if (auto p = item.find("parentId"); p != item.end()) {
      auto v = int64_of(*p);
      if (!v) return std::nullopt;
      parent = *v;
    }
    json entry = json::object();
    entry["id"] = *id_value;
    entry["name"] = name->get<std::string>();
    entry["parentId"] = parent;
    categories.push_back(std::move(entry));
  }
  return json{{"categories", std::move(categories)}};
}

// Makes no call to the server: available means that both tools are enabled and a secret can be
// loaded, not that the server answers.
json knowledge_remote_status_json(const config::GlobalConfig& config,
                                  const common::SecretReader& secrets) {
  const auto* profile = knowledge_profile(config);
  bool available = false;
  if (profile && has_knowledge_tools(*profile)) {
    available = config::load_mcp_rag_secret(secrets, profile->id).has_value();
  }
  json out = json::object();
  out["available"] = available;
  out["target"] = config::save_target_word(config.chat.save_target);
  out["profileId"] = profile ? json(profile->id) : json(nullptr);
  return out;
}

// Asks whether the tools are listed, not whether they are enabled, so switching one off does not
// cause a refresh. Without a profile there is nothing to refresh.
bool knowledge_tools_need_refresh(const config::GlobalConfig& config) {
  const auto* profile = knowledge_profile(config);
  if (!profile) return false;
  return !(listed_tool(*profile, kArticleSaveTool) && listed_tool(*profile, kCategoryListTool));
}

// The result follows the new list: tools the server no longer reports disappear, and descriptions
// and schemas are replaced. Only enabled and cluster are carried over from the old entry of the
// same name.
std::vector<config::CachedMcpToolStored> refreshed_cached_tools(
    const config::McpServerProfile& profile, const std::vector<mcp_client::McpToolInfo>& listed) {
  std::vector<config::CachedMcpToolStored> out;
  for (const auto& tool : listed) {
    config::CachedMcpToolStored entry;
    entry.name = tool.name;
    entry.description = tool.description;
    // A schema that cannot be put in canonical form is replaced by the empty one, so the tool
    // itself stays in the list.
    entry.input_schema = config::canonical_json_text(tool.input_schema.dump())
                             .value_or(std::string(config::kEmptyToolInputSchemaJson));
    entry.enabled = true;
    entry.cluster = config::default_tool_cluster(tool.name);
    // Overrides the defaults set just above, so a tool that was switched off stays off after a
    // refresh, while a new one starts enabled.
    for (const auto& old : profile.cached_tools)
      if (old.name == tool.name) {
        entry.enabled = old.enabled;
        entry.cluster = old.cluster;
        break;
      }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace lorvex::remote_knowledge
