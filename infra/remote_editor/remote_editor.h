// PROVISIONAL: the client of the remote wiki's editor, template and sharing endpoints, built on
// the provisional remote-call gate (infra/collaboration/remote_gate.h) until the platform's own
// specification of these calls exists. Every call loads the vault's active account session,
// checks its identity binding (64 lower-case hexadecimal characters) and sends the request with
// the session's credential, the binding and, for requests that create something, an
// idempotency key. Answers are read strictly: a repeated key, a missing member or a member of
// the wrong type is REMOTE_FAILURE. Answers may arrive as the record itself or wrapped in a
// {"data": record} envelope.
//
// Requests that start paid work (the image, the video job, the stream) are never sent twice by
// the client: after an expired credential the session is renewed or ended and the call fails,
// so the user's next attempt goes out (with the same idempotency key when it is a retry).
// Reading calls (templates, articles, share options, video job polls, URL import) renew an
// expired credential once and send again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/collaboration/remote_gate.h"

namespace lorvex::remote_editor {

using chat::RemoteErrorCode;
using collaboration::AccountSession;
using collaboration::RemoteContext;

inline constexpr std::string_view kStreamPath = "/api/v1/lorvex/wiki/ai/editor/stream";
inline constexpr std::string_view kImagePath = "/api/v1/lorvex/wiki/ai/editor/image";
inline constexpr std::string_view kVideoPath = "/api/v1/lorvex/wiki/ai/editor/video";
inline constexpr std::string_view kQuotePath = "/api/v1/lorvex/wiki/ai/editor/quote";
inline constexpr std::string_view kUrlImportPath = "/api/v1/lorvex/wiki/url-import";
inline constexpr std::string_view kArticlesPath = "/api/v1/lorvex/wiki/articles";
inline constexpr std::string_view kShareOptionsPath = "/api/v1/lorvex/wiki/share/options";
inline constexpr std::string_view kTemplatesPath = "/api/v1/lorvex/wiki/templates";
inline constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";

// "lorvex-editor-" and a UUID: a new random one, or the one derived from a caller's retry key
// (the same retry key always gives the same idempotency key).
std::string new_idempotency_key();
std::string idempotency_key_for_retry(std::string_view retry_key);

// --- The call through the gate -----------------------------------------------------------------

struct EditorRequest {
  std::string method = "GET";
  std::string path;  // with its query
  std::string body;  // JSON text; empty for none
  std::optional<std::string> idempotency_key;
  std::chrono::milliseconds timeout{60'000};
  bool resend_after_renewal = true;
};

// The answer's record (the "data" member of an envelope, else the whole answer).
std::expected<nlohmann::json, RemoteErrorCode> editor_call(const RemoteContext& ctx,
                                                           const EditorRequest& request);

// --- Writing actions -----------------------------------------------------------------------------

// The twelve writing actions the stream accepts.
bool is_editor_writing_action(std::string_view action);
// The request body of a writing action from the page's params: "action" one of the writing
// actions, the scope and texts as strings, block lists as string arrays; INVALID_INPUT for
// anything else (unknown keys are refused).
std::expected<nlohmann::json, RemoteErrorCode> build_editor_ai_request(const nlohmann::json& params);

// How a stream ended.
struct StreamOutcome {
  enum class Kind { done, cancelled, failed } kind = Kind::failed;
  RemoteErrorCode code = RemoteErrorCode::RemoteFailure;
};

// Streams one writing action: `on_text` receives the text as it arrives, coalesced so that it is
// called when nothing was sent yet or at least 33 ms passed since the last call (the rest comes
// in `flush` at the end); `cancelled` is read before every read of at most 8192 bytes.
StreamOutcome stream_editor_ai(const RemoteContext& ctx, std::string_view run_key,
                               const nlohmann::json& body, const std::atomic<bool>& cancelled,
                               const std::function<void(std::string_view)>& on_text);

// --- Images, videos, quotes ----------------------------------------------------------------------

// The image request read from the page's params (prompt required, ratio and size optional; no
// other key), prompt trimmed and 1..2000 characters.
std::expected<nlohmann::json, RemoteErrorCode> read_editor_image_request(const nlohmann::json& params);
std::expected<nlohmann::json, RemoteErrorCode> generate_editor_image(const RemoteContext& ctx,
                                                                     const nlohmann::json& request,
                                                                     std::string_view key);

// The video request: prompt (trimmed, 1..2000 characters), durationSeconds 5, 10 or 15, ratio one
// of 1:1, 4:3, 3:4, 16:9, 9:16, 21:9.
std::expected<nlohmann::json, RemoteErrorCode> read_editor_video_request(const nlohmann::json& params);
std::expected<nlohmann::json, RemoteErrorCode> run_editor_video_job(const RemoteContext& ctx,
                                                                    const nlohmann::json& request,
                                                                    std::string_view key);
std::expected<nlohmann::json, RemoteErrorCode> get_editor_video_job(const RemoteContext& ctx,
                                                                    std::uint64_t job_id);

std::expected<nlohmann::json, RemoteErrorCode> fetch_editor_quote(
    const RemoteContext& ctx, std::string_view action, std::uint64_t chars,
    std::optional<std::uint64_t> duration_seconds);

// --- URL import and articles ---------------------------------------------------------------------

std::expected<std::string, RemoteErrorCode> import_url(const RemoteContext& ctx, std::string_view url);

struct ArticleQuery {
  std::optional<std::string> category_id;
  std::optional<std::string> keyword;
  std::uint64_t page_index = 1;
  std::uint64_t page_size = 20;
  std::optional<std::string> doc_kind;
  bool owned_only = false;
};
// application/x-www-form-urlencoded, as the WHATWG URL standard writes it.
std::string form_encode(std::string_view text);
std::expected<nlohmann::json, RemoteErrorCode> search_articles(const RemoteContext& ctx,
                                                               const ArticleQuery& query);

// --- Templates ------------------------------------------------------------------------------------

bool is_remote_id(std::string_view id);  // 1 to 20 ASCII digits
std::expected<nlohmann::json, RemoteErrorCode> list_remote_templates(
    const RemoteContext& ctx, const std::optional<std::string>& keyword, std::uint64_t page_index,
    std::uint64_t page_size);
std::expected<nlohmann::json, RemoteErrorCode> get_remote_template(const RemoteContext& ctx,
                                                                   std::string_view template_id);
std::expected<nlohmann::json, RemoteErrorCode> list_template_records(
    const RemoteContext& ctx, std::string_view template_id, const std::optional<std::string>& keyword,
    std::uint64_t page_index, std::uint64_t page_size);
// items of {recordId, title, markdown, errors}.
std::expected<nlohmann::json, RemoteErrorCode> render_remote_template(
    const RemoteContext& ctx, std::string_view template_id, const std::vector<std::string>& record_ids);

// --- Sharing --------------------------------------------------------------------------------------

std::expected<nlohmann::json, RemoteErrorCode> get_share_options(
    const RemoteContext& ctx, const std::optional<std::string>& article_id);

struct ShareCover {
  std::string file_name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
// For wechat: the options' blocker decides (title_too_long fails; cover_required uploads the
// cover, an existing one is fine); then publish, then share. The outcome: wikiArticleId,
// alreadyPublished, batchId, status, deliveries, unknownResult, coverUploaded.
std::expected<nlohmann::json, RemoteErrorCode> publish_and_share_article(
    const RemoteContext& ctx, std::string_view article_id, std::string_view target,
    const std::vector<std::string>& channel_account_ids, const std::optional<ShareCover>& cover);

// The cover check of sharing: extension, signature and size (at most 5 MiB) agree; the type.
std::optional<std::string> detect_image_mime(std::string_view file_name,
                                             const std::vector<std::uint8_t>& bytes);

}  // namespace lorvex::remote_editor
