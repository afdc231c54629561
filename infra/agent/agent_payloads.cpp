// The stored JSON forms of the agent's plan, pending question and conversation; see
// agent_payloads.h.
#include "infra/agent/agent_payloads.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace lorvex::agent {
namespace {

using nlohmann::json;

// Nested arrays and objects a stored value may hold (the outer value counts as the first level).
constexpr int kMaxDepth = 127;

// Thrown from inside the parser callback to abandon the parse at once; as a std::exception it ends
// in the same handler in parse_strict as the library's own syntax errors.
struct RefusedJson : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One JSON value, white space around it allowed; duplicate keys and nesting past kMaxDepth are
// refused. Nothing for any other text.
std::optional<json> parse_strict(std::string_view text) {
  // One set of seen keys per object still open, innermost last. Arrays push nothing, so a key
  // inside an array of objects is checked against the object that holds it.
  std::vector<std::set<std::string>> keys;
  int depth = 0;
  auto callback = [&](int /*d*/, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case json::parse_event_t::array_start:
        // Counts objects and arrays alike through the fallthrough above. The increment comes
        // first, so the 127th open level passes and the 128th throws.
        if (++depth > kMaxDepth) throw RefusedJson("too deep");
        break;
      case json::parse_event_t::object_end:
        // Must mirror the push at object_start; otherwise the keys that follow in the outer object
        // would be checked against the set of the finished inner one.
        keys.pop_back();
        [[fallthrough]];
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::key:
        // The library would quietly keep a single value for a repeated key, so repeats are caught
        // here as each key arrives. Only keys of the same object clash: {"a":{"a":1}} is accepted,
        // {"a":1,"a":2} is refused.
        if (!keys.back().insert(parsed.get<std::string>()).second) {
          throw RefusedJson("duplicate key");
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning false would make the library drop the element from the result; refusal goes
    // through the exceptions instead, so a value is either kept whole or not returned.
    return true;
  };
  try {
    // The parser insists on reaching the end of the input after the value, so "[] []" throws.
    // Comments count as syntax errors too.
    json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Going through a json string value leaves the quotes and all escaping to the library, so the
// hand-built writers below can append the result as it is.
std::string json_quoted(std::string_view text) { return dump(json(std::string(text))); }

// A member of `object`, or nullptr when absent.
const json* member(const json& object, const char* key) {
  // The returned pointer refers into `object`, so callers must keep the parsed value alive while
  // they use it.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key, null and a wrong type all fail alike, and `out` is then left untouched.
bool read_string(const json& object, const char* key, std::string& out) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Absent or null: none; a string: it; anything else: failure.
bool read_optional_string(const json& object, const char* key, std::optional<std::string>& out) {
  // Absent and null return true without writing `out`, so the caller must pass an optional that is
  // still empty; the readers here pass one from a newly made record.
  const json* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// These words are part of the stored form, and the reader matches against them. Changing one would
// make plans already stored with it unreadable.
std::string_view plan_item_status_text(PlanItemStatus status) {
  switch (status) {
    case PlanItemStatus::pending:
      return "pending";
    case PlanItemStatus::running:
      return "running";
    case PlanItemStatus::completed:
      return "completed";
    case PlanItemStatus::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "pending";
}

std::optional<PlanItemStatus> plan_item_status_from_text(std::string_view text) {
  // Searches the writer's own words, so the two directions cannot disagree. A new status must also
  // be added to this list, or plans written with it would be refused on reading. The match is
  // exact, so "Completed" finds nothing.
  for (auto s : {PlanItemStatus::pending, PlanItemStatus::running, PlanItemStatus::completed,
                 PlanItemStatus::failed}) {
    if (plan_item_status_text(s) == text) return s;
  }
  return std::nullopt;
}

// The text is put together by hand because a nlohmann object would write its keys sorted, with
// "items" ahead of "name". Only the string values go through json_quoted.
std::string serialize_agent_plan(const AgentPlan& plan) {
  std::string out = "{\"phases\":[";
  for (std::size_t p = 0; p < plan.phases.size(); ++p) {
    const AgentPhase& phase = plan.phases[p];
    if (p) out += ',';
    out += "{\"name\":" + json_quoted(phase.name) + ",\"items\":[";
    for (std::size_t i = 0; i < phase.items.size(); ++i) {
      const AgentPlanItem& item = phase.items[i];
      if (i) out += ',';
      // The status word needs no escaping, as it comes from the fixed set above. A missing summary
      // is written as null, so each item carries the same three keys.
      out += "{\"title\":" + json_quoted(item.title) + ",\"status\":\"" +
             std::string(plan_item_status_text(item.status)) +
             "\",\"summary\":" + (item.summary ? json_quoted(*item.summary) : std::string("null")) +
             "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Walks the tree from the outside in and checks each type before using it. The first mismatch
// drops the whole plan, and unknown keys pass because only the expected ones are looked up.
std::optional<AgentPlan> parse_agent_plan(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json* phases = member(*value, "phases");
  if (!phases || !phases->is_array()) return std::nullopt;
  AgentPlan plan;
  for (const json& p : *phases) {
    if (!p.is_object()) return std::nullopt;
    AgentPhase phase;
    if (!read_string(p, "name", phase.name)) return std::nullopt;
    const json* items = member(p, "items");
    if (!items || !items->is_array()) return std::nullopt;
    for (const json& i : *items) {
      if (!i.is_object()) return std::nullopt;
      AgentPlanItem item;
      std::string status;
      if (!read_string(i, "title", item.title) || !read_string(i, "status", status)) {
        return std::nullopt;
      }
      auto parsed = plan_item_status_from_text(status);
      // An unknown status refuses the plan instead of falling back to pending, which would hide
      // that the stored text was not understood.
      if (!parsed) return std::nullopt;
      item.status = *parsed;
      if (!read_optional_string(i, "summary", item.summary)) return std::nullopt;
      phase.items.push_back(std::move(item));
    }
    plan.phases.push_back(std::move(phase));
  }
  return plan;
}

// Keys here are camelCase, unlike the snake_case ones of the message list, and the reader looks
// them up in exactly this spelling.
std::string serialize_ask_payload(const AgentAskPayload& ask) {
  std::string out = "{\"toolCallId\":" + json_quoted(ask.tool_call_id) +
                    ",\"question\":" + json_quoted(ask.question) + ",\"options\":[";
  for (std::size_t i = 0; i < ask.options.size(); ++i) {
    if (i) out += ',';
    out += json_quoted(ask.options[i]);
  }
  out += "],\"recommendedIndex\":";
  out += ask.recommended_index ? std::to_string(*ask.recommended_index) : std::string("null");
  out += '}';
  return out;
}

std::optional<AgentAskPayload> parse_ask_payload(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  AgentAskPayload ask;
  if (!read_string(*value, "toolCallId", ask.tool_call_id) ||
      !read_string(*value, "question", ask.question)) {
    return std::nullopt;
  }
  const json* options = member(*value, "options");
  if (!options || !options->is_array()) return std::nullopt;
  for (const json& o : *options) {
    if (!o.is_string()) return std::nullopt;
    ask.options.push_back(o.get<std::string>());
  }
  // Absent and null both mean no recommendation. The condition lets either skip the block, leaving
  // the optional empty.
  if (const json* r = member(*value, "recommendedIndex"); r && !r->is_null()) {
    // The library marks an integer literal without a minus sign as unsigned, so 7 passes while -1
    // and 1.0 are refused before the conversion could change them.
    if (!r->is_number_unsigned()) return std::nullopt;
    ask.recommended_index = r->get<std::uint64_t>();
  }
  return ask;
}

// Role and content are written for each message; images, tool calls and the call id appear only
// when there is something to store. The reader turns a missing key back into an empty list or
// optional, so nothing is lost.
std::string serialize_message_list(const std::vector<chat::ChatMessage>& messages) {
  std::string out = "[";
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const chat::ChatMessage& msg = messages[m];
    if (m) out += ',';
    out += "{\"role\":\"" + std::string(chat::chat_role_word(msg.role)) +
           "\",\"content\":" + json_quoted(msg.content);
    if (!msg.images.empty()) {
      out += ",\"images\":[";
      for (std::size_t i = 0; i < msg.images.size(); ++i) {
        if (i) out += ',';
        out += "{\"mime\":" + json_quoted(msg.images[i].mime) +
               ",\"base64\":" + json_quoted(msg.images[i].base64) + "}";
      }
      out += ']';
    }
    if (!msg.tool_calls.empty()) {
      out += ",\"tool_calls\":[";
      for (std::size_t i = 0; i < msg.tool_calls.size(); ++i) {
        const chat::ChatToolCall& call = msg.tool_calls[i];
        if (i) out += ',';
        // `arguments` is quoted as a string even when it holds JSON text, which preserves its
        // spacing and key order exactly.
        out += "{\"id\":" + json_quoted(call.id) + ",\"name\":" + json_quoted(call.name) +
               ",\"arguments\":" + json_quoted(call.arguments);
        // nlohmann's objects keep their members in key order, so the extra content is written
        // sorted whatever order the provider sent.
        if (call.extra_content) out += ",\"extra_content\":" + dump(*call.extra_content);
        out += '}';
      }
      out += ']';
    }
    if (msg.tool_call_id) out += ",\"tool_call_id\":" + json_quoted(*msg.tool_call_id);
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<chat::ChatMessage>> parse_message_list(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<chat::ChatMessage> out;
  out.reserve(value->size());
  for (const json& m : *value) {
    if (!m.is_object()) return std::nullopt;
    chat::ChatMessage msg;
    std::string role;
    if (!read_string(m, "role", role)) return std::nullopt;
    // The accepted words are spelled out here, while the writer takes them from chat_role_word;
    // both must agree for a stored conversation to be read back.
    if (role == "system") {
      msg.role = chat::ChatRole::system;
    } else if (role == "user") {
      msg.role = chat::ChatRole::user;
    } else if (role == "assistant") {
      msg.role = chat::ChatRole::assistant;
    } else if (role == "tool") {
      msg.role = chat::ChatRole::tool;
    } else {
      return std::nullopt;
    }
    if (!read_string(m, "content", msg.content)) return std::nullopt;
    // A key that is present must hold an array: null is refused here and for tool_calls, although
    // extra_content and tool_call_id accept it.
    if (const json* images = member(m, "images")) {
      if (!images->is_array()) return std::nullopt;
      for (const json& i : *images) {
        if (!i.is_object()) return std::nullopt;
        chat::ChatImage image;
        if (!read_string(i, "mime", image.mime) || !read_string(i, "base64", image.base64)) {
          return std::nullopt;
        }
        msg.images.push_back(std::move(image));
      }
    }
    if (const json* calls = member(m, "tool_calls")) {
      if (!calls->is_array()) return std::nullopt;
      for (const json& c : *calls) {
        if (!c.is_object()) return std::nullopt;
        chat::ChatToolCall call;
        if (!read_string(c, "id", call.id) || !read_string(c, "name", call.name) ||
            !read_string(c, "arguments", call.arguments)) {
          return std::nullopt;
        }
        if (const json* extra = member(c, "extra_content"); extra && !extra->is_null()) {
          // Takes its own copy, since `value` and everything in it is gone once this function
          // returns.
          call.extra_content = std::make_shared<const json>(*extra);
        }
        msg.tool_calls.push_back(std::move(call));
      }
    }
    if (!read_optional_string(m, "tool_call_id", msg.tool_call_id)) return std::nullopt;
    out.push_back(std::move(msg));
  }
  return out;
}

// Failed items count in the total but not as done, so a plan with one failure never reaches 100.
std::uint64_t plan_progress_of(const AgentPlan& plan) {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  for (const auto& phase : plan.phases) {
    for (const auto& item : phase.items) {
      ++total;
      if (item.status == PlanItemStatus::completed) ++done;
    }
  }
  // Multiplying before dividing keeps the fraction that integer division would lose: 2 of 3 items
  // gives 200 / 3 = 66, while 2 / 3 * 100 would give 0. The zero test prevents a division by zero.
  return total == 0 ? 0 : done * 100 / total;
}

}  // namespace lorvex::agent
