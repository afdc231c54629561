// Execution records. The reader is lenient about missing members and strict about types and
// repeats, so that a half-understood record is never taken for a finished request.
#include "infra/platform_client/execution_view.h"

#include <nlohmann/json.hpp>

namespace lorvex::platform_client {
namespace {

using nlohmann::json;

struct ExecutionMember {
  std::string_view camel;
  std::string_view snake;
};

// Positions matter twice: they are the order of values in the array form and the indices written
// out in parse_execution_view. The last member has the same name in both spellings.
constexpr ExecutionMember kExecutionMembers[] = {
    {"requestId", "request_id"},         {"executionState", "execution_state"},
    {"billingState", "billing_state"},   {"deliveryState", "delivery_state"},
    {"usagePresent", "usage_present"},   {"resultRef", "result_ref"},
    {"resultRefs", "result_refs"},       {"preparedError", "prepared_error"},
    {"errorCode", "error_code"},         {"reviewRequired", "review_required"},
    {"settlePending", "settle_pending"}, {"result", "result"},
};
constexpr std::size_t kExecutionMemberCount = std::size(kExecutionMembers);

// The snake_case name is used whichever spelling arrived, as in "usage_present: must be a
// boolean".
std::string member_error(std::size_t i, std::string_view what) {
  return std::string(kExecutionMembers[i].snake) + ": " + std::string(what);
}

}  // namespace

// Works in three steps: parse while counting member names, collect one pointer per member from the
// object or array, then convert each by type. A member without a pointer keeps the default of
// `view`.
std::expected<ExecutionView, std::string> parse_execution_view(std::string_view text) {
  // Repeated keys are found by name, across both spellings, so the library's own last-one-wins
  // reading never hides a repeat.
  std::vector<int> seen(kExecutionMemberCount, 0);
  std::string repeated;
  int depth_of_record = -1;
  // The library reports the outermost object's start at depth 0 and its keys at depth 1; keys of
  // nested objects come deeper. So a `request_id` inside `result` does not count as a repeat. For
  // an array `depth_of_record` stays -1 and no key is counted.
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start && depth == 0) depth_of_record = 0;
    if (event == json::parse_event_t::key && depth == depth_of_record + 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kExecutionMemberCount; ++i) {
        if (key == kExecutionMembers[i].camel || key == kExecutionMembers[i].snake) {
          // Testing for exactly 2 reacts once per member, and the empty test keeps the first
          // repeat found for the message.
          if (++seen[i] == 2 && repeated.empty()) repeated = kExecutionMembers[i].snake;
        }
      }
    }
    // True keeps the parsed value; the callback only observes and filters nothing out.
    return true;
  };
  json doc;
  try {
    // The flags ask for exceptions on bad input and for comments to be treated as errors.
    doc = json::parse(text, callback, true, false);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated + "`");

  std::vector<const json*> values(kExecutionMemberCount, nullptr);
  if (doc.is_object()) {
    for (std::size_t i = 0; i < kExecutionMemberCount; ++i) {
      // The lookup order cannot hide a value: a record holding both spellings of a member was
      // refused above.
      auto it = doc.find(kExecutionMembers[i].camel);
      if (it == doc.end()) it = doc.find(kExecutionMembers[i].snake);
      // Points into `doc`, which must stay unchanged until the conversions below are done.
      if (it != doc.end()) values[i] = &*it;
    }
  } else if (doc.is_array()) {
    // A shorter array leaves the remaining pointers null, which reads as absent members.
    if (doc.size() > kExecutionMemberCount) return std::unexpected("too many values");
    for (std::size_t i = 0; i < doc.size(); ++i) values[i] = &doc[i];
  } else {
    return std::unexpected("an execution record must be an object");
  }

  ExecutionView view;
  std::string* texts[] = {&view.request_id, &view.execution_state, &view.billing_state,
                          &view.delivery_state};
  // For these four texts and the flag after them, absence is fine but null is a type error, unlike
  // the optional members further down.
  for (std::size_t i = 0; i < 4; ++i) {
    if (values[i] == nullptr) continue;
    if (!values[i]->is_string()) return std::unexpected(member_error(i, "must be a string"));
    *texts[i] = values[i]->get<std::string>();
  }
  if (values[4] != nullptr) {
    if (!values[4]->is_boolean()) return std::unexpected(member_error(4, "must be a boolean"));
    view.usage_present = values[4]->get<bool>();
  }
  // Indexed by member number minus 5, so 5, 7 and 8 use slots 0, 2 and 3. Slot 1 stands for member
  // 6, the list of references, which is read separately, and is never followed.
  std::optional<std::string>* optional_texts[] = {&view.result_ref, nullptr, &view.prepared_error,
                                                  &view.error_code};
  for (std::size_t i : {5u, 7u, 8u}) {
    if (values[i] == nullptr || values[i]->is_null()) continue;
    if (!values[i]->is_string()) return std::unexpected(member_error(i, "must be a string"));
    *optional_texts[i - 5] = values[i]->get<std::string>();
  }
  // A null list is an empty one, but a null inside the list is refused because each element must
  // be a string.
  if (values[6] != nullptr && !values[6]->is_null()) {
    if (!values[6]->is_array()) return std::unexpected(member_error(6, "must be a list"));
    for (const json& ref : *values[6]) {
      if (!ref.is_string()) return std::unexpected(member_error(6, "must hold strings"));
      view.result_refs.push_back(ref.get<std::string>());
    }
  }
  bool* flags[] = {&view.review_required, &view.settle_pending};
  // Members 9 and 10 map to slots 0 and 1 of `flags`; null leaves the flag false.
  for (std::size_t i : {9u, 10u}) {
    if (values[i] == nullptr || values[i]->is_null()) continue;
    if (!values[i]->is_boolean()) return std::unexpected(member_error(i, "must be a boolean"));
    *flags[i - 9] = values[i]->get<bool>();
  }
  // The value is copied because `doc` ends with this function. A `result` given as JSON null
  // yields a pointer to a null value, so a null pointer still means the member was absent.
  if (values[11] != nullptr) view.result = std::make_shared<const json>(*values[11]);
  return view;
}

std::expected<ExecutionView, PlatformCallError> fetch_execution_view(const PlatformClient& client,
                                                                     std::string_view request_id,
                                                                     std::string_view operation) {
  std::string path(kPlatformExecutionsPath);
  path += request_id;
  path += "?operation=";
  path += operation;
  auto answer = platform_json_call(client, "GET", path, {});
  // A failed call is passed on with its own code and status; only an answer that arrived but
  // cannot be read gets the code below.
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto view = parse_execution_view(answer->body);
  if (!view) {
    // The reader's message is dropped here, so callers see the same error for bad syntax, a wrong
    // type and a repeated member.
    return std::unexpected(PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false});
  }
  return std::move(*view);
}

std::expected<ExecutionView, PlatformCallError> post_platform_execution(
    const PlatformClient& client, std::string_view path, const nlohmann::json& body) {
  std::string text;
  try {
    // Serialising throws for text that is not valid UTF-8. Catching it here means the error is
    // returned before anything has been sent.
    text = body.dump();
  } catch (...) {
    return std::unexpected(PlatformCallError{"PLATFORM_REQUEST_INVALID", std::nullopt, false});
  }
  auto answer = platform_json_call(client, "POST", path, text);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto view = parse_execution_view(answer->body);
  // The request has already been answered at this point, so this error says nothing about whether
  // the job was started.
  if (!view) {
    return std::unexpected(PlatformCallError{"PLATFORM_RESPONSE_INVALID", std::nullopt, false});
  }
  return std::move(*view);
}

}  // namespace lorvex::platform_client
