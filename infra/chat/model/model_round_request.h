// What one model call sends: the messages, the tools on offer, the provider and its limits, the
// thinking effort, the keys the call is known by and the cancel flag. The model round, the
// provider dispatch and the platform relay all take it; what the call writes goes to the stream
// record and the event sink passed beside it, so a request is plain data that a failover or a
// retry without tools copies and adjusts.
//
// The request views its messages and tools: it must not outlive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "core/chat/messages.h"
#include "infra/config/global_config.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::chat {

struct ModelRoundRequest {
  std::span<const ChatMessage> messages;
  // The provider tool definitions (a JSON array); none: no tools.
  const nlohmann::json* tools = nullptr;
  providers::StoredProvider provider;
  config::ThinkingEffort thinking = config::ThinkingEffort::Off;
  std::uint64_t context_tokens = 0;  // the local engine's window; remote providers ignore it
  std::uint64_t max_output_tokens = 0;
  float temperature = 0.0f;
  // The key the platform relay derives the call's idempotent attempt id from (with the body):
  // equal keys and bodies are one logical request.
  std::string attempt_key;
  // The conversation the call belongs to ("x-opencode-session" of some endpoints).
  std::string session_key;
  const std::atomic<bool>* cancel = nullptr;  // may be null
  // An HTTP 400 to a request with tools is repeated once without them (and the provider
  // remembered as refusing tools); the agents' call turns it off, its attempts repeat the call.
  bool retry_without_tools = true;
};

}  // namespace lorvex::chat
