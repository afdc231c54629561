// The stream consumer. Invariants: the answer in the record never passes kAnswerMaxBytes; after a
// "[DONE]", an error event or an overflow nothing more of the stream is handled; the usage and
// the truncation flag are written whatever the result.
#include "infra/chat/model/stream_consumer.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/chat/model/provider_messages.h"
#include "infra/common/json_text.h"
#include "infra/http/stream_reader.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;

// Turns the bytes of a streamed model reply into answer text, reasoning, tool calls, usage and an
// outcome. The reading loop passes chunks to a handler that splits them into events, and one
// context carries the parser, the tool-call fragments and the latest usage and finish reason from
// chunk to chunk. Text goes to the record and the sink while the stream runs; usage, the
// truncation flag and the tool calls are settled after the loop. A handler that returns false ends
// the reading, and the context then tells a finished stream from a failed or cancelled one.
enum class FinishReason : std::uint8_t { none, stop, tool_calls, length, other };

// The usage of the latest event that reported it; an absent cached count means unreported, which
// differs from a reported 0.
struct StreamUsageSeen {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::optional<std::uint64_t> cached;
};

// The state of one stream, living on the stack of consume_provider_stream; record and sink point
// to the caller's objects and are not owned.
struct StreamContext {
  SseParser parser;
  std::optional<StreamUsageSeen> usage;
  FinishReason finish = FinishReason::none;
  std::optional<ChatError> error;
  ToolCallAccumulators accumulators;
  bool done_received = false;
  // Set when an event ended the stream, so that a Stopped result can be told from a cancel.
  bool handler_stopped = false;
  ChatStreamRecord* record = nullptr;
  ChatEventSink* sink = nullptr;
};

constexpr std::string_view kDoneData = "[DONE]";

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;  // negative integers parse as signed; fractions as floats
}

// The returned pointer points into doc and is valid only while doc lives. Choices after the first
// are ignored.
const json* first_choice(const json& doc) {
  const json* choices = common::json_member(doc, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// A later report replaces an earlier one within the stream instead of adding to it, so running
// totals are not counted twice. A report without a valid prompt count is dropped whole and leaves
// the earlier one in place.
void record_usage(StreamContext& ctx, const json& doc) {
  const json* usage = common::json_member(doc, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  auto prompt = non_negative_integer(common::json_member(*usage, "prompt_tokens"));
  if (!prompt) return;
  StreamUsageSeen seen;
  seen.prompt = *prompt;
  seen.completion =
      non_negative_integer(common::json_member(*usage, "completion_tokens")).value_or(0);
  if (const json* details = common::json_member(*usage, "prompt_tokens_details")) {
    seen.cached = non_negative_integer(common::json_member(*details, "cached_tokens"));
  }
  // Some providers report cache hits beside the prompt count instead of in the details object; the
  // details win when both are present.
  if (!seen.cached)
    seen.cached = non_negative_integer(common::json_member(*usage, "prompt_cache_hit_tokens"));
  ctx.usage = seen;
}

// A missing or null reason leaves the earlier one standing, so "length" followed by an event with
// a null reason still marks the answer as truncated.
void record_finish_reason(StreamContext& ctx, const json& doc) {
  const json* choice = first_choice(doc);
  if (choice == nullptr) return;
  const json* reason = common::json_member(*choice, "finish_reason");
  if (reason == nullptr || !reason->is_string()) return;
  const std::string_view word = helpers::trim_white_space(reason->get_ref<const std::string&>());
  if (word == "stop") {
    ctx.finish = FinishReason::stop;
  } else if (word == "tool_calls") {
    ctx.finish = FinishReason::tool_calls;
  } else if (word == "length") {
    ctx.finish = FinishReason::length;
  } else {
    ctx.finish = FinishReason::other;
  }
}

ChatError stream_error_event(const json& error) {
  std::string detail;
  if (error.is_object()) {
    const json* message = common::json_member(error, "message");
    detail = message != nullptr && message->is_string() ? message->get<std::string>()
                                                        : std::string("upstream error");
  } else if (error.is_string()) {
    detail = error.get<std::string>();
  } else {
    detail = "upstream error";
  }
  return ChatError{std::string(kChatProviderStreamError),
                   compact_provider_message(detail),
                   ChatFailureClass::other,
                   0,
                   false,
                   true};
}

// Members of the wrong type are treated as absent. An element that is no object gives an empty
// delta at index 0, which adds no name, id or arguments when merged.
ToolCallDelta tool_call_delta_of(const json& element) {
  ToolCallDelta delta;
  if (!element.is_object()) return delta;
  delta.index = non_negative_integer(common::json_member(element, "index")).value_or(0);
  if (const json* id = common::json_member(element, "id"); id != nullptr && id->is_string()) {
    delta.id = id->get<std::string>();
  }
  if (const json* function = common::json_member(element, "function"); function != nullptr) {
    if (const json* name = common::json_member(*function, "name");
        name != nullptr && name->is_string()) {
      delta.name = name->get<std::string>();
    }
    if (const json* args = common::json_member(*function, "arguments");
        args != nullptr && args->is_string()) {
      delta.arguments = args->get<std::string>();
    }
  }
  if (const json* extra = common::json_member(element, "extra_content");
      extra != nullptr && extra->is_object()) {
    // Copied to the heap because the parsed document is gone once the event is handled, while the
    // data must last until the calls are collected.
    delta.extra_content = std::make_shared<const json>(*extra);
  }
  return delta;
}

// The delta of a parsed event (anything but "[DONE]").
StreamDelta delta_of_value(const json& doc) {
  StreamDelta delta;
  if (const json* error = common::json_member(doc, "error");
      error != nullptr && !error->is_null()) {
    delta.kind = StreamDelta::Kind::Error;
    delta.error = stream_error_event(*error);
    return delta;
  }
  const json* choice = first_choice(doc);
  const json* d = choice == nullptr ? nullptr : common::json_member(*choice, "delta");
  // Tool calls are looked at before text, so text in the same event is not reported. An empty
  // array does not count, and such an event can still deliver its text.
  if (d != nullptr) {
    if (const json* calls = common::json_member(*d, "tool_calls");
        calls != nullptr && calls->is_array() && !calls->empty()) {
      delta.kind = StreamDelta::Kind::ToolCalls;
      for (const json& element : *calls) delta.tool_calls.push_back(tool_call_delta_of(element));
      return delta;
    }
  }
  // Looked up member by member: most events lack one of the two, and this runs per event.
  for (const auto& [field, kind] : {std::pair{"content", StreamDelta::Kind::Content},
                                    std::pair{"reasoning_content", StreamDelta::Kind::Reasoning}}) {
    const json* text = d == nullptr ? nullptr : common::json_member(*d, field);
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      delta.kind = kind;
      delta.text = text->get<std::string>();
      return delta;
    }
  }
  return delta;
}

// Handles one event; false ends the stream.
bool handle_stream_event(StreamContext& ctx, const SseEvent& event) {
  const std::string_view data = helpers::trim_white_space(event.data);
  if (data == kDoneData) {
    ctx.done_received = true;
    return false;
  }
  const json doc = json::parse(data, nullptr, false);
  // An event that is not JSON, such as a keep-alive text, is skipped and the stream goes on.
  if (doc.is_discarded()) return true;
  // Usage and finish reason are taken before the delta is judged, so they count even when the same
  // event carries an error or passes the answer limit.
  record_usage(ctx, doc);
  record_finish_reason(ctx, doc);
  StreamDelta delta = delta_of_value(doc);
  switch (delta.kind) {
    case StreamDelta::Kind::Content:
      // Tested before anything is appended or sent: a piece that would pass the limit is dropped
      // whole, and the record and the sink keep the same text. Reaching exactly 262144 bytes is
      // allowed.
      if (ctx.record->answer.size() + delta.text.size() > kAnswerMaxBytes) {
        ctx.error = chat_failure(kChatStreamFailed);
        return false;
      }
      ctx.record->answer += delta.text;
      ctx.record->content_emitted = true;
      ctx.sink->emit_chat_token(delta.text);
      return true;
    case StreamDelta::Kind::Reasoning:
      ctx.record->reasoning_bytes += delta.text.size();
      ctx.sink->emit_chat_thinking(delta.text);
      return true;
    case StreamDelta::Kind::ToolCalls:
      for (ToolCallDelta& d : delta.tool_calls)
        merge_tool_call_delta(ctx.accumulators, std::move(d));
      return true;
    case StreamDelta::Kind::Error:
      ctx.error = std::move(delta.error);
      return false;
    case StreamDelta::Kind::Done:
      ctx.done_received = true;
      return false;
    case StreamDelta::Kind::Ignore:
      return true;
  }
  return true;
}

// The chunk handler of the reading loop.
bool handle_stream_chunk(StreamContext& ctx, std::string_view bytes) {
  // The parser in the context keeps an unfinished event between chunks, so an event may arrive in
  // several pieces.
  for (const SseEvent& event : parse_sse_events(ctx.parser, bytes)) {
    if (!handle_stream_event(ctx, event)) {
      ctx.handler_stopped = true;
      return false;
    }
  }
  return true;
}

ChatError stream_transport_error(std::string_view code) {
  return ChatError{std::string(code), std::nullopt, ChatFailureClass::transport, 0, true, true};
}

}  // namespace

// Classifies an event in the same order as handle_stream_event but touches no context, so usage
// and finish reason are not recorded here.
StreamDelta parse_stream_delta(const SseEvent& event) {
  const std::string_view data = helpers::trim_white_space(event.data);
  if (data == kDoneData) return StreamDelta{StreamDelta::Kind::Done, {}, {}, std::nullopt};
  const json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded()) return StreamDelta{};
  return delta_of_value(doc);
}

// Arguments are appended because they arrive in pieces, while id, name and extra content are
// replaced, and only when the fragment carries them. A continuation without an id therefore keeps
// the id and name already stored.
void merge_tool_call_delta(ToolCallAccumulators& accumulators, ToolCallDelta delta) {
  std::uint64_t key = delta.index;
  if (auto it = accumulators.find(key);
      it != accumulators.end() && it->second.id && delta.id && *it->second.id != *delta.id) {
    // The new call goes behind the highest key, since index + 1 may be taken. With calls at 0 and
    // 1, a different id at index 0 is stored under key 2.
    key = accumulators.rbegin()->first + 1;
  }
  ToolCallAccumulator& acc = accumulators[key];
  if (delta.id) acc.id = std::move(delta.id);
  if (delta.name) acc.name = std::move(delta.name);
  if (delta.extra_content) acc.extra_content = std::move(delta.extra_content);
  acc.arguments += delta.arguments;
}

// The map is sorted by key, which gives the order of the result. Entries without a name, or with a
// blank one, are left out; a missing id becomes an empty string.
std::vector<ChatToolCall> collect_tool_calls(const ToolCallAccumulators& accumulators) {
  std::vector<ChatToolCall> calls;
  for (const auto& [index, acc] : accumulators) {
    if (!acc.name) continue;
    const std::string_view name = helpers::trim_white_space(*acc.name);
    if (name.empty()) continue;
    calls.push_back(
        ChatToolCall{acc.id.value_or(""), std::string(name), acc.arguments, acc.extra_content});
  }
  return calls;
}

std::expected<StreamOutcome, ChatError> consume_provider_stream(
    http::BodyStream body, const std::atomic<bool>* cancel, std::chrono::milliseconds idle_timeout,
    ChatStreamRecord& record, ChatEventSink& sink, bool missing_cache_is_zero) {
  StreamContext ctx;
  ctx.record = &record;
  ctx.sink = &sink;
  // The handler captures the context by reference, and the code below reads it as complete, so the
  // reading must be over when this call returns.
  const http::ReaderResult result = http::spawn_stream_reader(
      std::move(body), cancel, idle_timeout,
      [&ctx](std::string_view bytes) { return handle_stream_chunk(ctx, bytes); });

  // Done before any return below, so that tokens already spent are counted for failed and
  // cancelled streams too.
  if (ctx.usage) {
    UsageStats usage;
    usage.prompt_tokens = ctx.usage->prompt;
    usage.completion_tokens = ctx.usage->completion;
    usage.cached_tokens = ctx.usage->cached;
    if (missing_cache_is_zero && !usage.cached_tokens) usage.cached_tokens = 0;
    merge_usage(record.usage, usage);
  }
  // Assigned, not combined: a record reused for another stream loses the flag of the earlier one.
  record.output_truncated = ctx.finish == FinishReason::length;

  // An error found in the stream is more precise than the reader's result, which says merely that
  // the handler stopped, so it is returned first.
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  switch (result) {
    case http::ReaderResult::IdleTimeout:
      return std::unexpected(stream_transport_error(kChatStreamIdleTimeout));
    case http::ReaderResult::ReadFailed:
      return std::unexpected(stream_transport_error(kChatStreamReadFailed));
    case http::ReaderResult::Stopped:
      // Stopped without a stop by the handler means the cancel flag ended the reading. Tool calls
      // gathered so far are discarded, but the answer text stays in the record.
      if (!ctx.handler_stopped) return StreamOutcome{StreamOutcome::Kind::Cancelled, false, {}};
      break;
    case http::ReaderResult::EndOfBody:
      break;
  }
  // Reached after a normal end, with or without "[DONE]". Any named call makes the outcome
  // ToolCalls, even if the finish reason says otherwise.
  std::vector<ChatToolCall> calls = collect_tool_calls(ctx.accumulators);
  if (!calls.empty()) return StreamOutcome{StreamOutcome::Kind::ToolCalls, false, std::move(calls)};
  return StreamOutcome{StreamOutcome::Kind::Finished, ctx.done_received, {}};
}

}  // namespace lorvex::chat
