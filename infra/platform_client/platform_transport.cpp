// The platform transport. Invariants: nothing is sent before the endpoint, path, size, method and
// credential were checked; an answer body in memory never exceeds 64 MiB (65,536 bytes for the
// error body of a stream); the credential's texts are copied only into the request's headers.
#include "infra/platform_client/platform_transport.h"

#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/http/stream_reader.h"
#include "infra/i18n/language.h"
#include "infra/platform_client/platform_signature.h"

namespace lorvex::platform_client {
namespace {

using R = RemoteErrorCode;

// Accepts the HTTP token characters in either case, so "post" passes and "GE T" fails on its
// space. An empty method is refused too.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Asked anew for each header, so a change of the interface language reaches the next request
// without rebuilding the transport.
std::string language_value() { return i18n::ui_language_is_english() ? "en-US" : "zh-CN"; }

// Compares the whole path, so "/api/v1/lorvex/wiki/ai/clean/" with its trailing slash gets no
// special limit. Zero here means "keep the client's own limit", unlike the zero in
// `PlatformHttpClient`, which means no limit at all.
std::chrono::milliseconds wiki_path_timeout(std::string_view path) {
  if (path == "/api/v1/lorvex/wiki/ai/clean" || path == "/api/v1/lorvex/wiki/ai/editor/image") {
    return std::chrono::seconds(180);
  }
  if (path == "/api/v1/lorvex/wiki/url-import") return std::chrono::seconds(90);
  return std::chrono::milliseconds(0);
}

// Fills in the address and the client's two time limits; headers and body are left to the caller,
// which may still replace the total limit before sending.
http::HttpRequest base_request(const PlatformHttpClient& client, std::string method,
                               std::string url) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = client.connect_timeout;
  request.total_timeout = client.total_timeout;
  return request;
}

// The request is taken by mutable reference because its header values are destroyed here, so it
// can't be sent a second time. The body is left alone: a caller with a secret in it, such as
// `login_account`, wipes it itself. An HTTP error status is not a failure at this level; the
// caller reads it from the answer.
std::expected<http::StreamingResponse, RemoteErrorCode> open_request(
    const PlatformHttpClient& client, http::HttpRequest& request) {
  auto opened = http::open_streaming(request, client.send, nullptr);
  // Runs before the result is looked at, so the token or key in the headers is wiped after a
  // failed send as well.
  for (auto& [name, value] : request.headers) helpers::wipe_string_capacity(value);
  if (!opened) return std::unexpected(R::NetworkUnavailable);
  return std::move(*opened);
}

// The answer of a login or refresh: a jwt credential from data.token (and data.refreshToken).
std::expected<PlatformCredential, RemoteErrorCode> read_login_answer(
    http::StreamingResponse& response) {
  auto body = read_transport_body(response);
  if (!body) return std::unexpected(body.error());
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the raw
  // text with its tokens is wiped on the next line in either case, before any return.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  helpers::wipe_string_capacity(*body);
  // Wipes the parsed tokens on every way out of the function, including the early error returns.
  // On a return with a credential the destructor runs after the result was built, so the copies in
  // it are unaffected. A document that is discarded or not an object has no "data" to find and is
  // left as it is.
  struct WipeDoc {
    nlohmann::json& doc;
    ~WipeDoc() {
      if (auto data = doc.find("data"); doc.is_object() && data != doc.end() && data->is_object()) {
        for (const char* key : {"token", "refreshToken"}) {
          auto it = data->find(key);
          if (it != data->end() && it->is_string()) {
            helpers::wipe_string_capacity(it->get_ref<std::string&>());
          }
        }
      }
    }
  } wipe{doc};
  if (doc.is_discarded()) return std::unexpected(R::RemoteFailure);
  const int status = response.head.status;
  const auto code = envelope_code(doc);
  // Both must hold: code 1000 on a 403 goes to the error mapping, and so does a 200 without a
  // code. That is stricter than `request_json`, which takes a 2xx answer without an envelope as a
  // success.
  if (code && *code == 1000 && status >= 200 && status <= 299) {
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return std::unexpected(R::RemoteFailure);
    auto token = data->find("token");
    if (token == data->end() || !token->is_string()) return std::unexpected(R::RemoteFailure);
    // A refresh token that is missing, null or not a string is no error; the credential is then
    // built without one.
    std::optional<std::string> refresh;
    if (auto r = data->find("refreshToken"); r != data->end() && r->is_string()) {
      refresh = r->get<std::string>();
    }
    // get copies the token out of the document. Moving or referring to it instead would clash with
    // the wipe that follows when `wipe` is destroyed.
    return PlatformCredential::jwt(token->get<std::string>(), std::move(refresh));
  }
  return std::unexpected(remote_error_from_answer(status, code));
}

}  // namespace

std::expected<std::string, RemoteErrorCode> read_transport_body(http::StreamingResponse& response) {
  // Refuses by the announced length first; the limit passed to `read_body_text` covers answers
  // that announce none. Exactly 67,108,864 bytes is still accepted.
  if (auto length = response.head.content_length(); length && *length > kTransportMaxBodyBytes) {
    return std::unexpected(R::RequestTooLarge);
  }
  auto text = http::read_body_text(response.body, kTransportMaxBodyBytes);
  if (!text)
    return std::unexpected(text.error().too_large ? R::RequestTooLarge : R::NetworkUnavailable);
  return std::move(*text);
}

std::expected<http::StreamingResponse, RemoteErrorCode> send_wiki_request(
    const PlatformHttpClient& client, std::string_view endpoint,
    const PlatformCredential& credential, const RemoteRequest& request, std::string_view accept) {
  auto base = normalize_platform_endpoint(endpoint);
  if (!base) return std::unexpected(R::InvalidInput);
  // The prefix ends with "/", so "/api/v1/lorvex/wiki" by itself is refused.
  if (!request.path.starts_with(kWikiPathPrefix)) return std::unexpected(R::InvalidInput);
  if (request.body && request.body->size() > kWikiMaxRequestBytes) {
    return std::unexpected(R::InvalidInput);
  }
  // The normalised base has no trailing "/" and the path begins with one, so plain joining gives a
  // single slash between them. The parsed form also separates the path from the query, which the
  // time limit and the signature below rely on.
  auto url = url::parse_url(*base + request.path);
  if (!url) return std::unexpected(R::InvalidInput);
  if (!is_method_token(request.method)) return std::unexpected(R::InvalidInput);

  http::HttpRequest out = base_request(client, request.method, url->serialize());
  out.headers.emplace_back("Accept", std::string(accept));
  out.headers.emplace_back("X-Lang", language_value());
  out.headers.emplace_back("Accept-Language", language_value());
  // Overrides the total limit of whichever client was passed, so the stream client, normally
  // without one, gets 180 s on these paths too.
  if (auto limit = wiki_path_timeout(url->path); limit.count() > 0) out.total_timeout = limit;
  // An empty body counts as none: no Content-Type is added and `out.body` stays unset.
  const bool has_body = request.body && !request.body->empty();
  if (has_body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = *request.body;
  }
  if (request.idempotency_key)
    out.headers.emplace_back("Idempotency-Key", *request.idempotency_key);
  if (request.identity_binding) {
    out.headers.emplace_back("X-Lorvex-Identity-Binding", *request.identity_binding);
  }
  if (credential.mode == CredentialMode::jwt) {
    // Checked before the token goes into a header, where a line break would end the header line
    // early.
    if (!has_no_control_bytes(credential.token)) return std::unexpected(R::InvalidInput);
    out.headers.emplace_back("Authorization", "Bearer " + credential.token);
  } else {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before 1970 would give a negative timestamp, so the request stops here instead of
    // being signed with one.
    if (since_epoch.count() < 0) return std::unexpected(R::IntegrityFailure);
    if (!has_no_control_bytes(credential.api_key)) return std::unexpected(R::InvalidInput);
    const std::string timestamp =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    // A new value per call, so two identical requests within the same second still have different
    // signatures.
    const std::string nonce = common::new_uuid_v4();
    // The signature covers the parsed path without its query, although the query is sent. The
    // method goes in as given, since the signing routine upper-cases its own copy. The timestamp
    // and nonce must be the same strings as in the headers below, or the receiver can't recompute
    // the signature. The secret itself goes into no header.
    const std::string signature =
        sign_platform_request(request.method, url->path, timestamp, nonce,
                              request.body.value_or(std::string()), credential.secret);
    out.headers.emplace_back("X-Api-Key", credential.api_key);
    out.headers.emplace_back("X-Timestamp", timestamp);
    out.headers.emplace_back("X-Nonce", nonce);
    out.headers.emplace_back("X-Signature", signature);
  }
  return open_request(client, out);
}

// Hands out the current chunk piece by piece and waits for the next one when it is used up; one
// call never joins two chunks. An 11-byte chunk read with a 4-byte buffer gives 4, 4 and 3 bytes,
// and the next call waits. Pass a non-empty buffer, because 0 is also the mark of the end.
std::expected<std::size_t, StreamReadError> ChannelByteReader::read(std::span<char> buffer) {
  // Once the end was seen, later reads return 0 without asking the body again.
  if (finished_) return 0;
  if (position_ >= chunk_.size()) {
    // The deadline is set anew for each wait, so it limits the silence between chunks and not the
    // length of the stream. Time the caller spends between reads doesn't count.
    http::ReceivedChunk message = body_.receive(std::chrono::steady_clock::now() + idle_timeout_);
    switch (message.kind) {
      case http::ChunkKind::timed_out:
        return std::unexpected(StreamReadError{StreamReadError::Kind::timed_out, "stream idle"});
      case http::ChunkKind::closed:
        return std::unexpected(
            StreamReadError{StreamReadError::Kind::unexpected_end, "stream reader stopped"});
      case http::ChunkKind::read_failed:
        return std::unexpected(StreamReadError{StreamReadError::Kind::failed, message.error});
      case http::ChunkKind::end_of_body:
        // Set at the proper end alone; the error cases leave it false, so a broken stream is not
        // mistaken for a finished one by a later read.
        finished_ = true;
        return 0;
      case http::ChunkKind::chunk:
        chunk_ = std::move(message.bytes);
        position_ = 0;
        break;
    }
  }
  const std::size_t n = std::min(buffer.size(), chunk_.size() - position_);
  std::copy_n(chunk_.data() + position_, n, buffer.data());
  position_ += n;
  return n;
}

bool collect_error_body(std::string& collected, std::string_view chunk) {
  // The chunk is dropped whole, not cut to fit: with 60,000 bytes held, a chunk of 10,000 leaves
  // 60,000.
  if (collected.size() + chunk.size() > kErrorBodyMaxBytes) return false;
  collected.append(chunk);
  return true;
}

std::expected<nlohmann::json, RemoteErrorCode> PlatformTransport::request_json(
    std::string_view endpoint, const PlatformCredential& credential,
    const RemoteRequest& request) const {
  auto response =
      send_wiki_request(request_client_, endpoint, credential, request, "application/json");
  if (!response) return std::unexpected(response.error());
  auto body = read_transport_body(*response);
  if (!body) return std::unexpected(body.error());
  const int status = response->head.status;
  const bool ok = status >= 200 && status <= 299;
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  // Gateways may answer with HTML or nothing at all. On a 2xx status that is a RemoteFailure;
  // otherwise the status alone picks the error, as with a 503 and an HTML page.
  if (doc.is_discarded()) {
    if (ok) return std::unexpected(R::RemoteFailure);
    return std::unexpected(remote_error_from_answer(status, std::nullopt));
  }
  // Once a code is present the answer counts as an envelope. Code 1000 on a non-2xx status is
  // still an error, and a missing `data` is a failure, while `"data":null` succeeds and returns
  // JSON null.
  if (auto code = envelope_code(doc)) {
    if (ok && *code == 1000) {
      auto data = doc.find("data");
      if (data == doc.end()) return std::unexpected(R::RemoteFailure);
      return std::move(*data);
    }
    return std::unexpected(remote_error_from_answer(status, code));
  }
  if (ok) return doc;
  return std::unexpected(remote_error_from_answer(status, std::nullopt));
}

std::expected<EventStream, RemoteErrorCode> PlatformTransport::request_event_stream(
    std::string_view endpoint, const PlatformCredential& credential,
    const RemoteRequest& request) const {
  auto response =
      send_wiki_request(stream_client_, endpoint, credential, request, "text/event-stream");
  if (!response) return std::unexpected(response.error());
  const int status = response->head.status;
  // The error body goes through the size-limited sink and not `read_transport_body`, so a long or
  // endless one can't fill memory. What was collected is parsed even if reading stopped early;
  // text that no longer parses yields no code, and the status decides.
  if (status < 200 || status > 299) {
    std::string collected;
    const std::atomic<bool> never{false};
    (void)http::spawn_stream_reader(
        std::move(response->body), &never, event_stream_idle_,
        [&](std::string_view chunk) { return collect_error_body(collected, chunk); });
    const nlohmann::json doc = nlohmann::json::parse(collected, nullptr, false);
    const auto code = doc.is_discarded() ? std::nullopt : envelope_code(doc);
    return std::unexpected(remote_error_from_answer(status, code));
  }
  return EventStream{ChannelByteReader(std::move(response->body), event_stream_idle_), status};
}

std::expected<PlatformCredential, RemoteErrorCode> PlatformTransport::login_account(
    std::string_view endpoint, std::string_view account, std::string_view password) const {
  auto base = normalize_platform_endpoint(endpoint);
  if (!base) return std::unexpected(R::InvalidInput);
  // Written by hand to keep the documented key order; the texts are JSON-escaped.
  auto quoted = [](std::string_view text) {
    // With `replace`, invalid UTF-8 becomes the replacement character; the default handler would
    // throw. The result includes its quotes: pa"ss becomes "pa\"ss".
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string body = R"({"account":)" + quoted(account) +
                     R"(,"loginFrom":"web","loginType":"password","password":)";
  // Kept in a named string so that the escaped copy of the password can be wiped once it is in the
  // body.
  std::string password_text = quoted(password);
  body += password_text;
  body += "}";
  helpers::wipe_string_capacity(password_text);
  http::HttpRequest out = base_request(request_client_, "POST", *base + "/auth/login");
  out.headers.emplace_back("Accept", "application/json");
  out.headers.emplace_back("Content-Type", "application/json");
  out.headers.emplace_back("X-Lang", language_value());
  out.headers.emplace_back("Accept-Language", language_value());
  out.body = std::move(body);
  auto response = open_request(request_client_, out);
  // Must follow `open_request`, which still needs the body for sending, and must come before the
  // error return so that a failed login wipes the password too.
  helpers::wipe_string_capacity(*out.body);
  if (!response) return std::unexpected(response.error());
  return read_login_answer(*response);
}

std::expected<PlatformCredential, RemoteErrorCode> PlatformTransport::refresh_account_token(
    std::string_view endpoint, std::string_view refresh_token) const {
  auto base = normalize_platform_endpoint(endpoint);
  if (!base) return std::unexpected(R::InvalidInput);
  // The token travels as a header value, so it gets the same test as a bearer token. An empty one
  // passes this test.
  if (!has_no_control_bytes(refresh_token)) return std::unexpected(R::InvalidInput);
  http::HttpRequest out = base_request(request_client_, "POST", *base + "/auth/refresh");
  out.headers.emplace_back("Accept", "application/json");
  out.headers.emplace_back("X-Refresh-Token", std::string(refresh_token));
  out.headers.emplace_back("X-Lang", language_value());
  out.headers.emplace_back("Accept-Language", language_value());
  auto response = open_request(request_client_, out);
  if (!response) return std::unexpected(response.error());
  // If the answer brings no new refresh token, the credential returned has none; the old one is
  // not carried over.
  return read_login_answer(*response);
}

}  // namespace lorvex::platform_client
