// The desktop chat sink; see desktop_chat_sink.h.
#include "gui/chat/scheduler/desktop_chat_sink.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "gui/chat/chat_error_map.h"
#include "gui/chat/session_records.h"
#include "infra/common/json_text.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// A NaN or infinite score has no JSON number form, so it becomes null; a finite float is widened
// to double, the type the JSON value stores.
json float_json(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(); }

// Keeps one entry per trace item, in trace order. An item without a verdict still appears with a
// null `verdict`, while a verdict without a tool intent leaves the `toolIntent` key out
// altogether, so readers must handle both forms of absence.
json decision_json(const chat_turn::DoneDecisionTrace& trace) {
  json items = json::array();
  for (const auto& item : trace.items) {
    json o = json::object();
    o["kind"] = std::string(chat::question_trace_name(item.question));
    if (item.verdict) {
      json v = json::object();
      v["verdict"] = item.verdict->verdict;
      v["confidence"] = float_json(item.verdict->confidence);
      if (item.verdict->tool_intent) {
        v["toolIntent"] = std::string(chat::tool_intent_name(*item.verdict->tool_intent));
      }
      o["verdict"] = std::move(v);
    } else {
      o["verdict"] = nullptr;
    }
    o["elapsedMs"] = item.elapsed_ms;
    items.push_back(std::move(o));
  }
  json o = json::object();
  o["source"] = trace.source ? json(std::string(chat::engine_kind_name(*trace.source))) : json();
  o["items"] = std::move(items);
  return o;
}

// Only the start of the id counts: "pre-search-1" matches, "x-pre-search" does not.
bool pre_search_call(std::string_view call_id) { return call_id.starts_with("pre-search"); }

}  // namespace

DesktopChatSink::DesktopChatSink(std::string request_id, std::string session_id,
                                 std::shared_ptr<EventSinkSlot> events, Clock clock)
    : request_id_(std::move(request_id)),
      session_id_(std::move(session_id)),
      events_(std::move(events)),
      clock_(std::move(clock)) {}

// An empty clock falls back to the steady clock; a supplied one lets a caller drive the batching
// times itself.
std::chrono::steady_clock::time_point DesktopChatSink::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// With no earlier event of this kind the first delta goes out at once. After an event at 100 ms, a
// delta at 120 ms waits (20 ms elapsed) and one at 133 ms is sent (33 ms elapsed).
bool DesktopChatSink::due(const std::optional<std::chrono::steady_clock::time_point>& last) const {
  if (!last) return true;
  const auto t = now();
  // A clock reading earlier than the last event counts as zero elapsed time, so the delta stays
  // buffered instead of yielding a negative duration.
  const auto elapsed = t < *last ? std::chrono::nanoseconds(0) : t - *last;
  return elapsed >= kChatDeltaInterval;
}

// Without an event slot the payload is dropped, but callers have already emptied their buffers and
// advanced the sequence number.
void DesktopChatSink::send(AppEvent event, json payload) const {
  if (events_) emit_app_event(*events_, event, std::move(payload));
}

void DesktopChatSink::flush_thinking() {
  if (thinking_buffer_.empty()) return;
  ++seq_;
  std::string text = std::move(thinking_buffer_);
  // A moved-from string has an unspecified value, so the clear is what guarantees that the next
  // delta starts from an empty buffer.
  thinking_buffer_.clear();
  last_thinking_emit_ = now();
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["seq"] = seq_;
  o["text"] = std::move(text);
  send(AppEvent::ChatThinking, std::move(o));
}

void DesktopChatSink::flush_tokens() {
  // Must run before the counter below is advanced: with `seq_` at 4 and both buffers filled, the
  // reasoning event gets 5 and the answer event 6. It also sends reasoning whose own interval has
  // not yet passed.
  flush_thinking();
  if (token_buffer_.empty()) return;
  ++seq_;
  std::string text = std::move(token_buffer_);
  token_buffer_.clear();
  last_token_emit_ = now();
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["seq"] = seq_;
  o["text"] = std::move(text);
  send(AppEvent::ChatToken, std::move(o));
}

// The text is appended before the interval check, so a due flush carries the new delta together
// with everything that waited.
void DesktopChatSink::emit_chat_token(std::string_view text) {
  token_buffer_ += text;
  if (due(last_token_emit_)) flush_tokens();
}

// A due reasoning delta leaves buffered answer text where it is; only the answer path flushes both
// buffers.
void DesktopChatSink::emit_chat_thinking(std::string_view text) {
  thinking_buffer_ += text;
  if (due(last_thinking_emit_)) flush_thinking();
}

void DesktopChatSink::emit_chat_retrieval(const chat_routing::RetrievalReport& report) {
  flush_tokens();
  json hits = json::array();
  std::uint64_t ref = 0;
  for (const auto& r : report.references) {
    json h = json::object();
    // References are numbered from 1 in report order, so the first hit has `ref` 1.
    h["ref"] = ++ref;
    h["documentId"] = r.document_id;
    h["title"] = r.title;
    h["headingPath"] = r.heading_path;
    h["score"] = float_json(r.score);
    hits.push_back(std::move(h));
  }
  // A report without timings uses a default-constructed record, so the timing keys are present in
  // every retrieval event.
  const chat_routing::RetrievalTimings t =
      report.timings.value_or(chat_routing::RetrievalTimings{});
  json timings = json::object();
  timings["embedMs"] = t.embed_ms;
  timings["denseMs"] = t.dense_ms;
  timings["sparseMs"] = t.sparse_ms;
  timings["fuseMs"] = t.fuse_ms;
  timings["fetchMs"] = t.fetch_ms;
  timings["rerankMs"] = t.rerank_ms;
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["noHit"] = report.no_hit;
  o["degraded"] = report.degraded;
  o["hits"] = std::move(hits);
  o["timings"] = std::move(timings);
  send(AppEvent::ChatRetrieval, std::move(o));
}

void DesktopChatSink::emit_chat_tool(const chat_routing::ToolStepEvent& step) {
  flush_tokens();
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["phase"] = step.finished ? "finished" : "started";
  o["callId"] = step.call_id;
  o["tool"] = step.tool;
  o["origin"] = pre_search_call(step.call_id) ? "pre" : "model";
  o["round"] = 0;
  o["label"] = step.argument_preview;
  json items = json::array();
  if (step.finished) {
    o["status"] = step.status.empty() ? json("ok") : json(step.status);
    o["reason"] = common::json_text_or_null(step.error_code);
    o["count"] = step.result_count;
    o["provider"] = step.provider_label.empty() ? json() : json(step.provider_label);
    for (const auto& w : step.web_items) {
      json item = json::object();
      item["ref"] = w.ref;
      item["title"] = w.title;
      item["url"] = w.url;
      item["snippet"] = w.snippet;
      item["sourceName"] = common::json_text_or_null(w.source_name);
      item["publishedDate"] = common::json_text_or_null(w.published_date);
      items.push_back(std::move(item));
    }
  } else {
    // A started step sends the same keys as a finished one, with nulls here and an empty `items`
    // array, so the payload keeps one shape in both phases.
    o["status"] = nullptr;
    o["reason"] = nullptr;
    o["count"] = nullptr;
    o["provider"] = nullptr;
  }
  o["items"] = std::move(items);
  send(AppEvent::ChatTool, std::move(o));
}

void DesktopChatSink::report_user_message(std::string_view) {}

void DesktopChatSink::emit_chat_done(const chat_turn::ChatDoneRecord& done) {
  // Either sign of cancellation is enough. The worker reads this flag after the step returns and
  // then records "cancelled" even though the step succeeded.
  ended_cancelled_ = done.cancelled || done.status == chat_store::ChatMessageStatus::cancelled;
  flush_tokens();
  send(AppEvent::ChatDone, chat_done_payload(request_id_, session_id_, done));
}

void DesktopChatSink::emit_chat_error(const chat::ChatError& error,
                                      std::string_view partial_answer) {
  // The worker checks this flag after a failed step and emits the error itself only if it is still
  // unset, so a failure the turn has already reported is not announced twice.
  error_emitted_ = true;
  flush_tokens();
  const CommandError mapped = map_chat_error(error.code, error.retryable);
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["code"] = mapped.code;
  o["messageKey"] = mapped.message_key;
  // Taken from the original error, not from the mapped one that supplies the code and message key.
  o["retryable"] = error.retryable;
  o["assistantMessageId"] = nullptr;
  o["answer"] = std::string(partial_answer);
  if (error.detail) o["detail"] = *error.detail;
  send(AppEvent::ChatError, std::move(o));
}

// Sets neither the error nor the cancellation flag, so a routed turn whose step succeeds is
// recorded as "completed" unless a done record said otherwise.
void DesktopChatSink::emit_chat_routed(std::string_view task_id) {
  flush_tokens();
  json o = json::object();
  o["requestId"] = request_id_;
  o["sessionId"] = session_id_;
  o["taskId"] = std::string(task_id);
  send(AppEvent::ChatRouted, std::move(o));
}

// Needs no sink state, so a payload can be built from a done record and the two ids alone. Missing
// usage is sent as null, whereas a missing decision leaves its key out.
json chat_done_payload(std::string_view request_id, std::string_view session_id,
                       const chat_turn::ChatDoneRecord& done) {
  json citations = json::array();
  for (const auto& c : done.citations) citations.push_back(citation_view(c));
  json o = json::object();
  o["requestId"] = std::string(request_id);
  o["sessionId"] = std::string(session_id);
  o["assistantMessageId"] = common::json_text_or_null(done.message_id);
  o["status"] = std::string(chat_store::chat_status_text(done.status));
  o["citations"] = std::move(citations);
  o["attachments"] = image_summaries_view(done.items.images);
  o["files"] = file_summaries_view(done.items.files);
  serialize_solutions(o, done.items.solutions);
  o["usage"] = done.usage ? usage_view(*done.usage) : json();
  o["replayed"] = false;
  o["answer"] = done.answer;
  o["truncated"] = done.truncated;
  if (done.decision) o["decision"] = decision_json(*done.decision);
  return o;
}

}  // namespace lorvex::gui
