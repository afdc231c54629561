// How a platform answer maps to the failure value of every remote wiki, editor and template
// call: the platform's business code first (when it is one the table knows), else the HTTP
// status.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "core/chat/enumeration_words.h"

namespace lorvex::platform_client {

// The shared failure value of remote calls (its words: `chat::remote_error_code_word`).
using chat::RemoteErrorCode;

// The business code of a listed value (10496 ... 16062), else the status table: 401 expired
// credential, 402 credit, 403 denied, 404 not found, 409 conflict, 413 too large, 429 and
// 502-504 network, anything else a remote failure.
RemoteErrorCode remote_error_from_answer(int status, std::optional<std::int64_t> code);

// The member `code` of a JSON object when it is an integer that fits a signed 64-bit value (a
// number written with a fraction or an exponent, or a larger one, does not count).
std::optional<std::int64_t> envelope_code(const nlohmann::json& value);

}  // namespace lorvex::platform_client
