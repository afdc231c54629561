// PROVISIONAL remote editor client: see remote_editor.h.
#include "infra/remote_editor/remote_editor.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/stable_uuid.h"
#include "core/base/utf8.h"
#include "core/chat/sse.h"
#include "core/helpers/base64.h"
#include "core/helpers/image_signature.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/platform_client/platform_client.h"

namespace lorvex::remote_editor {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Counted in bytes, unlike the prompt limit below, which counts characters.
constexpr std::size_t kMaxKeyBytes = 160;
constexpr std::size_t kMaxPromptChars = 2000;
// Applies to the serialised JSON in bytes. The prompt has its own limit, but `ratio` and `size`
// are free text in an image request, so this is what bounds them.
constexpr std::size_t kMaxImageBody = 1'048'576;
constexpr std::chrono::milliseconds kImageTimeout{180'000};
// Shortest gap between two deliveries of streamed text after the first, about thirty a second.
constexpr std::chrono::milliseconds kCoalesce{33};
// Five MiB (5 × 1,048,576), inclusive: a file of exactly this size passes `detect_image_mime`.
constexpr std::uint64_t kMaxCoverBytes = 5'242'880;

std::unexpected<RemoteErrorCode> fail(RemoteErrorCode code) { return std::unexpected(code); }
const auto kInvalid = RemoteErrorCode::InvalidInput;
const auto kRemote = RemoteErrorCode::RemoteFailure;

std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

bool key_ok(std::string_view key) { return !key.empty() && key.size() <= kMaxKeyBytes; }

// The pointer leads into `object` and holds only while that value lives unchanged. Anything that
// is not an object gives null as well, so the readers below treat an answer of the wrong shape
// like one whose members are missing.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A member of another type, null included, counts as absent. For required members that is enough,
// since the caller fails on none; where a wrong type must be told from absence, `optional_text` is
// used.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* m = member(object, key);
  if (!m) return std::nullopt;
  return common::json_unsigned(*m);
}

// An optional text member: absent and null are none; any other type is a failure.
std::expected<std::optional<std::string>, RemoteErrorCode> optional_text(const json& object,
                                                                        std::string_view key) {
  const json* m = member(object, key);
  if (!m || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return fail(kRemote);
  return std::optional<std::string>(m->get<std::string>());
}

bool blank(std::string_view s) { return helpers::trim_white_space(s).empty(); }

// The session and its binding for one call.
std::expected<std::pair<AccountSession, std::string>, RemoteErrorCode> session_for(
    const RemoteContext& ctx) {
  // Both parts come from one load, so the binding sent in the header belongs to the session whose
  // endpoint and id are used. A binding that is missing or malformed stops the call before
  // anything is sent.
  auto session = collaboration::load_active_session(ctx);
  if (!session) return fail(session.error());
  auto binding = collaboration::identity_binding_of(*session);
  if (!binding || !collaboration::is_identity_binding(*binding)) {
    return fail(RemoteErrorCode::IntegrityFailure);
  }
  return std::pair{std::move(*session), std::move(*binding)};
}

// The binding goes out with every request, the idempotency key only when the caller has one. The
// streaming call shares this function and adds its `Accept` header afterwards.
http::HeaderList request_headers(std::string_view binding, const std::optional<std::string>& key) {
  http::HeaderList headers;
  if (key) headers.emplace_back(std::string(kIdempotencyHeader), *key);
  headers.emplace_back(std::string(collaboration::kIdentityBindingHeader), std::string(binding));
  return headers;
}

// Makes a single attempt and returns the raw body. Renewal, resending and the ending of sessions
// are left to `editor_call`, so calling this directly would skip them.
std::expected<std::string, RemoteErrorCode> send_once(const RemoteContext& ctx,
                                                      const AccountSession& session,
                                                      std::string_view binding,
                                                      const EditorRequest& request) {
  auto client = platform_client::make_platform_client(session.endpoint, session.id, ctx.credentials);
  if (!client) return fail(kInvalid);
  (*client)->timeout = request.timeout;
  auto answer = platform_client::platform_json_send(**client, request.method, request.path,
                                                    request.body,
                                                    request_headers(binding, request.idempotency_key));
  if (!answer) {
    // The platform's error code and the HTTP status are mapped together to one `RemoteErrorCode`,
    // which is what the callers branch on.
    return fail(collaboration::remote_code_of_platform_error(answer.error().code,
                                                             answer.error().http_status));
  }
  return std::move(answer->body);
}

bool is_session_code(RemoteErrorCode code) {
  return code == RemoteErrorCode::CredentialExpired || code == RemoteErrorCode::AccountIdentityChanged;
}

// A credential answer: an expired credential is renewed once when the transport can; when it
// cannot, the session is ended. The code the call reports.
bool renew(const RemoteContext& ctx, const AccountSession& session) {
  // `refresh` may be unset, so it is tested before the call; a transport without it counts as a
  // failed renewal.
  return ctx.transport.refresh && ctx.transport.refresh(session).has_value();
}

std::expected<json, RemoteErrorCode> read_record(const std::string& body) {
  // An empty body is read as JSON null, so an answer without content is not a parse failure.
  // Readers that need members then fail on it, while calls that ignore the content, such as the
  // cover upload, succeed.
  auto parsed = common::parse_json_no_repeats(body.empty() ? std::string_view("null") : body);
  if (!parsed) return fail(kRemote);
  json value = std::move(*parsed);
  // Unwraps an envelope. {"code":0,"data":{"url":"u"}} gives {"url":"u"}, and so does "data"
  // standing alone. A record such as {"id":3,"data":1} is kept whole, because none of the
  // envelope's other members is there to show that "data" is a wrapper.
  if (value.is_object() && value.contains("data") &&
      (value.size() == 1 || value.contains("code") || value.contains("success") ||
       value.contains("message"))) {
    json data = value["data"];
    return data;
  }
  return value;
}

std::size_t char_count(std::string_view s) { return base::utf8_char_count(s); }

}  // namespace

std::string new_idempotency_key() { return "lorvex-editor-" + common::new_uuid_v4(); }

// The key is derived from `retry_key` rather than drawn anew as in `new_idempotency_key`, so that
// a retry can be matched with the attempt it repeats. Changing the fixed words would change the
// keys derived for retries already under way.
std::string idempotency_key_for_retry(std::string_view retry_key) {
  return "lorvex-editor-" + base::derive_stable_uuid("editor-request", retry_key, "");
}

// The path shared by the calls that do not stream: load the session, send, and on an expired
// credential renew it and, if the request permits, send once more. At most two requests go out.
// The result is the unwrapped record, whose members the caller still has to check.
std::expected<json, RemoteErrorCode> editor_call(const RemoteContext& ctx,
                                                 const EditorRequest& request) {
  auto sb = session_for(ctx);
  if (!sb) return fail(sb.error());
  // These names refer into `sb`. They keep meaning the session of the first attempt, even after a
  // renewal.
  auto& [session, binding] = *sb;
  auto first = send_once(ctx, session, binding, request);
  if (first) return read_record(*first);
  const RemoteErrorCode code = first.error();
  // Renewing a credential would not help with these two codes, so they go straight to the session
  // handler, and its answer is what the caller sees.
  if (code == RemoteErrorCode::PermissionDenied || code == RemoteErrorCode::AccountIdentityChanged) {
    return fail(collaboration::handle_session_error(ctx, session, code));
  }
  if (code != RemoteErrorCode::CredentialExpired) return fail(code);
  if (!renew(ctx, session)) {
    return fail(collaboration::handle_session_error(ctx, session, code));
  }
  // A paid request is not sent twice: the next attempt of the user goes out renewed.
  if (!request.resend_after_renewal) return fail(code);
  // The session is loaded again because the renewal may have changed what is stored; the copy from
  // the first attempt would go out with the old data.
  auto again = session_for(ctx);
  if (!again) return fail(again.error());
  auto second = send_once(ctx, again->first, again->second, request);
  if (second) return read_record(*second);
  // A credential refused straight after renewal is not renewed again, which keeps this from
  // looping. The handler is given the reloaded session, the one that was refused.
  if (is_session_code(second.error())) {
    return fail(collaboration::handle_session_error(ctx, again->first, second.error()));
  }
  return fail(second.error());
}

// --- Writing actions -----------------------------------------------------------------------------

bool is_editor_writing_action(std::string_view action) {
  static const std::set<std::string_view> kActions = {
      "continue", "polish", "rewrite", "expand", "shorten", "translate", "summarize", "outline",
      "mermaid-generate", "create", "review", "kb-generate"};
  return kActions.contains(action);
}

// Checks the parameters in two rounds: first that each key is known and has the right type, then
// the rules on values. An unknown key is refused instead of being dropped, so a new parameter has
// to be added to one of the sets before it can be sent.
std::expected<json, RemoteErrorCode> build_editor_ai_request(const json& params) {
  if (!params.is_object()) return fail(kInvalid);
  static const std::set<std::string_view> kText = {
      "action", "scope", "sourceText", "contextBefore", "contextAfter", "documentTitle",
      "sectionHeading", "sectionContent", "userPrompt", "targetLanguage", "format", "documentVersion"};
  static const std::set<std::string_view> kLists = {"blocksBefore", "blocksAfter"};
  for (const auto& [key, value] : params.items()) {
    if (kText.contains(key)) {
      // Null is accepted for a text parameter and means "not given"; the copy at the end leaves it
      // out. Lists and `blocks` have no such allowance.
      if (!value.is_string() && !value.is_null()) return fail(kInvalid);
    } else if (kLists.contains(key)) {
      if (!value.is_array()) return fail(kInvalid);
      for (const auto& item : value) {
        if (!item.is_string()) return fail(kInvalid);
      }
    } else if (key == "blocks") {
      if (!value.is_array()) return fail(kInvalid);
      for (const auto& block : value) {
        // Only `text` is required of a block. Its other members are not examined and are sent on
        // unchanged.
        if (!block.is_object() || !block.contains("text") || !block["text"].is_string()) {
          return fail(kInvalid);
        }
      }
    } else {
      return fail(kInvalid);
    }
  }
  auto action = text_member(params, "action");
  // A null action passes the type check above, so it is caught here, where `text_member` gives
  // none for it.
  if (!action || !is_editor_writing_action(*action)) return fail(kInvalid);
  // The scope may be left out or null; only a text outside the three words is refused.
  if (auto scope = text_member(params, "scope");
      scope && *scope != "caret" && *scope != "selection" && *scope != "document") {
    return fail(kInvalid);
  }
  // Presence is enough to test, since the loop above has already checked the shape of `blocks`.
  if (*action == "review" && !member(params, "blocks")) return fail(kInvalid);
  json body = json::object();
  // {"action":"polish","scope":null} becomes {"action":"polish"}, so the service never receives a
  // null parameter.
  for (const auto& [key, value] : params.items()) {
    if (!value.is_null()) body[key] = value;
  }
  return body;
}

// Blocks until the stream ends, fails or is cancelled, and calls `on_text` on the calling thread.
// The request is sent once and never repeated, whatever the failure. Text already delivered stays
// with the caller, so a failed or cancelled outcome may follow part of an answer.
StreamOutcome stream_editor_ai(const RemoteContext& ctx, std::string_view run_key, const json& body,
                               const std::atomic<bool>& cancelled,
                               const std::function<void(std::string_view)>& on_text) {
  using Kind = StreamOutcome::Kind;
  const auto failed = [](RemoteErrorCode code) { return StreamOutcome{Kind::failed, code}; };
  if (!key_ok(run_key)) return failed(kInvalid);
  const std::string text_body = body.dump();
  auto sb = session_for(ctx);
  if (!sb) return failed(sb.error());
  auto& [session, binding] = *sb;
  // The code in a cancelled or done outcome only fills the field; `kind` is what tells the result.
  if (cancelled.load()) return {Kind::cancelled, kRemote};
  auto client = platform_client::make_platform_client(session.endpoint, session.id, ctx.credentials);
  if (!client) return failed(kInvalid);
  http::HeaderList headers = request_headers(binding, std::string(run_key));
  headers.emplace_back("Accept", "text/event-stream");
  auto opened = platform_client::platform_stream_post(**client, kStreamPath, text_body,
                                                      std::chrono::milliseconds(0), &cancelled, headers);
  if (!opened) {
    // The flag is also handed to the open call, so a cancel can show up as a failure to open.
    // Reading it first keeps a user's cancel from being reported as a network problem.
    if (cancelled.load()) return {Kind::cancelled, kRemote};
    return failed(RemoteErrorCode::NetworkUnavailable);
  }
  http::StreamingResponse& response = *opened;
  if (response.head.status < 200 || response.head.status > 299) {
    auto text = http::read_body_text(response.body, 65536);
    // If the error body cannot be read, the HTTP status alone decides the code.
    auto error = platform_client::response_error_code(response.head.status, text ? *text : "");
    RemoteErrorCode code = collaboration::remote_code_of_platform_error(error.code, error.http_status);
    if (is_session_code(code)) {
      // After a successful renewal the expired code is still returned and the session is left
      // alone: the caller may start the stream again with the new credential. The session handler
      // is reached only when renewal fails or the account's identity has changed.
      if (code == RemoteErrorCode::CredentialExpired && renew(ctx, session)) return failed(code);
      code = collaboration::handle_session_error(ctx, session, code);
    }
    return failed(code);
  }
  // Kept outside the loop because an event may be split between two chunks; the parser carries the
  // unfinished part over to the next one.
  chat::SseParser parser;
  std::string pending;
  bool any_text = false;
  bool sent = false;
  auto last = std::chrono::steady_clock::now();
  // Empty text is never passed on, so `finish` can call this whether or not anything is waiting.
  const auto flush = [&] {
    if (pending.empty()) return;
    on_text(pending);
    pending.clear();
  };
  // Exits from the loop go through here, so that text held back for coalescing reaches the caller
  // before the outcome does. A plain return would lose the last few pieces.
  const auto finish = [&](StreamOutcome outcome) {
    flush();
    return outcome;
  };
  for (;;) {
    if (cancelled.load()) return finish({Kind::cancelled, kRemote});
    // The wait is cut into steps of 200 ms so that the cancel flag is read about five times a
    // second even while the service is silent. A timeout only starts the next round; it does not
    // end the stream.
    auto chunk = response.body.receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (chunk.kind == http::ChunkKind::timed_out) continue;
    // The connection closing counts as an interruption even when text has arrived, because only a
    // "done" event marks the answer as complete.
    if (chunk.kind != http::ChunkKind::chunk) {
      if (cancelled.load()) return finish({Kind::cancelled, kRemote});
      return finish(failed(RemoteErrorCode::StreamInterrupted));
    }
    for (const auto& event : chat::parse_sse_events(parser, chunk.bytes)) {
      const std::string name = event.event.value_or("");
      if (name == "comment") continue;
      if (name.empty() || name == "message" || name == "token") {
        std::string piece = event.data;
        // Parsed without exceptions: text that is not JSON gives a discarded value, which is
        // neither object nor string, and the raw data is kept. So {"delta":"Hi"}, "Hi" in quotes
        // and a bare Hi all yield Hi. In an object, `text` wins over `delta`, and `delta` over
        // `content`.
        auto parsed = json::parse(event.data, nullptr, false);
        if (parsed.is_object()) {
          if (auto t = text_member(parsed, "text")) piece = *t;
          else if (auto d = text_member(parsed, "delta")) piece = *d;
          else if (auto c = text_member(parsed, "content")) piece = *c;
        } else if (parsed.is_string()) {
          piece = parsed.get<std::string>();
        }
        // An empty piece must not set `any_text`, or an answer made of nothing else would pass as
        // done.
        if (piece.empty()) continue;
        any_text = true;
        pending += piece;
        const auto now = std::chrono::steady_clock::now();
        // The first piece goes out at once so the user sees a quick start; later ones are
        // gathered. With pieces at 0, 10, 20 and 40 ms, the first is delivered alone and the other
        // three together at 40 ms. The clock is looked at only when a piece arrives, so waiting
        // text may stay until the next piece or the end.
        if (!sent || now - last >= kCoalesce) {
          flush();
          sent = true;
          last = now;
        }
      } else if (name == "done") {
        // Completion without any text is a failure, so a done outcome implies that `on_text` was
        // called at least once.
        if (!any_text) return finish(failed(RemoteErrorCode::AiOutputInvalid));
        return finish({Kind::done, kRemote});
      } else if (name == "error") {
        auto parsed = json::parse(event.data, nullptr, false);
        std::optional<RemoteErrorCode> code;
        // Data that is not an object has no `code`, and a word may be unknown to the parser; both
        // leave `code` empty and the general remote failure is reported.
        if (auto word = text_member(parsed, "code")) code = collaboration::parse_remote_error_code(*word);
        return finish(failed(code.value_or(kRemote)));
      } else if (name == "parser_error") {
        return finish(failed(RemoteErrorCode::StreamInterrupted));
      }
    }
  }
}

// --- Images, videos, quotes ----------------------------------------------------------------------

namespace {

// Shared by the image and video requests. The limit applies to the trimmed text in characters, so
// surrounding white space does not count, and 2000 Chinese characters pass although they take
// about 6000 bytes.
std::expected<std::string, RemoteErrorCode> checked_prompt(const json& params) {
  const json* prompt = member(params, "prompt");
  if (!prompt || !prompt->is_string()) return fail(kInvalid);
  std::string p = trimmed(prompt->get<std::string>());
  if (p.empty() || char_count(p) > kMaxPromptChars) return fail(kInvalid);
  return p;
}

}  // namespace

// Returns a cleaned copy: prompt trimmed, null `ratio` and `size` left out. Its own output passes
// the check again unchanged, which lets `generate_editor_image` accept raw and already checked
// requests alike.
std::expected<json, RemoteErrorCode> read_editor_image_request(const json& params) {
  if (!params.is_object()) return fail(kInvalid);
  for (const auto& [key, value] : params.items()) {
    if (key != "prompt" && key != "ratio" && key != "size") return fail(kInvalid);
    // The prompt is left out of this type test because `checked_prompt` does it, and there null is
    // refused.
    if (key != "prompt" && !value.is_null() && !value.is_string()) return fail(kInvalid);
  }
  auto prompt = checked_prompt(params);
  if (!prompt) return fail(prompt.error());
  ordered body;
  body["prompt"] = *prompt;
  for (const char* key : {"ratio", "size"}) {
    if (auto v = text_member(params, key)) body[key] = *v;
  }
  // `ordered_json` and `json` are different types, so the value crosses over by way of its text.
  return json::parse(body.dump());
}

std::expected<json, RemoteErrorCode> generate_editor_image(const RemoteContext& ctx,
                                                           const json& request, std::string_view key) {
  if (!key_ok(key)) return fail(kInvalid);
  auto checked = read_editor_image_request(request);
  if (!checked) return fail(checked.error());
  // Built again as ordered JSON so that the members go out as prompt, ratio, size; plain `json`
  // would sort them by name.
  ordered body;
  body["prompt"] = (*checked)["prompt"];
  for (const char* k : {"ratio", "size"}) {
    if (checked->contains(k)) body[k] = (*checked)[k];
  }
  const std::string text = body.dump();
  if (text.size() > kMaxImageBody) return fail(kInvalid);
  // The final false forbids a resend after renewal. If the credential has expired, the caller gets
  // that code and has to ask again.
  EditorRequest r{"POST", std::string(kImagePath), text, std::string(key), kImageTimeout, false};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  auto url = text_member(*answer, "url");
  auto markdown = text_member(*answer, "markdown");
  auto width = unsigned_member(*answer, "width");
  auto height = unsigned_member(*answer, "height");
  auto model = text_member(*answer, "model");
  // An answer lacking one of the five members is refused as a whole. The sizes must fit 32 bits:
  // 4294967295 passes, 4294967296 does not.
  if (!url || !markdown || !width || !height || !model || blank(*url) || blank(*markdown) ||
      *width > 0xFFFFFFFFu || *height > 0xFFFFFFFFu) {
    return fail(kRemote);
  }
  return json{{"url", *url}, {"markdown", *markdown}, {"width", *width}, {"height", *height}, {"model", *model}};
}

// All three parameters are required here, unlike the image request, where only the prompt is.
// Duration and ratio are limited to fixed choices.
std::expected<json, RemoteErrorCode> read_editor_video_request(const json& params) {
  if (!params.is_object()) return fail(kInvalid);
  for (const auto& [key, value] : params.items()) {
    if (key != "prompt" && key != "durationSeconds" && key != "ratio") return fail(kInvalid);
    if (key == "durationSeconds" && !value.is_null() && !common::json_unsigned(value)) return fail(kInvalid);
    if (key == "ratio" && !value.is_null() && !value.is_string()) return fail(kInvalid);
  }
  auto prompt = checked_prompt(params);
  if (!prompt) return fail(prompt.error());
  auto duration = unsigned_member(params, "durationSeconds");
  // A null duration gets through the loop above and is refused here along with a missing one.
  if (!duration || (*duration != 5 && *duration != 10 && *duration != 15)) return fail(kInvalid);
  auto ratio = text_member(params, "ratio");
  static const std::set<std::string_view> kRatios = {"1:1", "4:3", "3:4", "16:9", "9:16", "21:9"};
  if (!ratio || !kRatios.contains(*ratio)) return fail(kInvalid);
  return json{{"prompt", *prompt}, {"durationSeconds", *duration}, {"ratio", *ratio}};
}

namespace {

// Reads a job for both the start and the later queries, so the two return the same shape.
std::expected<json, RemoteErrorCode> read_video_job(const json& answer) {
  auto id = unsigned_member(answer, "id");
  auto status = text_member(answer, "status");
  auto progress = unsigned_member(answer, "progress");
  if (!id || !status || !progress || *progress > 0xFFFFFFFFu) return fail(kRemote);
  json out{{"id", *id}, {"status", *status}, {"progress", *progress}};
  for (const char* key : {"url", "markdown", "errorCode", "errorMessage"}) {
    auto v = optional_text(answer, key);
    if (!v) return fail(kRemote);
    // Absent and null members both come out as null, so callers find the four keys in every job
    // and need not test for their presence.
    out[key] = *v ? json(**v) : json(nullptr);
  }
  return out;
}

}  // namespace

std::expected<json, RemoteErrorCode> run_editor_video_job(const RemoteContext& ctx,
                                                          const json& request, std::string_view key) {
  if (!key_ok(key)) return fail(kInvalid);
  auto checked = read_editor_video_request(request);
  if (!checked) return fail(checked.error());
  // The members are taken from the checked copy, so the trimmed prompt is sent, in the order
  // written here.
  ordered body;
  body["prompt"] = (*checked)["prompt"];
  body["durationSeconds"] = (*checked)["durationSeconds"];
  body["ratio"] = (*checked)["ratio"];
  EditorRequest r{"POST", std::string(kVideoPath), body.dump(), std::string(key), std::chrono::milliseconds(60'000), false};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  auto job = read_video_job(*answer);
  if (!job) return job;
  // An id of 0 is refused at the start, since later queries build their path from this id and need
  // one that names a job.
  if ((*job)["id"].get<std::uint64_t>() == 0) return fail(kRemote);
  return job;
}

std::expected<json, RemoteErrorCode> get_editor_video_job(const RemoteContext& ctx,
                                                          std::uint64_t job_id) {
  // A query starts nothing new, so it carries no idempotency key. Timeout and resending stay at
  // the defaults of `EditorRequest`. Job 7 is asked for at the video path followed by "/7".
  EditorRequest r{"GET", std::string(kVideoPath) + "/" + std::to_string(job_id), "", std::nullopt};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  return read_video_job(*answer);
}

std::expected<json, RemoteErrorCode> fetch_editor_quote(const RemoteContext& ctx,
                                                        std::string_view action, std::uint64_t chars,
                                                        std::optional<std::uint64_t> duration_seconds) {
  std::string path = std::string(kQuotePath) + "?action=" + std::string(action) + "&chars=" + std::to_string(chars);
  if (duration_seconds) path += "&durationSeconds=" + std::to_string(*duration_seconds);
  EditorRequest r{"GET", path, "", std::nullopt, std::chrono::milliseconds(60'000), false};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  // The order matters: an answer in array form is matched to these names by position.
  static constexpr std::string_view kNames[] = {"available", "reasonCode", "billingEnabled", "estimatedCredits",
                                                "remainingCredits", "maxSourceChars", "maxPromptChars"};
  json record = *answer;
  if (record.is_array()) {
    // An array of another length is refused rather than matched in part, as a shift by one would
    // put values under the wrong names. [true,null,false,12,null,5000,2000] reads as available, no
    // reason, billing off, 12 estimated credits, unknown remaining credits, then the two limits.
    // The checks below then treat both forms alike.
    if (record.size() != 7) return fail(kRemote);
    json object = json::object();
    for (std::size_t i = 0; i < 7; ++i) object[std::string(kNames[i])] = record[i];
    record = object;
  }
  if (!record.is_object()) return fail(kRemote);
  const json* available = member(record, "available");
  const json* billing = member(record, "billingEnabled");
  if (!available || !available->is_boolean() || !billing || !billing->is_boolean()) return fail(kRemote);
  auto estimated = unsigned_member(record, "estimatedCredits");
  auto max_source = unsigned_member(record, "maxSourceChars");
  auto max_prompt = unsigned_member(record, "maxPromptChars");
  if (!estimated || !max_source || !max_prompt) return fail(kRemote);
  auto reason = optional_text(record, "reasonCode");
  if (!reason) return fail(kRemote);
  // Null stands for "not stated" and is kept apart from 0, which would mean that no credits are
  // left. A value that is present but not an unsigned number fails the call.
  json remaining = nullptr;
  if (const json* m = member(record, "remainingCredits"); m && !m->is_null()) {
    auto v = common::json_unsigned(*m);
    if (!v) return fail(kRemote);
    remaining = *v;
  }
  return json{{"available", available->get<bool>()},
              {"reasonCode", *reason ? json(**reason) : json(nullptr)},
              {"billingEnabled", billing->get<bool>()},
              {"estimatedCredits", *estimated},
              {"remainingCredits", remaining},
              {"maxSourceChars", *max_source},
              {"maxPromptChars", *max_prompt}};
}

// --- URL import and articles ---------------------------------------------------------------------

std::expected<std::string, RemoteErrorCode> import_url(const RemoteContext& ctx, std::string_view url) {
  const std::string address = trimmed(url);
  if (address.empty() || char_count(address) > 2048) return fail(kInvalid);
  // Parsing serves only as a check. What is sent is the trimmed address as the user wrote it,
  // fragment included, not a normalised form.
  auto parsed = url::parse_url(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->has_host() ||
      parsed->host.empty()) {
    return fail(kInvalid);
  }
  EditorRequest r{"POST", std::string(kUrlImportPath), json{{"url", address}}.dump(), std::nullopt};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  auto markdown = text_member(*answer, "markdown");
  if (!markdown) return fail(kRemote);
  // A page that gave no text has its own code, so the caller can tell it from an answer of the
  // wrong shape, where `markdown` is missing.
  if (blank(*markdown)) return fail(RemoteErrorCode::UrlImportFailed);
  return *markdown;
}

// Encodes for a form or query value, where a space becomes "+". Other bytes outside the unreserved
// set are written as % and two hex digits, so a character of several bytes takes several groups:
// "a b&中" gives "a+b%26%E4%B8%AD".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed `char`, those from 0x80 up would be negative and the
  // index into `kHex` would fall outside it.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<json, RemoteErrorCode> search_articles(const RemoteContext& ctx,
                                                     const ArticleQuery& query) {
  // Pages are counted from 1. The same limits hold for templates and their records in
  // `page_query`.
  if (query.page_index < 1 || query.page_size < 1 || query.page_size > 50) return fail(kInvalid);
  std::vector<std::string> pairs;
  // A filter that is absent or blank after trimming is left out of the query, so it does not reach
  // the service as an empty value.
  const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    const std::string t = trimmed(*value);
    if (!t.empty()) pairs.push_back(std::string(key) + "=" + form_encode(t));
  };
  add("categoryId", query.category_id);
  // The length is taken after trimming, the same text that `add` sends.
  if (query.keyword && char_count(trimmed(*query.keyword)) > 200) return fail(kInvalid);
  add("keyword", query.keyword);
  pairs.push_back("pageIndex=" + std::to_string(query.page_index));
  pairs.push_back("pageSize=" + std::to_string(query.page_size));
  add("docKind", query.doc_kind);
  if (query.owned_only) pairs.push_back("ownedOnly=true");
  std::string path = std::string(kArticlesPath) + "?";
  // Joins with "&" between pairs but not before the first. Category 7 with keyword "a b", page 1
  // and size 20 gives "categoryId=7&keyword=a+b&pageIndex=1&pageSize=20".
  for (std::size_t i = 0; i < pairs.size(); ++i) path += (i ? "&" : "") + pairs[i];
  auto answer = editor_call(ctx, {"GET", path, "", std::nullopt});
  if (!answer) return fail(answer.error());
  auto total = unsigned_member(*answer, "total");
  const json* items = member(*answer, "items");
  if (!total || !items || !items->is_array()) return fail(kRemote);
  json out_items = json::array();
  for (const auto& item : *items) {
    json row = json::object();
    for (const char* key : {"articleId", "title", "categoryId", "updatedAt"}) {
      auto v = text_member(item, key);
      // One bad row fails the whole page; skipping it would leave a list that does not match what
      // the service sent.
      if (!v) return fail(kRemote);
      row[key] = *v;
    }
    for (const char* key : {"slug", "coverImage", "tenantCode", "docKind"}) {
      auto v = optional_text(item, key);
      if (!v) return fail(kRemote);
      // Missing values become empty text here, whereas the video job and the quote report them as
      // null.
      row[key] = v->value_or("");
    }
    out_items.push_back(std::move(row));
  }
  return json{{"total", *total}, {"items", out_items}};
}

// --- Templates ------------------------------------------------------------------------------------

bool is_remote_id(std::string_view id) {
  // The id is placed in paths and queries without encoding, so this test is what keeps "/", "?"
  // and "&" out of them. Twenty digits are enough for the largest 64-bit value,
  // 18446744073709551615, but the id stays text and its numeric range is not checked.
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Builds the query shared by the template list and the record list. The keyword may have 100
// characters after trimming, half of what the article search allows; a blank one is omitted.
// Keyword "a b", page 2, size 10 gives "keyword=a+b&pageIndex=2&pageSize=10".
std::expected<std::string, RemoteErrorCode> page_query(const std::optional<std::string>& keyword,
                                                       std::uint64_t page_index, std::uint64_t page_size) {
  if (page_index < 1 || page_size < 1 || page_size > 50) return fail(kInvalid);
  std::string query;
  if (keyword) {
    const std::string t = trimmed(*keyword);
    if (char_count(t) > 100) return fail(kInvalid);
    if (!t.empty()) query += "keyword=" + form_encode(t) + "&";
  }
  query += "pageIndex=" + std::to_string(page_index) + "&pageSize=" + std::to_string(page_size);
  return query;
}

// Reads the part that a template has in common between the list and the single view.
// `get_remote_template` adds to the row it returns.
std::expected<json, RemoteErrorCode> read_summary(const json& item) {
  json row = json::object();
  for (const char* key : {"templateId", "title", "datasetName", "updatedAt"}) {
    auto v = text_member(item, key);
    if (!v) return fail(kRemote);
    row[key] = *v;
  }
  const json* placeholders = member(item, "placeholders");
  json list = json::array();
  // Without `placeholders` the list is empty. When the member is there it has to be an array of
  // texts, so null is refused.
  if (placeholders) {
    if (!placeholders->is_array()) return fail(kRemote);
    for (const auto& p : *placeholders) {
      if (!p.is_string()) return fail(kRemote);
      list.push_back(p);
    }
  }
  row["placeholders"] = list;
  return row;
}

// Checks the frame of a page and leaves each row to `row`, whose error is passed on and ends the
// reading. Order is kept, and `total` is reported as received, not compared with the number of
// items.
std::expected<json, RemoteErrorCode> read_page(const json& answer,
                                               const std::function<std::expected<json, RemoteErrorCode>(const json&)>& row) {
  auto total = unsigned_member(answer, "total");
  const json* items = member(answer, "items");
  if (!total || !items || !items->is_array()) return fail(kRemote);
  json out = json::array();
  for (const auto& item : *items) {
    auto r = row(item);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return json{{"total", *total}, {"items", out}};
}

}  // namespace

std::expected<json, RemoteErrorCode> list_remote_templates(const RemoteContext& ctx,
                                                           const std::optional<std::string>& keyword,
                                                           std::uint64_t page_index, std::uint64_t page_size) {
  auto query = page_query(keyword, page_index, page_size);
  if (!query) return fail(query.error());
  auto answer = editor_call(ctx, {"GET", std::string(kTemplatesPath) + "?" + *query, "", std::nullopt});
  if (!answer) return fail(answer.error());
  return read_page(*answer, read_summary);
}

std::expected<json, RemoteErrorCode> get_remote_template(const RemoteContext& ctx,
                                                         std::string_view template_id) {
  if (!is_remote_id(template_id)) return fail(kInvalid);
  auto answer = editor_call(ctx, {"GET", std::string(kTemplatesPath) + "/" + std::string(template_id), "", std::nullopt});
  if (!answer) return fail(answer.error());
  // The summary reader picks out its own members and ignores the rest, so the same answer is read
  // a second time below for the text and the fields.
  auto row = read_summary(*answer);
  if (!row) return row;
  auto markdown = text_member(*answer, "markdown");
  if (!markdown) return fail(kRemote);
  (*row)["markdown"] = *markdown;
  json fields = json::array();
  // A template without `fields` gives an empty array; a field that is there needs both texts, or
  // the call fails.
  if (const json* f = member(*answer, "fields")) {
    if (!f->is_array()) return fail(kRemote);
    for (const auto& field : *f) {
      auto placeholder = text_member(field, "placeholder");
      auto label = text_member(field, "label");
      if (!placeholder || !label) return fail(kRemote);
      fields.push_back(json{{"placeholder", *placeholder}, {"label", *label}});
    }
  }
  (*row)["fields"] = fields;
  return row;
}

std::expected<json, RemoteErrorCode> list_template_records(const RemoteContext& ctx,
                                                           std::string_view template_id,
                                                           const std::optional<std::string>& keyword,
                                                           std::uint64_t page_index, std::uint64_t page_size) {
  if (!is_remote_id(template_id)) return fail(kInvalid);
  auto query = page_query(keyword, page_index, page_size);
  if (!query) return fail(query.error());
  auto answer = editor_call(ctx, {"GET", std::string(kTemplatesPath) + "/" + std::string(template_id) + "/records?" + *query, "", std::nullopt});
  if (!answer) return fail(answer.error());
  // Record rows have other members than templates, so the row reader is given here, while the
  // frame is still checked by `read_page`.
  return read_page(*answer, [](const json& item) -> std::expected<json, RemoteErrorCode> {
    json row = json::object();
    for (const char* key : {"recordId", "title", "summary"}) {
      auto v = text_member(item, key);
      if (!v) return fail(kRemote);
      row[key] = *v;
    }
    return row;
  });
}

std::expected<json, RemoteErrorCode> render_remote_template(const RemoteContext& ctx,
                                                            std::string_view template_id,
                                                            const std::vector<std::string>& record_ids) {
  // Between 1 and 50 records are taken at a time; an empty list is refused before anything is
  // sent.
  if (!is_remote_id(template_id) || record_ids.empty() || record_ids.size() > 50) return fail(kInvalid);
  std::set<std::string> seen;
  for (const auto& id : record_ids) {
    // `insert` reports whether the id was new, so a repeated id is refused: {"4","7","4"} fails at
    // the third.
    if (!is_remote_id(id) || !seen.insert(id).second) return fail(kInvalid);
  }
  EditorRequest r{"POST", std::string(kTemplatesPath) + "/" + std::string(template_id) + "/render",
                  json{{"recordIds", record_ids}}.dump(), std::nullopt};
  auto answer = editor_call(ctx, r);
  if (!answer) return fail(answer.error());
  const json* items = member(*answer, "items");
  if (!items || !items->is_array()) return fail(kRemote);
  json out = json::array();
  for (const auto& item : *items) {
    json row = json::object();
    for (const char* key : {"recordId", "title", "markdown"}) {
      auto v = text_member(item, key);
      if (!v) return fail(kRemote);
      row[key] = *v;
    }
    // Errors of one record are handed on beside its text and do not fail the call, so the caller
    // has to look at them row by row.
    json errors = json::array();
    if (const json* e = member(item, "errors")) {
      if (!e->is_array()) return fail(kRemote);
      for (const auto& x : *e) {
        if (!x.is_string()) return fail(kRemote);
        errors.push_back(x);
      }
    }
    row["errors"] = errors;
    out.push_back(std::move(row));
  }
  return json{{"items", out}};
}

// --- Sharing --------------------------------------------------------------------------------------

namespace {

// Shared by both platforms. Without a `channels` member the list is empty; an entry lacking its id
// or name fails the reading.
std::expected<json, RemoteErrorCode> read_channels(const json& object) {
  json out = json::array();
  if (const json* list = member(object, "channels")) {
    if (!list->is_array()) return fail(kRemote);
    for (const auto& c : *list) {
      auto id = text_member(c, "channelAccountId");
      auto name = text_member(c, "name");
      if (!id || !name) return fail(kRemote);
      out.push_back(json{{"channelAccountId", *id}, {"name", *name}});
    }
  }
  return out;
}

}  // namespace

std::expected<json, RemoteErrorCode> get_share_options(const RemoteContext& ctx,
                                                       const std::optional<std::string>& article_id) {
  std::string path(kShareOptionsPath);
  // Without an article the options are asked for in general. A given id must pass the digit test,
  // as it goes into the query unencoded.
  if (article_id) {
    if (!is_remote_id(*article_id)) return fail(kInvalid);
    path += "?wikiArticleId=" + *article_id;
  }
  auto answer = editor_call(ctx, {"GET", path, "", std::nullopt});
  if (!answer) return fail(answer.error());
  const json& a = *answer;
  const json* can = member(a, "canShare");
  const json* approval = member(a, "approvalRequired");
  const json* published = member(a, "articlePublished");
  if (!can || !can->is_boolean() || !approval || !approval->is_boolean() || !published ||
      !published->is_boolean()) {
    return fail(kRemote);
  }
  auto reason = optional_text(a, "unavailableReason");
  if (!reason) return fail(kRemote);
  const json* wechat = member(a, "wechat");
  const json* weibo = member(a, "weibo");
  // These defaults stand when the service leaves out a platform or sends null for it. The result
  // thus has the same keys in each case, and `publish_and_share_article` relies on this when it
  // reads the blocker without testing for it.
  json wechat_out{{"channels", json::array()}, {"autoPublish", false}, {"blocker", nullptr}};
  json weibo_out{{"channels", json::array()}};
  if (wechat && wechat->is_object()) {
    auto channels = read_channels(*wechat);
    if (!channels) return fail(channels.error());
    wechat_out["channels"] = *channels;
    if (const json* auto_publish = member(*wechat, "autoPublish")) {
      // Once a platform is present as an object its members are checked strictly; the defaults
      // cover absence, not wrong types.
      if (!auto_publish->is_boolean()) return fail(kRemote);
      wechat_out["autoPublish"] = *auto_publish;
    }
    auto blocker = optional_text(*wechat, "blocker");
    if (!blocker) return fail(kRemote);
    if (*blocker) wechat_out["blocker"] = **blocker;
  }
  if (weibo && weibo->is_object()) {
    auto channels = read_channels(*weibo);
    if (!channels) return fail(channels.error());
    weibo_out["channels"] = *channels;
  }
  return json{{"canShare", can->get<bool>()},
              {"unavailableReason", *reason ? json(**reason) : json(nullptr)},
              {"approvalRequired", approval->get<bool>()},
              {"articlePublished", published->get<bool>()},
              {"wechat", wechat_out},
              {"weibo", weibo_out}};
}

// The steps run in a fixed order: for WeChat the options and, if needed, the cover; then
// publishing; then sharing. A failure ends the call there, and nothing here takes back the earlier
// steps, so an error from the share step can leave the article published. Callers should not read
// a failure as "nothing happened".
std::expected<json, RemoteErrorCode> publish_and_share_article(
    const RemoteContext& ctx, std::string_view article_id, std::string_view target,
    const std::vector<std::string>& channel_account_ids, const std::optional<ShareCover>& cover) {
  if (!is_remote_id(article_id) || (target != "wechat" && target != "weibo")) return fail(kInvalid);
  const std::string article(article_id);
  bool cover_uploaded = false;
  // Weibo skips this block, so a given cover is ignored for it and `coverUploaded` stays false.
  if (target == "wechat") {
    auto options = get_share_options(ctx, article);
    if (!options) return fail(options.error());
    // Null when nothing stands in the way; it then equals neither word below. The reference leads
    // into `options` and must not outlive this block.
    const json& blocker = (*options)["wechat"]["blocker"];
    if (blocker == "title_too_long") return fail(RemoteErrorCode::ShareTitleTooLong);
    if (blocker == "cover_required") {
      // The missing cover is reported before publishing, so the user can supply one while the
      // article is still untouched by this call.
      if (!cover) return fail(RemoteErrorCode::ShareCoverRequired);
      const json body{{"fileName", cover->file_name},
                      {"mime", cover->mime},
                      {"contentBase64", helpers::base64_encode(cover->bytes, helpers::Base64Alphabet::Standard, true)}};
      auto uploaded = editor_call(ctx, {"PUT", std::string(kArticlesPath) + "/" + article + "/cover", body.dump(), std::nullopt});
      // A cover that already exists meets the requirement, so the work goes on, with
      // `coverUploaded` left false because this call did not put it there. Other upload errors
      // stop it before publishing.
      if (uploaded) cover_uploaded = true;
      else if (uploaded.error() != RemoteErrorCode::ShareCoverExists) return fail(uploaded.error());
    }
  }
  auto published = editor_call(ctx, {"POST", std::string(kArticlesPath) + "/" + article + "/publish", "{}", std::nullopt});
  if (!published) return fail(published.error());
  auto status = text_member(*published, "status");
  auto published_id = text_member(*published, "wikiArticleId");
  const json* already = member(*published, "alreadyPublished");
  // The answer has to confirm that this very article is published before it is shared. An article
  // published earlier is fine: `alreadyPublished` must be a boolean, but either value lets the
  // sharing proceed.
  if (!status || *status != "published" || !published_id || *published_id != article || !already ||
      !already->is_boolean()) {
    return fail(kRemote);
  }
  const json body{{"confirmed", true}, {"channelAccountIds", channel_account_ids}};
  auto shared = editor_call(ctx, {"POST", std::string(kArticlesPath) + "/" + article + "/share/" + std::string(target), body.dump(), std::nullopt});
  if (!shared) return fail(shared.error());
  auto share_status = text_member(*shared, "status");
  auto batch = text_member(*shared, "batchId");
  // Handed to the caller as it is. It is no error here, so a successful return does not by itself
  // mean that the outcome of the deliveries is known.
  const json* unknown = member(*shared, "unknownResult");
  const json* deliveries = member(*shared, "deliveries");
  if (!share_status || !batch || !unknown || !unknown->is_boolean() || !deliveries || !deliveries->is_array()) {
    return fail(kRemote);
  }
  json out_deliveries = json::array();
  // The deliveries are reported with their own status and none of these is judged here; only a
  // missing member fails the call.
  for (const auto& d : *deliveries) {
    auto id = text_member(d, "deliveryId");
    auto provider = text_member(d, "provider");
    auto s = text_member(d, "status");
    if (!id || !provider || !s) return fail(kRemote);
    out_deliveries.push_back(json{{"deliveryId", *id}, {"provider", *provider}, {"status", *s}});
  }
  return json{{"wikiArticleId", article},
              {"alreadyPublished", already->get<bool>()},
              {"batchId", *batch},
              {"status", *share_status},
              {"deliveries", out_deliveries},
              {"unknownResult", unknown->get<bool>()},
              {"coverUploaded", cover_uploaded}};
}

// Gives a type only when the file name and the content agree: "a.PNG" holding PNG data gives
// "image/png", while "a.png" holding JPEG data gives none. A caller that gets none cannot tell
// which test failed.
std::optional<std::string> detect_image_mime(std::string_view file_name,
                                             const std::vector<std::uint8_t>& bytes) {
  const std::size_t dot = file_name.find_last_of('.');
  // Refuses names without an extension, names such as ".png" that have nothing before the dot, and
  // names ending in a dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return std::nullopt;
  const std::string ext = helpers::ascii_lower(file_name.substr(dot + 1));
  std::string by_name;
  if (ext == "jpg" || ext == "jpeg") by_name = "image/jpeg";
  else if (ext == "png") by_name = "image/png";
  else if (ext == "gif") by_name = "image/gif";
  else if (ext == "webp") by_name = "image/webp";
  else return std::nullopt;
  auto type = helpers::sniff_image_type(bytes);
  if (!type) return std::nullopt;
  const std::string by_content(helpers::image_type_mime(*type));
  // The size is tested along with the type, so a picture of a known kind that is too large also
  // gives none.
  if (by_content != by_name || bytes.size() > kMaxCoverBytes) return std::nullopt;
  return by_name;
}

}  // namespace lorvex::remote_editor
