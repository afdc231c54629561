// The remote limit fetch. Invariants: the key reaches the network only in the request (a query
// parameter or the Authorization header) and is removed from every text that is written out;
// the cache file is replaced whole through a temporary file, so a reader meets the old or the new
// file, never a mixture.
#include "infra/providers/remote_model_limits.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/percent_encoding.h"
#include "core/helpers/unicode_text.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/app_home.h"
#include "infra/common/atomic_file.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/http/http_client.h"
#include "infra/http/provider_agent.h"

namespace lorvex::providers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lower bound for both limits; a smaller number in an answer rejects the whole answer.
constexpr std::uint64_t kMinLimit = 512;
// Caps the context only; the output limit is taken as it was reported.
constexpr std::uint64_t kMaxRemoteContext = 1000000;
constexpr std::uint64_t kMaxBodyBytes = 33554432;

// The text with every occurrence of the key (as sent and as encoded) replaced.
std::string without_key(std::string text, std::string_view key) {
  // An empty text is found at every position, so without this exit the loop would insert marks
  // forever.
  if (key.empty()) return text;
  // The query parameter carries the encoded form, which differs from the key as soon as it
  // contains a reserved character: "a+b" is sent as "a%2Bb".
  for (const std::string& form : {std::string(key), base::form_url_encode(key)}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "***");
      // Continues behind the inserted mark. A key consisting of "*" would otherwise be found again
      // inside its own replacement without end.
      at += 3;
    }
  }
  return text;
}

// Rewrites the whole cache with one entry added or replaced; a cache that cannot be loaded counts
// as empty. Nothing is returned, because a limit that could not be cached is still valid for the
// caller. A time below zero is stored as 0, as the field is unsigned.
void store(const StoredProvider& provider, const ModelLimits& limits, std::int64_t now,
           const DiagnosticSink& diagnostics) {
  ModelLimitCache cache = load_model_limit_cache().value_or(ModelLimitCache{});
  cache[model_limit_cache_key(provider)] =
      CachedLimit{limits.context, limits.max_output, now > 0 ? static_cast<std::uint64_t>(now) : 0};
  auto home = common::app_home_dir();
  if (!home) return;
  std::error_code ec;
  // The error code is not looked at: if the directory is missing afterwards, the write fails and
  // reports it.
  std::filesystem::create_directories(*home, ec);
  auto written =
      common::write_file_atomic(*home / "model_limits.json", model_limit_cache_text(cache));
  if (!written) diagnostics("Lorvex: 模型上限缓存写入失败: " + written.error().message);
}

}  // namespace

std::string model_limit_cache_text(const ModelLimitCache& cache) {
  // The loop form would put an empty line between the braces.
  if (cache.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, limit] : cache) {
    if (!first) out += ",\n";
    first = false;
    // Doubled braces print as single ones. The name goes through the JSON writer so that quotes
    // and backslashes in it are escaped.
    out += fmt::format(
        "  {}: {{\n    \"context\": {},\n    \"max_output\": {},\n    \"fetched_at\": {}\n  }}",
        json(name).dump(), limit.context, limit.max_output, limit.fetched_at);
  }
  return out + "\n}";
}

std::optional<ModelLimits> read_gemini_limits(const json& body) {
  auto input = common::json_unsigned_member(body, "inputTokenLimit");
  auto output = common::json_unsigned_member(body, "outputTokenLimit");
  // Both limits must be present and at least 512; half an answer is not used. A reported context
  // of 1048576 is then cut to 1000000.
  if (!input || !output || *input < kMinLimit || *output < kMinLimit) return std::nullopt;
  return ModelLimits{std::min(*input, kMaxRemoteContext), *output};
}

std::optional<ModelLimits> read_openrouter_limits(const json& body, std::string_view model) {
  if (!body.is_object()) return std::nullopt;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return std::nullopt;
  for (const json& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    // The id must equal the model name exactly. The first match decides: if its limits are missing
    // or too small, the search ends without a result.
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>() != model) {
      continue;
    }
    auto context = common::json_unsigned_member(item, "context_length");
    if (!context) return std::nullopt;
    std::optional<std::uint64_t> max_output;
    // The output limit of the top provider takes precedence; the value on the model itself serves
    // only when that one is absent.
    if (auto top = item.find("top_provider"); top != item.end()) {
      max_output = common::json_unsigned_member(*top, "max_completion_tokens");
    }
    if (!max_output) max_output = common::json_unsigned_member(item, "max_completion_tokens");
    if (!max_output || *context < kMinLimit || *max_output < kMinLimit) return std::nullopt;
    return ModelLimits{std::min(*context, kMaxRemoteContext), *max_output};
  }
  return std::nullopt;
}

std::optional<json> fetch_limits_json(std::string_view url, std::string_view api_key,
                                      const RemoteLimitOptions& options) {
  const std::string_view key = helpers::trim_white_space(api_key);
  std::string target(url);
  http::HttpRequest request;
  request.method = "GET";
  if (key.empty()) {
    // Only reported: the request still goes out, without credentials.
    options.diagnostics("Lorvex: 模型上限读取缺少 API key");
  } else if (target.find(options.sources.gemini_host) != std::string::npos) {
    // This host takes the key as a query parameter, joined with "&" when the address already has a
    // query. From here on `target` contains the key, so error texts that may quote it pass through
    // `without_key`.
    target += (target.find('?') == std::string::npos ? "?" : "&");
    target += "key=" + base::form_url_encode(key);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  }
  // Local endpoints are reached directly; every other one under the provider address guards,
  // with the proxy in force.
  if (http::is_private_host(target)) {
    http::local_provider_agent()->apply(request);
    request.url = std::string(helpers::trim_white_space(target));
  } else {
    auto agent = http::provider_http_agent(target);
    if (!agent) {
      options.diagnostics("Lorvex: 模型上限客户端不可用: " + without_key(agent.error(), key));
      return std::nullopt;
    }
    agent->agent->apply(request);
    request.url = agent->url.serialize();
  }
  // Only ever shortens the connect timeout; a smaller value set by the agent stays.
  request.connect_timeout = std::min<std::chrono::milliseconds>(request.connect_timeout, 3s);
  request.head_timeout = 3s;
  request.total_timeout = 6s;  // the answer within 3 seconds, its body within 3 more
  auto response = http::send(request, kMaxBodyBytes);
  if (!response) {
    if (response.error().head_received) return std::nullopt;  // an unreadable body
    options.diagnostics("Lorvex: 模型上限请求失败: " + without_key(response.error().message, key));
    return std::nullopt;
  }
  if (response->head.status < 200 || response->head.status > 299) {
    options.diagnostics(fmt::format("Lorvex: 模型上限请求返回 HTTP {}", response->head.status));
    return std::nullopt;
  }
  // The last argument turns exceptions off, so malformed text gives a discarded value and ends as
  // no result.
  auto body = json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

std::optional<ModelLimits> fetch_remote_model_limits(const StoredProvider& provider,
                                                     std::string_view api_key,
                                                     const RemoteLimitOptions& options) {
  if (!provider.endpoint || provider.provider_type != "openai_compatible") return std::nullopt;
  const std::string_view endpoint = helpers::trim_white_space(*provider.endpoint);
  if (endpoint.empty()) return std::nullopt;
  const std::string model(helpers::trim_white_space(provider.model_name));
  std::optional<ModelLimits> limits;
  if (endpoint.find(options.sources.gemini_host) != std::string_view::npos) {
    // Cuts the compatibility path, so that an endpoint ending in "/v1beta/openai/" leads to
    // "/v1beta/models/" plus the model. Without that part the search gives npos and the endpoint
    // stays whole. Trailing slashes go so that the join does not double them.
    std::string_view base = endpoint.substr(0, endpoint.find("/openai/"));
    while (base.ends_with('/')) base.remove_suffix(1);
    auto body = fetch_limits_json(std::string(base) + "/models/" + model, api_key, options);
    if (!body) return std::nullopt;
    limits = read_gemini_limits(*body);
  } else if (endpoint.find(options.sources.openrouter_host) != std::string_view::npos) {
    auto body = fetch_limits_json(options.sources.openrouter_models_url, api_key, options);
    if (!body) return std::nullopt;
    limits = read_openrouter_limits(*body, model);
  }
  // Also the way out for an endpoint of neither host, for which no request was made.
  if (!limits) return std::nullopt;
  // Only limits that passed the checks reach the cache, so a failed fetch leaves an earlier entry
  // in place.
  store(provider, *limits, options.now_secs.value_or(common::unix_seconds_now()),
        options.diagnostics);
  return limits;
}

}  // namespace lorvex::providers
