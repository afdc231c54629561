// The platform chat call. Invariants: the attempt id is fixed before the first POST and never
// changes within the call; the journal's state writes ignore their own failures; the platform's
// error answer is read at most 4 MiB + 1 bytes.
#include "infra/chat/model/platform_chat.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "core/base/stable_uuid.h"
#include "infra/chat/model/provider_messages.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat {
namespace {

using nlohmann::json;
using platform_client::PlatformCallError;
using platform_client::PlatformOutcome;
using platform_client::PlatformRequestState;

constexpr std::uint64_t kPlatformErrorBodyLimit = 4194305;

// The fifth field is derived from the failure class and is true only for transport. Retryability
// is passed separately: a 503 is of class error_status, has that field false and is still
// retryable.
ChatError platform_error(std::string_view code, const std::string& detail,
                         ChatFailureClass failure_class = ChatFailureClass::other,
                         std::uint16_t status = 0, bool retryable = false) {
  return ChatError{std::string(code),
                   detail,
                   failure_class,
                   status,
                   failure_class == ChatFailureClass::transport,
                   retryable};
}

// As much of an error body as arrives, up to the limit (a failed read keeps what came before).
std::string read_platform_error_body(http::BodyStream& body) {
  std::string text;
  for (;;) {
    // The deadline is the largest time point, so this loop sets no time limit of its own; it ends
    // at the first result that is not a chunk, or at the size limit.
    http::ReceivedChunk message = body.receive(std::chrono::steady_clock::time_point::max());
    if (message.kind != http::ChunkKind::chunk) return text;
    // Cuts the last chunk to fit: with 4194300 bytes held and a chunk of 10, the room is 5, five
    // bytes are appended and the next check returns. Since the loop returns on reaching the limit,
    // the subtraction cannot wrap below zero.
    const std::size_t room = kPlatformErrorBodyLimit - text.size();
    text.append(message.bytes, 0, std::min(room, message.bytes.size()));
    if (text.size() >= kPlatformErrorBodyLimit) return text;
  }
}

// The default covers exhausted credit, an expired result, an unsupported operation and the outcome
// `other`. An outcome added later also becomes failed unless it gets a case here.
PlatformRequestState journal_state_of(PlatformOutcome outcome) {
  switch (outcome) {
    case PlatformOutcome::in_progress:
      return PlatformRequestState::in_flight;
    case PlatformOutcome::already_completed:
      return PlatformRequestState::succeeded;
    case PlatformOutcome::unknown_outcome:
      return PlatformRequestState::unknown;
    default:
      return PlatformRequestState::failed;
  }
}

}  // namespace

// The body must be the one without the attempt id, since the id is looked up by this key. Hashing
// the body means that a changed message, token limit or thinking effort gives another key even
// under the same attempt key.
std::string platform_chat_batch_key(std::string_view attempt_key, std::string_view body) {
  const base::Blake3Digest digest = base::blake3(body);
  return "chat:" + std::string(attempt_key) + ":" + base::to_hex(digest);
}

std::expected<http::StreamingResponse, PlatformCallError> post_platform_chat(
    const platform_client::PlatformClient& client, std::string_view body,
    const std::atomic<bool>* cancel) {
  auto opened = platform_client::platform_stream_post(
      client, kPlatformChatPath, body,
      std::chrono::duration_cast<std::chrono::milliseconds>(kPlatformChatTimeout), cancel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int status = opened->head.status;
  // The answer is handed over with its body unread, so the caller consumes the stream. For other
  // statuses the body is read here, because the failure code is made from the status and the body
  // together.
  if (status >= 200 && status <= 299) return std::move(*opened);
  const std::string error_body = read_platform_error_body(opened->body);
  return std::unexpected(platform_client::response_error_code(status, error_body));
}

// The order decides: first the outcome class, then the codes of a missing login, then the HTTP
// status, and last the retryable flag. The platform's own code is kept as the detail, except for
// 401 and 403, which give the plain authentication failure.
ChatError resolve_platform_chat_failure(const platform_client::PlatformClient& client,
                                        std::optional<std::string_view> attempt_id,
                                        const PlatformCallError& failure) {
  const std::string& code = failure.code;
  switch (platform_client::classify_platform_outcome(failure)) {
    case PlatformOutcome::in_progress: {
      // Failures of the catalogue or the journal come before an id exists, so there is no
      // execution record to ask for.
      if (!attempt_id) return platform_error(kChatPlatformInProgress, code);
      auto view = platform_client::fetch_execution_view(client, *attempt_id, "chat");
      // A record that cannot be read is not an error of its own; the request then stays reported
      // as in progress.
      if (view) {
        // Checked before "succeeded", so a record that has succeeded but carries usage_unknown is
        // reported as an unknown outcome.
        if (view->execution_state == "outcome_unknown" || view->error_code == "usage_unknown") {
          return platform_error(kChatPlatformUnknownOutcome, code);
        }
        if (view->execution_state == "succeeded") {
          return platform_error(kChatPlatformAlreadyCompleted, code);
        }
      }
      return platform_error(kChatPlatformInProgress, code);
    }
    case PlatformOutcome::already_completed:
      return platform_error(kChatPlatformAlreadyCompleted, code);
    case PlatformOutcome::unknown_outcome:
      return platform_error(kChatPlatformUnknownOutcome, code);
    case PlatformOutcome::credit_exhausted:
      return platform_error(kChatPlatformCreditExhausted, code);
    case PlatformOutcome::result_expired:
      return platform_error(kChatPlatformResultExpired, code);
    case PlatformOutcome::unsupported_operation:
      return platform_error(kChatPlatformUpgradeRequired, code);
    case PlatformOutcome::other:
      break;
  }
  if (code == "PLATFORM_LOGIN_REQUIRED" || code == "PLATFORM_CREDENTIAL_MISSING") {
    return platform_error(kChatPlatformNotConnected, code);
  }
  if (failure.http_status) {
    const std::uint16_t status = *failure.http_status;
    if (status == 401 || status == 403) return chat_failure(kChatProviderAuthFailed);
    // Only these two statuses tell the caller that a repeat may help. A 500, for example, falls to
    // the return below: not retryable, and with status 0 in the error.
    if (status == 429 || status == 503) {
      return platform_error(kChatProviderError, code, ChatFailureClass::error_status, status, true);
    }
    return platform_error(kChatProviderError, code);
  }
  // Reached only without an HTTP status. The transport class and the retryable flag let the
  // caller's retry send the request again, with the same attempt id if its key and body are
  // unchanged.
  if (failure.retryable) {
    return platform_error(kChatProviderError, code, ChatFailureClass::transport, 0, true);
  }
  return platform_error(kChatProviderError, code);
}

// The steps depend on their order: the catalogue entry shapes the body, the body fixes the attempt
// id, the id is added and journalled, and only then is the request posted. Failures up to that
// point send no chat request.
std::expected<StreamOutcome, ChatError> call_platform_chat(ModelCallServices& services,
                                                           const ModelRoundRequest& request,
                                                           ChatStreamRecord& record,
                                                           ChatEventSink& sink) {
  const std::atomic<bool>* cancel = request.cancel;
  const std::string& catalog_id = request.provider.model_name;
  const std::uint64_t max_tokens = request.max_output_tokens;
  const config::ThinkingEffort effort = request.thinking;
  // Held locally for the whole call, so replacing the session in the meantime does not change the
  // client in use.
  platform_client::SharedPlatformClient client =
      services.platform ? services.platform : platform_client::current_platform_session();
  if (!client) return std::unexpected(chat_failure(kChatPlatformNotConnected));

  auto entry = platform_client::cached_platform_catalog(*client, "chat", catalog_id);
  // Two levels: an error means that the catalogue could not be read, an empty value that it was
  // read but does not list this id.
  if (!entry)
    return std::unexpected(resolve_platform_chat_failure(*client, std::nullopt, entry.error()));
  if (!*entry) return std::unexpected(chat_failure(kChatPlatformModelUnavailable));
  const platform_client::AccountCatalogItem& item = **entry;

  json body = json::object();
  body["catalogId"] = catalog_id;
  body["stream"] = true;
  body["temperature"] = temperature_json(request.temperature);
  // The smaller limit wins: an entry of 4096 cuts a request for 8192 to 4096 but leaves 2048
  // alone. An entry below 1 counts as no limit, and testing that first keeps a negative figure
  // from becoming a huge one in the cast.
  const bool entry_limits = item.max_output_tokens >= 1 &&
                            static_cast<std::uint64_t>(item.max_output_tokens) < max_tokens;
  body["maxTokens"] =
      entry_limits ? static_cast<std::uint64_t>(item.max_output_tokens) : max_tokens;
  json list = json::array();
  for (const ChatMessage& m : request.messages) list.push_back(chat_message_to_json(m));
  body["messages"] = std::move(list);
  const auto& levels = item.thinking_levels;
  auto listed = [&](config::ThinkingEffort e) {
    return std::find(levels.begin(), levels.end(), e) != levels.end();
  };
  // The field is sent only if the entry's default is itself among its levels. With low and high
  // listed and high as the default, low stays low and max becomes high; with only low listed and
  // max as the default, the field is left out even for a request of low.
  if (!levels.empty() && item.thinking_default && listed(*item.thinking_default)) {
    body["thinkingEffort"] =
        std::string(config::thinking_effort_word(listed(effort) ? effort : *item.thinking_default));
  }
  if (request.tools != nullptr) body["tools"] = *request.tools;
  auto serialised = serialise_request_body(body);
  if (!serialised) return std::unexpected(std::move(serialised.error()));
  // These bytes, still without the id, are what the journal key or the derived id is computed
  // from. A field added to the body later would not take part in recognising a retry.
  std::string bytes = std::move(*serialised);

  std::string attempt_id;
  if (client->journal) {
    auto id = client->journal->find_or_create_platform_request(
        "chat", platform_chat_batch_key(request.attempt_key, bytes));
    if (!id)
      return std::unexpected(resolve_platform_chat_failure(*client, std::nullopt, id.error()));
    attempt_id = std::move(*id);
  } else {
    // A random id here would let the model round's or the agents' retry be charged twice.
    attempt_id = base::derive_stable_uuid(request.attempt_key, "chat", bytes);
  }
  // Serialised a second time, because the bytes to send must contain the id that the first
  // serialisation led to.
  body["attemptId"] = attempt_id;
  serialised = serialise_request_body(body);
  if (!serialised) return std::unexpected(std::move(serialised.error()));
  bytes = std::move(*serialised);
  // Written before the POST, so that a process ending during the request leaves a row that says it
  // may have been sent.
  platform_client::journal_set_state(*client, attempt_id, PlatformRequestState::in_flight);

  auto answer = post_platform_chat(*client, bytes, cancel);
  // One renewal and one more POST with the same bytes, hence the same attempt id. A second 401
  // goes on to the failure mapping; if the renewal fails, its error replaces the 401 and decides
  // the chat error.
  if (!answer && answer.error().http_status == 401 && client->refresh_credential) {
    if (auto renewed = client->refresh_credential(); renewed) {
      answer = post_platform_chat(*client, bytes, cancel);
    } else {
      answer = std::unexpected(std::move(renewed.error()));
    }
  }
  if (answer) {
    // The row is settled after the stream has been consumed, not at the 2xx status, since an error
    // event can still arrive inside the stream.
    auto outcome = consume_provider_stream(std::move(answer->body), cancel,
                                           services.stream_idle_timeout, record, sink, true);
    platform_client::journal_set_state(
        *client, attempt_id,
        outcome ? PlatformRequestState::succeeded : PlatformRequestState::failed);
    return outcome;
  }
  // Comes before the failure mapping, so a POST that failed after a cancel is reported as
  // cancelled and not as a provider error.
  if (cancel != nullptr && cancel->load()) {
    // Abandoned while waiting for the answer: whether the platform ran it is not known.
    platform_client::journal_set_state(*client, attempt_id, PlatformRequestState::unknown);
    return StreamOutcome{StreamOutcome::Kind::Cancelled, false, {}};
  }
  // The chat error may draw on the execution record, while the journal state below follows the
  // POST's failure alone. A 409 in progress whose record says succeeded thus returns "already
  // completed" and leaves the row in flight.
  ChatError resolved = resolve_platform_chat_failure(*client, attempt_id, answer.error());
  platform_client::journal_set_state(
      *client, attempt_id,
      journal_state_of(platform_client::classify_platform_outcome(answer.error())));
  return std::unexpected(std::move(resolved));
}

}  // namespace lorvex::chat
