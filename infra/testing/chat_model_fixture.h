// Test support for the chat model call: server-sent-event chunks in the OpenAI-compatible shape,
// a fake OpenAI-compatible server reply, body streams fed from fixed pieces, an in-memory secret
// reader, a recording event sink and stored provider records.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/pieces_reader.h"
#include "infra/common/secret_reader.h"
#include "infra/http/body_stream.h"
#include "infra/providers/stored_provider.h"
#include "testing/http_server.h"

namespace lorvex::chat::test {

// Builds both ends of a streamed model call for tests. The event helpers wrap one JSON chunk each
// as a "data:" line closed by a blank line, and the resulting strings are fed either straight into
// a body stream or through a fake server's reply. The secret reader, provider record and sink
// supply what surrounds the call and collect the text it emits. A test chooses the order of the
// events itself, including where the closing [DONE] goes.
inline std::string sse_event(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }
inline std::string sse_done() { return "data: [DONE]\n\n"; }

inline std::string content_event(std::string_view text) {
  // The extra braces make "choices" an array holding one object:
  // {"choices":[{"index":0,"delta":{"content":"Hi"}}]}.
  return sse_event({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}
inline std::string reasoning_event(std::string_view text) {
  return sse_event({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}});
}
// The reason is taken as JSON, so a test can send null as well as a string such as "stop".
inline std::string finish_event(const nlohmann::json& reason) {
  return sse_event(
      {{"choices",
        {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}});
}
inline std::string usage_event(const nlohmann::json& usage) {
  return sse_event({{"choices", nlohmann::json::array()}, {"usage", usage}});
}
// One tool-call fragment at `index`; absent id and name stay absent.
inline std::string tool_call_event(int index, std::optional<std::string> id,
                                   std::optional<std::string> name, std::string arguments) {
  nlohmann::json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  // A later fragment of the same call can leave both out and carry only its index and more
  // argument text. That index is the tool call's own; the choice's index stays 0.
  if (id) call["id"] = *id;
  if (name) call["function"]["name"] = *name;
  return sse_event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

inline http::BodyStream pieces_stream(std::vector<std::string> pieces) {
  return http::BodyStream::from_reader(std::make_unique<PiecesReader>(std::move(pieces)));
}

// A fake OpenAI-compatible reply: an event stream whose pieces are written one chunk each.
inline testing::HttpHandler sse_reply(std::vector<std::string> pieces) {
  // The handler keeps its own copy of the pieces, so it can answer repeated requests.
  return [pieces](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
    for (const auto& p : pieces) {
      // A failed write ends the reply at once, without the closing finish().
      if (!w.write(p)) return;
    }
    w.finish();
  };
}

class MapSecrets final : public common::SecretReader {
 public:
  std::map<std::string, std::string> keys;  // account -> key
  bool fail = false;
  // There are three outcomes: an error when fail is set, an empty optional for an unknown account,
  // and otherwise the key. The first argument is ignored, so the account alone decides.
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view, std::string_view account) const override {
    if (fail) return std::unexpected(common::SecretReadError{"store unavailable"});
    auto it = keys.find(std::string(account));
    if (it == keys.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

class RecordingSink final : public ChatEventSink {
 public:
  void emit_chat_token(std::string_view text) override {
    // The lock covers only the writers. A test that reads the vectors while a call is still
    // emitting has to take the public mutex itself.
    std::lock_guard lock(mutex);
    tokens.emplace_back(text);
  }
  void emit_chat_thinking(std::string_view text) override {
    std::lock_guard lock(mutex);
    thinking.emplace_back(text);
  }
  std::mutex mutex;
  std::vector<std::string> tokens;
  std::vector<std::string> thinking;
};

inline providers::StoredProvider openai_provider(std::string id, std::string endpoint,
                                                 std::string model = "model-x") {
  providers::StoredProvider p;
  p.id = std::move(id);
  // Read from p.id because the parameter was moved from on the line before.
  p.name = "Provider " + p.id;
  p.provider_type = "openai_compatible";
  p.endpoint = std::move(endpoint);
  p.model_name = std::move(model);
  return p;
}

}  // namespace lorvex::chat::test
