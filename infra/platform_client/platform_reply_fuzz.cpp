// Fuzz entry point of the readers of the platform's replies: the error body of a failed call, the
// answer envelope's business code, the model catalogue, an execution record and a stored
// credential. Anything is refused or read; an error body gives a code and, for a body without a
// string "code", the status code; a credential read back from its own text is the same.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "infra/platform_client/catalog_records.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_client.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/platform_client/remote_error.h"

namespace pc = lorvex::platform_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (int status : {400, 402, 410, 429, 503}) {
    const pc::PlatformCallError error = pc::response_error_code(status, text);
    if ((status == 429 || status >= 500) != error.retryable) std::abort();
    pc::classify_platform_outcome(error);
  }
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const bool has_code = value.is_object() && value.contains("code") && value["code"].is_string();
    if (!has_code && pc::response_error_code(418, text).code != "PLATFORM_HTTP_418") std::abort();
    auto code = pc::envelope_code(value);
    pc::remote_error_from_answer(200, code);
    pc::remote_error_from_answer(401, code);
  }

  (void)pc::read_catalog_body(text);
  (void)pc::parse_execution_view(text);

  if (auto credential = pc::parse_credential_json(text)) {
    const std::string stored = pc::credential_json(*credential);
    auto again = pc::parse_credential_json(stored);
    if (!again || pc::credential_json(*again) != stored) std::abort();
  }
  return 0;
}
