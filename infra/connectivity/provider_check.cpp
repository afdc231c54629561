// Provider connectivity tests: see provider_check.h.
#include "infra/connectivity/provider_check.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/decision/decision_providers.h"
#include "infra/decision/durar_protocol.h"
#include "infra/embedding/rerank_remote.h"
#include "infra/http/provider_request.h"
#include "infra/platform_client/platform_session.h"
#include "infra/speech/speech_provider.h"

namespace lorvex::connectivity {
namespace {

using nlohmann::json;

// Both decision protocols ask this same question, only in differently shaped bodies.
constexpr std::string_view kRoutingQuestion =
    "Does answering this query require real-time information from the web?";

// The status is stored twice, as text among the message parameters and as a number in the result:
// 401 gives the parameter "401" and the value 401.
ProviderTestResult with_status(std::string key, std::uint16_t status, bool passed) {
  return ProviderTestResult{{{"status", std::to_string(status)}}, std::move(key), status, passed};
}

// A POST of the JSON body to the URL with the key as bearer credential (300 s, 16 MiB).
std::expected<http::ProviderHttpResponse, std::string> post_test_request(std::string_view url,
                                                                         std::string_view key,
                                                                         const json& body) {
  // The method is not set here, so the POST relies on the default of the request type.
  http::ProviderHttpRequest request;
  request.timeout = std::chrono::seconds(300);
  request.url = std::string(url);
  request.credential = std::string(key);
  request.body = body.dump();
  return http::provider_request(request);
}

// The GET of a plain reachability probe.
std::expected<http::ProviderHttpResponse, std::string> probe_request(std::string_view url,
                                                                     std::string_view key) {
  http::ProviderHttpRequest request;
  request.timeout = std::chrono::seconds(300);
  request.method = "GET";
  request.url = std::string(url);
  request.credential = std::string(key);
  return http::provider_request(request);
}

// 400 and 405 count as reachable because a server that expects a POST may well answer a bare GET
// with them. 401, 404 and 500 do not count.
bool reachable_status(std::uint16_t s) { return (s >= 200 && s <= 299) || s == 400 || s == 405; }

// Reading the answer of a decision or chat test.
std::expected<ProviderTestResult, std::string> read_test_answer(
    const std::expected<http::ProviderHttpResponse, std::string>& response, std::string_view url,
    std::string_view key) {
  // Without an HTTP answer the verdict comes from a plain GET, which either reaches the server or
  // returns its own transport error.
  if (!response) return http_probe(url, key);
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) {
    return with_status("backend.provider.test_success", status, true);
  }
  // The server's own words go before the status table: a 401 whose body holds a usable message
  // gives test_failed_detail, and only a 401 without one gives test_unauthorized.
  if (auto detail = error_detail_from_body(response->body)) {
    return ProviderTestResult{{{"detail", *detail}, {"status", std::to_string(status)}},
                              "backend.provider.test_failed_detail",
                              status,
                              false};
  }
  switch (status) {
    case 401:
      return with_status("backend.provider.test_unauthorized", status, false);
    case 402:
      return with_status("backend.provider.test_payment_required", status, false);
    case 403:
      return with_status("backend.provider.test_forbidden", status, false);
    case 404:
      return with_status("backend.provider.test_not_found", status, false);
    default:
      break;
  }
  // Left for statuses outside the table, such as 500, with no usable message. If a GET then
  // answers 405, the result is a pass carrying 405; if the GET fails too, the status of the first
  // POST is reported.
  auto probe = probe_request(url, key);
  if (probe && reachable_status(probe->status)) {
    return with_status("backend.provider.http_probe_reachable", probe->status, true);
  }
  return with_status("backend.provider.http_probe", status, false);
}

// Sends one short input and judges the answer by the length of the first embedding, not by the
// HTTP status alone.
std::expected<ProviderTestResult, std::string> test_embedding(
    const providers::ProviderRecord& provider, std::string_view endpoint, std::string_view key) {
  auto response = post_test_request(
      endpoint, key, json{{"input", json::array({"hello"})}, {"model", provider.model_name}});
  if (!response) return http_probe(endpoint, key);
  std::uint64_t count = 0;
  if (response->status >= 200 && response->status <= 299) {
    // With exceptions turned off, a malformed body yields a discarded value, for which is_object()
    // is false, so it ends as count 0.
    const json body = json::parse(response->body, nullptr, false);
    if (body.is_object()) {
      const auto data = body.find("data");
      if (data != body.end() && data->is_array() && !data->empty() && data->front().is_object()) {
        const auto embedding = data->front().find("embedding");
        if (embedding != data->front().end() && embedding->is_array()) count = embedding->size();
      }
    }
  }
  // Zero covers a status outside 2xx, a body of another shape and an empty embedding alike, so
  // this failure can carry status 200.
  if (count == 0) return http_probe_failed_result(response->status);
  // Compared only when the provider has dimensions configured. With 1024 configured and 768
  // numbers received, the result names actual 768 and expected 1024.
  if (provider.dimensions && static_cast<std::uint64_t>(*provider.dimensions) != count) {
    return ProviderTestResult{
        {{"actual", std::to_string(count)}, {"expected", std::to_string(*provider.dimensions)}},
        "backend.provider.test_embedding_dim_mismatch",
        response->status,
        false};
  }
  return ProviderTestResult{{{"dimensions", std::to_string(count)}},
                            "backend.provider.test_embedding_ok",
                            response->status,
                            true};
}

std::expected<ProviderTestResult, std::string> test_rerank(
    const providers::ProviderRecord& provider, std::string_view endpoint, std::string_view key) {
  auto config =
      embedding::validate_rerank_endpoint(endpoint, provider.model_name, std::string(key), 30);
  // A refused configuration and a failed rerank call both fall back to the GET probe, so this test
  // can still report the endpoint as reachable.
  if (!config) return http_probe(endpoint, key);
  const std::array<std::string, 2> documents{"hello", "hello"};
  auto scores = embedding::remote_rerank_request(*config, "hello", documents);
  if (!scores) return http_probe(endpoint, key);
  // No status is attached, since the rerank call hands back scores rather than an HTTP response.
  return ProviderTestResult{{{"count", std::to_string(scores->size())}},
                            "backend.provider.test_rerank_ok",
                            std::nullopt,
                            true};
}

std::expected<ProviderTestResult, std::string> test_decision(
    const providers::ProviderRecord& provider, std::string_view endpoint, std::string_view key) {
  const std::string protocol =
      decision::resolve_decision_protocol(provider.id, endpoint, provider.model_name);
  if (protocol == "durar") {
    // The request goes to a URL derived from the endpoint. The same URL is passed on for the
    // probe, so a fallback tests the address that was really asked.
    const std::string url = decision::decision_endpoint_url(endpoint, "decide");
    return read_test_answer(
        post_test_request(url, key, json{{"allow_absent", true}, {"question", kRoutingQuestion}}),
        url, key);
  }
  // In nlohmann::json, nested braces whose items are all pairs starting with a string become
  // objects, so criteria is an object with the keys "false" and "true", not an array of pairs.
  const json body{{"model", provider.model_name},
                  {"questions",
                   {{"web_needed",
                     {{"criteria", {{"false", "no"}, {"true", "yes"}}},
                      {"instructions", kRoutingQuestion},
                      {"type", "noul"}}}}},
                  {"state", {{"query", "connection test"}}}};
  return read_test_answer(post_test_request(endpoint, key, body), endpoint, key);
}

ProviderTestResult platform_result(std::string key, bool passed) {
  return ProviderTestResult{{}, std::move(key), std::nullopt, passed};
}

}  // namespace

// Builds a complete WAV file in memory: a 44-byte header followed by 16000 zero bytes, 16044 bytes
// in all.
std::vector<std::uint8_t> half_second_of_silence_wav() {
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  // Writes the low byte first, as WAV requires: 16000 is 0x3E80 and goes out in four bytes as 80
  // 3E 00 00.
  auto put = [&wav](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The RIFF size leaves out the first 8 bytes of the file: 36 remaining header bytes plus 16000
  // of sound.
  put(36 + 16000, 4);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);      // PCM
  put(1, 2);      // one channel
  put(16000, 4);  // samples per second
  // 16000 samples of 2 bytes each. The rate, block align, bits per sample and data size depend on
  // one another and must change together.
  put(32000, 4);  // bytes per second
  put(2, 2);      // block align
  put(16, 2);     // bits per sample
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  // 16000 bytes at 32000 bytes per second last half a second. The resize below must add exactly
  // this many.
  put(16000, 4);
  wav.resize(wav.size() + 16000, 0);
  return wav;
}

std::expected<ProviderTestResult, std::string> test_speech(std::string_view endpoint,
                                                           std::string_view model,
                                                           std::string_view key) {
  std::string key_copy(key);
  auto text = speech::transcribe_via_provider(
      speech::ProviderSpeechRequest{std::string(endpoint), std::string(model), key_copy},
      half_second_of_silence_wav(), std::chrono::seconds(20));
  // Clears this function's own copy of the key, and only after the call that uses it. The caller's
  // key is left untouched.
  std::fill(key_copy.begin(), key_copy.end(), '\0');
  if (text) return ProviderTestResult{{}, "backend.provider.test_speech_ok", std::nullopt, true};
  const speech::SpeechError& error = text.error();
  // Rate limiting is reported as 429 even when the error carries no status, so it is handled
  // before the general status case.
  if (error.kind == speech::SpeechErrorKind::provider_rate_limited) {
    return http_probe_failed_result(429);
  }
  if (error.http_status) return http_probe_failed_result(*error.http_status);
  // With no status to show, the error code itself becomes the error of the test.
  return std::unexpected(std::string(speech::speech_error_code(error.kind)));
}

std::expected<ProviderTestResult, std::string> test_platform_rerank(
    std::string_view model, const embedding::PlatformCatalogFetcher& fetch_catalog) {
  auto session = platform_client::current_platform_session();
  if (!session) return platform_result("backend.provider.test_platform_login_required", false);
  // Fetching first separates a catalog that cannot be read, returned as an error, from a model
  // that the check below turns down.
  if (auto fresh = fetch_catalog(*session, true); !fresh)
    return std::unexpected(fresh.error().code);
  auto checked = embedding::check_platform_rerank_model(model, fetch_catalog);
  if (checked) return platform_result("backend.provider.test_platform_ok", true);
  const std::string& code = checked.error().code;
  // The check can find the login missing even though a session was there above; both cases give
  // the same answer.
  if (code == "RAG_RERANK_LOGIN_REQUIRED") {
    return platform_result("backend.provider.test_platform_login_required", false);
  }
  // These two codes are a verdict on the model, so they become a failed test. Codes not handled
  // here are passed on as errors.
  if (code == "RAG_RERANK_CONFIG_INVALID" || code == "RAG_RERANK_MODEL_UNAVAILABLE") {
    return platform_result("backend.provider.test_platform_unavailable", false);
  }
  return std::unexpected(code);
}

std::expected<ProviderTestResult, std::string> test_platform_embedding(
    std::string_view model, std::uint64_t expected_dimensions,
    const embedding::PlatformCatalogFetcher& fetch_catalog) {
  auto session = platform_client::current_platform_session();
  if (!session) return platform_result("backend.provider.test_platform_login_required", false);
  auto items = fetch_catalog(*session, true);
  if (!items) return std::unexpected(items.error().code);
  for (const auto& item : *items) {
    // Operation, name and dimensions must all match one item. A model listed with 768 when 1024 is
    // expected ends as unavailable, without the separate mismatch message of test_embedding.
    if (item.operation == "embedding" && item.model_name == model &&
        item.dimensions == expected_dimensions) {
      return platform_result("backend.provider.test_platform_ok", true);
    }
  }
  return platform_result("backend.provider.test_platform_unavailable", false);
}

ProviderTestResult http_probe_failed_result(std::uint16_t status) {
  return with_status("backend.provider.http_probe", status, false);
}

// Only a request that gets no answer at all is an error here; an unwelcome status is still a
// result, with passed set to false.
std::expected<ProviderTestResult, std::string> http_probe(std::string_view endpoint,
                                                          std::string_view key) {
  auto probe = probe_request(endpoint, key);
  if (!probe) return std::unexpected(probe.error());
  if (reachable_status(probe->status)) {
    return with_status("backend.provider.http_probe_reachable", probe->status, true);
  }
  return http_probe_failed_result(probe->status);
}

std::optional<std::string> error_detail_from_body(std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // The limit is 200 bytes after trimming, not characters, and a longer message is dropped whole
  // rather than cut.
  const auto usable = [](const json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    const std::string_view t = helpers::trim_white_space(v.get_ref<const std::string&>());
    if (t.empty() || t.size() > 200) return std::nullopt;
    return std::string(t);
  };
  // The nested message is tried first, and an unusable one falls through to the top level: a blank
  // error.message beside the message "quota" gives "quota".
  if (const auto error = doc.find("error"); error != doc.end() && error->is_object()) {
    if (const auto m = error->find("message"); m != error->end()) {
      if (auto d = usable(*m)) return d;
    }
  }
  if (const auto m = doc.find("message"); m != doc.end()) return usable(*m);
  return std::nullopt;
}

// Model types not named here are tested as chat models, so a new type needs its own branch before
// the chat request.
std::expected<ProviderTestResult, std::string> test_provider_connection(
    const providers::ProviderRecord& provider, std::string_view endpoint, std::string_view key) {
  const std::string& type = provider.model_type;
  if (type == "embedding") return test_embedding(provider, endpoint, key);
  if (type == "rerank") return test_rerank(provider, endpoint, key);
  if (type == "decision") return test_decision(provider, endpoint, key);
  if (type == "speech") return test_speech(endpoint, provider.model_name, key);
  // The small token limit keeps the reply to this test short.
  const json body{{"max_tokens", 16},
                  {"messages", json::array({{{"content", "hi"}, {"role", "user"}}})},
                  {"model", provider.model_name}};
  return read_test_answer(post_test_request(endpoint, key, body), endpoint, key);
}

}  // namespace lorvex::connectivity
