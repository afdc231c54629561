// The readable texts of provider failures, the key that names a provider configuration in the
// chat service's per-provider memory, and what every request body shares: its `temperature`
// member and its serialising. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "infra/chat/model/chat_error.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::chat {

inline constexpr std::size_t kProviderMessageMaxChars = 300;

// White-space runs (Unicode White_Space) collapsed to one blank, ends trimmed, cut to 300
// characters (never inside a character; no ellipsis).
std::string compact_provider_message(std::string_view text);

// "HTTP <status>: " and the provider's error texts (the "message", "type" and "status" members of
// its "error" object, then the top-level "message", the non-blank strings among them) joined by ";
// " and compacted; "HTTP <status>" alone when the body is not JSON or names nothing.
std::string provider_error_message(int status, std::string_view body);

// "<id>|<endpoint or empty>|<model name>".
std::string provider_key(const providers::StoredProvider& provider);

// The `temperature` member of a request body: a finite value as the number its shortest decimal
// form names (0.3f is sent as 0.3), JSON null otherwise.
nlohmann::json temperature_json(float temperature);

// The compact JSON text of a request body; CHAT_PROVIDER_ERROR without detail when it cannot be
// serialised (a string that is not UTF-8).
std::expected<std::string, ChatError> serialise_request_body(const nlohmann::json& body);

}  // namespace lorvex::chat
