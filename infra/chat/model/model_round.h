// One model round: a prepared list of messages goes to the turn's chat model, what the model
// writes is streamed to the user while it writes, and the round ends with an answer, tool calls
// to run, or a cancel - or with the reason it failed. It is the only place a chat request
// reaches a model; it never runs tools itself.
//
// Remote providers go through `call_chat_provider`. With `chat.auto_failover` on, a provider
// that fails before anything reached the user is replaced by another stored chat provider
// (a 5xx is first repeated once on the same provider; 403, 429, 451, a second 5xx and network
// failures also put the provider in a 300-second cool-down shared by every turn). Once any
// answer or reasoning text was shown the failure is returned as it is, and after every candidate
// failed the round's first failure is.
//
// The local engine has no native tool calls: the tools are described in the system message and
// the calls the model writes as text are filtered out of the stream and parsed (text_tool_calls
// of core/chat). The cool-down table's lock is held only around one lookup or one update.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "core/chat/tool_call_text.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/chat_stream_record.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/chat/model/model_round_request.h"
#include "infra/chat/model/stream_consumer.h"

namespace lorvex::chat {

inline constexpr std::chrono::seconds kFailoverCooldown{300};

// A round ends like a stream: finished (the answer is in the record), tool calls, or cancelled.
using RoundOutcome = StreamOutcome;

// `request.tools`: the provider tool definitions or none; `request.context_tokens` is used by the
// local engine only; the output limit may be lowered for a failover provider.
std::expected<RoundOutcome, ChatError> run_model_round(ModelCallServices& services,
                                                       const ModelRoundRequest& request,
                                                       ChatStreamRecord& record,
                                                       ChatEventSink& sink);

// The local engine's content callbacks: the text tool-call filter between the chunks and the
// user; with thinking on, the first answer chunk loses a leading "</think>" first
// (`strip_answer_preamble` of core/chat, without the safety marker: a stream cannot take back
// the text before one).
struct LocalRoundText {
  ToolTextFilter filter;
  ChatStreamRecord* record = nullptr;
  ChatEventSink* sink = nullptr;

  void emit(std::string_view text);
  void on_local_content(std::string_view chunk);
  void on_local_content_thinking(std::string_view chunk);
  void on_local_reasoning(std::string_view chunk);
};

}  // namespace lorvex::chat
