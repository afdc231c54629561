// A chat request through the maker's platform relay: the request names a catalogue entry, carries
// an idempotent attempt id, is answered as an event stream read by the same consumer as any
// provider's, and is recorded in the platform request journal.
//
// The attempt id: the journal's row for the batch key "chat:<attempt key>:<BLAKE3 of the body>"
// (the body before the id is added), so a retry of the same logical request with the same body
// sends the same id and the platform recognises it instead of charging again; without a journal
// (no vault open) the id derived from the attempt key and the body (`derive_stable_uuid`), which
// keeps that promise for the retries of one process. The row walks pending -> in_flight ->
// succeeded / failed, or the state of a failure's outcome class. Nothing is repeated here except
// one POST after a credential renewal.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/chat_event_sink.h"
#include "infra/chat/model/chat_stream_record.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/chat/model/model_round_request.h"
#include "infra/chat/model/stream_consumer.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::chat {

inline constexpr std::string_view kPlatformChatPath = "/api/v1/lorvex/platform/chat";
inline constexpr std::chrono::seconds kPlatformChatTimeout{300};

// The batch key of a request body: "chat:", the attempt key, ":", the body's BLAKE3 in hex.
std::string platform_chat_batch_key(std::string_view attempt_key, std::string_view body);

// See the file comment; the platform client is the services' own, else the connected account's.
// The request names the catalogue entry by its provider's model name; the session key and the
// local window are not read.
std::expected<StreamOutcome, ChatError> call_platform_chat(ModelCallServices& services,
                                                           const ModelRoundRequest& request,
                                                           ChatStreamRecord& record,
                                                           ChatEventSink& sink);

// The POST: the open answer (2xx) or the platform's failure (its error body read up to 4 MiB).
std::expected<http::StreamingResponse, platform_client::PlatformCallError> post_platform_chat(
    const platform_client::PlatformClient& client, std::string_view body,
    const std::atomic<bool>* cancel);

// The chat error of a platform failure. For a request still in progress under an attempt id, the
// execution record is read once to tell a finished or unknown request from a running one.
ChatError resolve_platform_chat_failure(const platform_client::PlatformClient& client,
                                        std::optional<std::string_view> attempt_id,
                                        const platform_client::PlatformCallError& failure);

}  // namespace lorvex::chat
