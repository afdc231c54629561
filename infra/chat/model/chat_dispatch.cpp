// The provider dispatch. Invariants: the endpoint is sent exactly as stored (only its emptiness is
// judged on the trimmed text); `tools` are added after the thinking adapter ran, so no adapter
// sees them; the native-tool refusal set is locked only to add one key.
#include "infra/chat/model/chat_dispatch.h"

#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/model/platform_chat.h"
#include "infra/chat/model/provider_messages.h"
#include "infra/chat/model/streaming_call.h"
#include "infra/http/provider_agent.h"
#include "infra/prompts/thinking_dialect.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;

// The key of the provider, none when it has none; blank counts as none.
struct ProviderKey {
  // Stays empty when no key is stored, the stored one is blank or the read failed. The caller
  // tests just this member, so those cases end alike.
  std::optional<std::string> text;
  bool read_failed = false;
  ~ProviderKey() {
    // Runs on each way out of the request, early error returns included, so no return needs a wipe
    // of its own.
    if (text) helpers::wipe_string_capacity(*text);
  }
};

// Fills `key` in place instead of returning it, so the key's text has one owner whose destructor
// wipes it. A missing secret store counts as a failed read, not as a provider without a key.
void read_provider_key(const ModelCallServices& services, const providers::StoredProvider& provider,
                       ProviderKey& key) {
  if (!services.secrets) {
    key.read_failed = true;
    return;
  }
  auto secret = services.secrets->read_secret(common::kProviderSecretService, provider.id);
  if (!secret) {
    key.read_failed = true;
    return;
  }
  // Two layers: the outer value says the read worked, the inner one whether a key exists. No
  // stored key is a normal result here and sets no failure flag.
  if (!*secret) return;
  // Trimming only decides whether the key is blank. A key with blanks around it is kept as read.
  if (helpers::trim_white_space(**secret).empty()) {
    helpers::wipe_string_capacity(**secret);
    return;
  }
  key.text = std::move(**secret);
  // Moving a short string copies its characters and may leave them in the source, so the source is
  // wiped after the move as well.
  helpers::wipe_string_capacity(**secret);
}

// Exact comparison, not a search: a text with anything added is no network failure.
// PROVIDER_REDIRECT_BLOCKED, for example, gives false, though the error built from it is still
// retryable.
bool is_network_failure_text(std::string_view text) {
  return text == http::kProviderTimeout || text == http::kProviderRequestFailed ||
         text == http::kProviderDnsTimeout || text == http::kProviderDnsFailed;
}

// One OpenAI-compatible request, with or without tools.
std::expected<StreamOutcome, ChatError> openai_compatible_call(ModelCallServices& services,
                                                               const ModelRoundRequest& request,
                                                               ChatStreamRecord& record,
                                                               ChatEventSink& sink) {
  const providers::StoredProvider& provider = request.provider;
  const std::atomic<bool>* cancel = request.cancel;
  if (!provider.endpoint || helpers::trim_white_space(*provider.endpoint).empty()) {
    return std::unexpected(chat_failure(kChatProviderRequired));
  }
  const std::string& endpoint = *provider.endpoint;
  ProviderKey key;
  read_provider_key(services, provider, key);
  if (!key.text && !http::is_private_host(endpoint)) {
    return std::unexpected(chat_failure(kKeychainError));
  }

  json body = json::object();
  body["model"] = provider.model_name;
  body["stream"] = true;
  body["temperature"] = temperature_json(request.temperature);
  body["max_tokens"] = request.max_output_tokens;
  body["stream_options"] = {{"include_usage", true}};
  json list = json::array();
  for (const ChatMessage& m : request.messages) list.push_back(chat_message_to_json(m));
  body["messages"] = std::move(list);
  if (auto profile = prompts::thinking_levels_for_model(provider.thinking_protocol, endpoint,
                                                        provider.model_name);
      profile && profile->apply) {
    // The adapter may remove members as well as add them: with "OpenAIEffort" it sets
    // `reasoning_effort` and `temperature` disappears. It must therefore run after the common
    // members are set, or they would come back.
    profile->apply(prompts::effective_thinking_effort(profile->levels, request.thinking), body);
  }
  if (request.tools != nullptr) body["tools"] = *request.tools;
  auto serialised = serialise_request_body(body);
  if (!serialised) return std::unexpected(std::move(serialised.error()));
  std::string bytes = std::move(*serialised);

  auto response = send_streaming_chat_request(endpoint, key.text.value_or(""), bytes,
                                              request.session_key, services.transport, cancel);
  if (!response) {
    // The flag is looked at before the error text, because a cancelled wait also comes back as a
    // failed response. Without this order a user's cancel would be reported as a retryable
    // transport error.
    if (cancel != nullptr && cancel->load()) {
      return StreamOutcome{StreamOutcome::Kind::Cancelled, false, {}};
    }
    return std::unexpected(
        ChatError{std::string(kChatProviderError), compact_provider_message(response.error()),
                  ChatFailureClass::transport, 0, is_network_failure_text(response.error()), true});
  }
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) {
    // Decided by the host name inside the endpoint, not by the provider's kind. It lets the
    // consumer record 0 cached tokens where the usage report leaves the figure out.
    const bool missing_cache_is_zero = endpoint.find(prompts::kGeminiApiHost) != std::string::npos;
    return consume_provider_stream(std::move(response->body), cancel, services.stream_idle_timeout,
                                   record, sink, missing_cache_is_zero);
  }
  // All three conditions matter: a 400 to a request without tools, or one whose caller did not
  // allow the repetition, is an ordinary error status and falls through to the end.
  if (request.tools != nullptr && request.retry_without_tools && status == 400) {
    response->body = http::BodyStream();  // the refused answer is dropped unread
    ModelRoundRequest without_tools = request;
    without_tools.tools = nullptr;
    // With `tools` null and the flag off, the nested call cannot enter this branch again, so there
    // are at most two requests. Nothing of the first answer reached `record` or `sink`, so both
    // can be passed on.
    without_tools.retry_without_tools = false;
    auto again = openai_compatible_call(services, without_tools, record, sink);
    if (again) {
      std::lock_guard lock(services.native_tool_refusals.mutex);
      services.native_tool_refusals.keys.insert(provider_key(provider));
    }
    return again;
  }
  const std::string text = provider_error_message(status, read_error_body(response->body));
  // A refused key is never retryable, since the same request would be refused again. Otherwise 429
  // and 500 to 599 are: 503 gives true, 404 false.
  const bool auth = status == 401 || status == 403;
  return std::unexpected(ChatError{std::string(auth ? kChatProviderAuthFailed : kChatProviderError),
                                   text, ChatFailureClass::error_status, status, false,
                                   !auth && (status == 429 || (status >= 500 && status <= 599))});
}

}  // namespace

std::expected<std::optional<providers::ProviderRecord>, vault::VaultError> load_chat_provider(
    vault::Vault& vault) {
  auto active = providers::get_active_provider_config(vault, "chat");
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::optional<providers::ProviderRecord>();
  const std::string& kind = (*active)->provider_type;
  if (kind != providers::kProviderPlatform && kind != providers::kProviderOpenAiCompatible) {
    return std::optional<providers::ProviderRecord>();
  }
  return std::move(*active);
}

providers::StoredProvider stored_provider_of(const providers::ProviderRecord& record) {
  providers::StoredProvider p;
  p.id = record.id;
  p.name = record.name;
  p.provider_type = record.provider_type;
  p.endpoint = record.endpoint;
  p.model_name = record.model_name;
  p.supports_vision = record.supports_vision;
  p.thinking_protocol = record.thinking_protocol;
  return p;
}

// The kind alone chooses the path, and every kind other than the platform's takes the
// OpenAI-compatible one. Callers narrow the kinds beforehand with load_chat_provider. The endpoint
// and key checks belong to the second path, so a platform provider without an endpoint passes
// through.
std::expected<StreamOutcome, ChatError> call_chat_provider(ModelCallServices& services,
                                                           const ModelRoundRequest& request,
                                                           ChatStreamRecord& record,
                                                           ChatEventSink& sink) {
  if (request.provider.provider_type == providers::kProviderPlatform) {
    return call_platform_chat(services, request, record, sink);
  }
  return openai_compatible_call(services, request, record, sink);
}

}  // namespace lorvex::chat
