// One model request of the chat service to the configured chat provider: the maker's platform
// relay (a provider of kind "corvane_platform", see platform_chat.h) or any OpenAI-compatible
// endpoint, whose request is built here (model, stream, temperature, max_tokens, usage in the
// stream, messages, the dialect's thinking members, then the tools) and whose streamed answer
// goes to the stream consumer.
//
// The call holds no state of its own. Its one lasting effect: a provider that refused a request
// with tools (HTTP 400) and accepted it without them is added to the services' native-tool
// refusal set, so later turns offer it no tools. The provider's key is read for each call and
// wiped after it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "core/chat/messages.h"
#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/chat_stream_record.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/chat/model/model_round_request.h"
#include "infra/chat/model/stream_consumer.h"
#include "infra/providers/provider_record.h"

namespace lorvex::chat {

using config::ThinkingEffort;

// The active chat provider when its kind is "corvane_platform" or "openai_compatible" (exact);
// none for no active row or another kind; a read failure as it came.
std::expected<std::optional<providers::ProviderRecord>, vault::VaultError> load_chat_provider(
    vault::Vault& vault);

// The fields of a stored configuration that the model call and the failover read.
providers::StoredProvider stored_provider_of(const providers::ProviderRecord& record);

// One model request; see the file comment. `request.tools` may be null (no tools); with
// `request.retry_without_tools`, an HTTP 400 to a request with tools is repeated once without
// them. The local engine's window is not read here. Failures: "CHAT_PROVIDER_REQUIRED" (no
// endpoint), "KEYCHAIN_ERROR" (no key for a public endpoint), "CHAT_PROVIDER_ERROR" (a request
// that failed before an answer: transport, retryable; an error status: retryable for 429 and
// 5xx), "CHAT_PROVIDER_AUTH_FAILED" (401, 403), the stream consumer's failures and those of the
// platform relay. A cancel seen while waiting for the answer's head is the Cancelled outcome.
std::expected<StreamOutcome, ChatError> call_chat_provider(ModelCallServices& services,
                                                           const ModelRoundRequest& request,
                                                           ChatStreamRecord& record,
                                                           ChatEventSink& sink);

}  // namespace lorvex::chat
