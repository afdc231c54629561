// The fields of a stored provider configuration that the model limits, the failover selection
// and the chat model call read. The caller fills it from the provider configuration rows; the
// model limits and the failover selection never read the vault themselves, and API keys come
// only through the caller's `common::SecretReader`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::providers {

struct StoredProvider {
  std::string id;             // UUID text: cool-down key and credential account of its key
  std::string name;           // display name
  std::string provider_type;  // "openai_compatible", "corvane_platform", ...
  std::optional<std::string> endpoint;
  std::string model_name;  // for the platform relay: its catalogue id
  bool supports_vision = false;
  std::string thinking_protocol = "auto";  // the thinking-dialect override word
};

}  // namespace lorvex::providers
