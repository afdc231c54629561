// Provider texts; no state.
#include "infra/chat/model/provider_messages.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/providers/failover.h"

namespace lorvex::chat {

// Shapes what goes into a provider request and what is shown when one fails. Failure texts are
// gathered from the reply's JSON, joined behind the HTTP status and then squeezed and cut here, so
// the prefix counts towards the limit. Request bodies get their temperature as a clean decimal and
// are serialised without letting a JSON exception escape.
std::string compact_provider_message(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size() && chars < kProviderMessageMaxChars;) {
    const std::size_t start = pos;
    auto cp = base::utf8_next(text, pos);
    if (cp && helpers::is_white_space(*cp)) {
      // A gap is noted only once there is output, which drops leading blanks; a gap at the end is
      // not written because no character follows it.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(' ');
      gap = false;
      if (++chars == kProviderMessageMaxChars) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

std::string provider_error_message(int status, std::string_view body) {
  const std::string bare = "HTTP " + std::to_string(status);
  // With exceptions switched off, text that is not JSON yields a discarded value, which the next
  // line tests.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bare;
  std::vector<const nlohmann::json*> candidates;
  if (auto error = doc.find("error"); error != doc.end() && error->is_object()) {
    for (const char* key : {"message", "type", "status"}) {
      if (auto it = error->find(key); it != error->end()) candidates.push_back(&*it);
    }
  }
  if (auto message = doc.find("message"); message != doc.end()) candidates.push_back(&*message);
  std::string joined;
  for (const nlohmann::json* c : candidates) {
    // This check must come before get_ref, which throws on a value that is not a string.
    if (!c->is_string()) continue;
    const std::string& text = c->get_ref<const std::string&>();
    if (helpers::trim_white_space(text).empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  if (joined.empty()) return bare;
  return compact_provider_message(bare + ": " + joined);
}

std::string provider_key(const providers::StoredProvider& provider) {
  return providers::native_tool_key(provider);
}

nlohmann::json temperature_json(float temperature) {
  if (!std::isfinite(temperature)) return nlohmann::json(nullptr);
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, temperature);
  // Widening 0.3f directly gives about 0.3000000119; printing the float as "0.3" and reading that
  // as a double gives 0.3.
  double value = temperature;
  if (ec == std::errc()) std::from_chars(text, end, value);
  return nlohmann::json(value);
}

std::expected<std::string, ChatError> serialise_request_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(chat_failure(kChatProviderError));
  }
}

}  // namespace lorvex::chat
