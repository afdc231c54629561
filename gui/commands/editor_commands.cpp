// The editor's remote commands: remote-data confirmations, AI writing runs streamed as events
// and their cancel, quotes, images and video jobs, URL import, article search, share options and
// the publish and share run; and the template commands. Each builds its remote context from the
// open vault (the account session lives there) and goes through the provisional remote editor
// client (infra/remote_editor); errors come from map_editor_error.
//
// Images and video jobs keep one idempotency key per job: a page that retries a failed request
// sends the same `retryKey`, from which the same key is derived, so the platform never starts a
// second paid job for one request. URL import refuses addresses that name this machine or a
// private network before anything is sent.
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/utf8.h"
#include "core/helpers/ip_address.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "gui/command_family.h"
#include "gui/commands/collaboration_support.h"
#include "gui/commands/editor_remote.h"
#include "gui/editor_files.h"
#include "gui/events.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/document_sync.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/http/public_host_resolver.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_covers.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/sync_entry.h"
#include "infra/remote_editor/remote_editor.h"
#include "infra/web_search/page_fetcher.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace re = remote_editor;
namespace k = i18n::keys::backend;

// Checks the page's arguments, calls the remote editor client with a context built from the open
// vault, and turns the answer or error into a command result. Where a command needs a
// confirmation, editor_remote_confirmation issues it first and the command checks it before
// calling the platform. An AI run returns at once and reports through events from its own thread.
// That thread and the cancel command meet in the request registry: requests_mutex guards the map
// of runs, and each run's mutex guards its finished flag and the order of its events. The share
// commands refresh the stored binding, read it again, and only then judge it.
CommandError invalid_request() { return map_editor_error(chat::RemoteErrorCode::InvalidInput); }

// Gives no value for anything json_unsigned does not accept and for numbers above max. With the
// default max, 4294967295 passes and 4294967296 is refused. A caller that needs the full 64-bit
// range passes a larger max.
std::optional<std::uint64_t> unsigned_arg(const json& value, std::uint64_t max = 0xFFFFFFFFu) {
  auto v = common::json_unsigned(value);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// --- Confirmations -----------------------------------------------------------------------------

CommandResult editor_remote_confirmation(CommandContext& ctx,
                                         const args::editor_remote_confirmation& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The kind is trimmed before it is parsed, so surrounding white space does not matter. A name
    // that is not a known kind is refused before any confirmation is issued.
    auto kind = parse_editor_remote_kind(helpers::trim_white_space(args.kind));
    if (!kind) return std::unexpected(invalid_request());
    auto issued = issue_editor_confirmation(*ctx.state.editor_requests, v, *kind);
    if (!issued) return std::unexpected(std::move(issued.error()));
    return std::move(*issued);
  });
}

// --- AI writing --------------------------------------------------------------------------------

void emit_terminal(const AppState& state, const std::string& request_id, EditorRequestFlags& run,
                   AppEvent event, json payload) {
  // The first caller to get here ends the run and later calls do nothing, so the page gets one
  // closing event even when cancel and the worker finish together. The event is sent with the lock
  // still held: the token callback takes the same lock and checks finished, so no token can follow
  // the closing event.
  std::lock_guard lock(run.mutex);
  if (run.finished) return;
  run.finished = true;
  emit_app_event(*state.events, event, std::move(payload));
  (void)request_id;
}

json error_payload(const std::string& request_id, chat::RemoteErrorCode code) {
  // The code and texts come from the same mapping as ordinary command errors. The three flags are
  // worked out from the remote code itself, so the page can tell a broken stream, a lost session
  // and used-up credit apart without comparing codes. Two different codes set sessionExpired.
  const CommandError e = map_editor_error(code);
  return json{{"requestId", request_id},
              {"code", e.code},
              {"messageKey", e.message_key},
              {"message", e.message},
              {"interrupted", code == chat::RemoteErrorCode::StreamInterrupted},
              {"sessionExpired", code == chat::RemoteErrorCode::CredentialExpired ||
                                     code == chat::RemoteErrorCode::AccountIdentityChanged},
              {"credits", code == chat::RemoteErrorCode::AiCreditExceeded}};
}

CommandResult editor_ai_run(CommandContext& ctx, const args::editor_ai_run& args) {
  const std::string& request_id = args.requestId;
  if (request_id.empty()) return std::unexpected(invalid_request());
  // The request body is built before the vault is looked up, so malformed parameters are reported
  // even when no vault is open.
  auto body = re::build_editor_ai_request(args.params);
  if (!body) return std::unexpected(map_editor_error(body.error()));
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto& registry = *ctx.state.editor_requests;
  // Checked before the run is registered, so a refused confirmation leaves no entry behind and the
  // same request id can be used again.
  if (auto checked =
          check_editor_confirmation(registry, **vault, args.confirmationId, EditorRemoteKind::ai);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Shared by the registry and the worker thread, so the flags outlive whichever of the two lets
  // go first.
  auto run = std::make_shared<EditorRequestFlags>();
  {
    // The lookup and the insert happen under one lock, so two calls with the same id cannot both
    // register. The entry is made before the thread starts; otherwise a cancel sent straight away
    // could find nothing to stop.
    std::lock_guard lock(registry.requests_mutex);
    if (registry.requests.contains(request_id)) return std::unexpected(invalid_request());
    registry.requests.emplace(request_id, run);
  }
  // The detached thread can outlive this call and its ctx, so it works on its own copy of the
  // state and captures no reference to ctx.
  const AppState state = ctx.state;
  // The context holds the vault handle, which keeps the vault object alive while the text streams.
  auto remote = editor_remote_context(state, *vault);
  try {
    // The lambda is mutable because the worker resets its captured context at the end; without
    // that the captures would be const.
    std::thread([state, remote, run, request_id, body = std::move(*body)]() mutable {
      // A writing run takes no retry key, so each run gets a new idempotency key.
      const std::string key = re::new_idempotency_key();
      auto outcome =
          re::stream_editor_ai(remote, key, body, run->cancel, [&](std::string_view text) {
            // Locked for each piece of text, so a cancel cannot slip in between the check and the
            // event. Text that arrives after the run has been closed is dropped.
            std::lock_guard lock(run->mutex);
            if (run->finished) return;
            emit_app_event(*state.events, AppEvent::EditorAiToken,
                           json{{"requestId", request_id}, {"text", text}});
          });
      // A failure after a cancel is not shown as an error. Failed with cancel set goes to the
      // other branch and is sent as done with cancelled true; a stream that ended normally is sent
      // as done with cancelled false. If the cancel command has already closed the run, neither
      // event goes out.
      if (outcome.kind == re::StreamOutcome::Kind::failed && !run->cancel.load()) {
        emit_terminal(state, request_id, *run, AppEvent::EditorAiError,
                      error_payload(request_id, outcome.code));
      } else {
        emit_terminal(state, request_id, *run, AppEvent::EditorAiDone,
                      json{{"requestId", request_id},
                           {"cancelled", outcome.kind != re::StreamOutcome::Kind::done}});
      }
      // Releases the vault before the run leaves the registry, so once the entry is gone this
      // context no longer keeps the vault alive.
      remote.vault.reset();
      std::lock_guard lock(state.editor_requests->requests_mutex);
      auto it = state.editor_requests->requests.find(request_id);
      // Comparing the pointers makes the worker erase its own entry only; another run registered
      // under the same id would stay.
      if (it != state.editor_requests->requests.end() && it->second == run)
        state.editor_requests->requests.erase(it);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started. No worker will then
    // remove the entry, so it is removed here; left in place, it would make every later try with
    // this id fail as a duplicate.
    std::lock_guard lock(registry.requests_mutex);
    registry.requests.erase(request_id);
    return std::unexpected(command_error("IO_ERROR", k::error::io_error_a1ac6baaaf,
                                         k::next::io_error_fd9dbdc0ad, true));
  }
  // Null means only that the run has started. Text, errors and the end arrive as events that carry
  // the request id.
  return json(nullptr);
}

CommandResult editor_ai_cancel(CommandContext& ctx, const args::editor_ai_cancel& args) {
  // The pointer is copied out so that the registry lock is released before the run's own lock is
  // taken; the two are not held together. The copy also keeps the flags alive if the worker erases
  // the entry meanwhile.
  std::shared_ptr<EditorRequestFlags> run;
  {
    auto& registry = *ctx.state.editor_requests;
    std::lock_guard lock(registry.requests_mutex);
    auto it = registry.requests.find(args.requestId);
    // An unknown id counts as success: the run may have ended just before the cancel arrived.
    if (it == registry.requests.end()) return json(nullptr);
    run = it->second;
  }
  // The flag asks the stream to stop, and the closing event is sent without waiting for that, so
  // the page sees the cancel at once. If the worker has already closed the run, emit_terminal
  // sends nothing more.
  run->cancel.store(true);
  emit_terminal(ctx.state, args.requestId, *run, AppEvent::EditorAiDone,
                json{{"requestId", args.requestId}, {"cancelled", true}});
  return json(nullptr);
}

// --- Quotes, images, videos --------------------------------------------------------------------

CommandResult editor_ai_quote(CommandContext& ctx, const args::editor_ai_quote& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    std::string action;
    // The two media actions are compared after trimming and passed on trimmed, so " image-generate
    // " is accepted. A writing action is tested and passed on exactly as given.
    const std::string_view trimmed = helpers::trim_white_space(args.action);
    if (trimmed == "image-generate" || trimmed == "video-generate")
      action = trimmed;
    else if (re::is_editor_writing_action(args.action))
      action = args.action;
    else
      return std::unexpected(invalid_request());
    auto chars = unsigned_arg(args.chars);
    if (!chars) return std::unexpected(invalid_request());
    std::optional<std::uint64_t> duration;
    // A JSON null counts as no duration. A real value is accepted only for video-generate, and
    // only as 5, 10 or 15: 10 with image-generate is refused, and so is 7 with video-generate. A
    // video quote without a duration goes through with none.
    if (args.durationSeconds && !args.durationSeconds->is_null()) {
      duration = unsigned_arg(*args.durationSeconds);
      if (!duration || action != "video-generate" ||
          (*duration != 5 && *duration != 10 && *duration != 15)) {
        return std::unexpected(invalid_request());
      }
    }
    // The callback receives only a reference to the vault, while the remote context needs the
    // owning handle, so the handle is fetched from the slot and checked again. The other commands
    // here do the same.
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto quote =
        re::fetch_editor_quote(editor_remote_context(ctx.state, *vault), action, *chars, duration);
    if (!quote) return std::unexpected(map_editor_error(quote.error()));
    return std::move(*quote);
  });
}

// The idempotency key of one image or video request: derived from the page's retry key (the same
// for every attempt of one job), else new.
std::expected<std::string, CommandError> request_key(const std::optional<std::string>& retry_key) {
  if (!retry_key) return re::new_idempotency_key();
  const std::string_view key = helpers::trim_white_space(*retry_key);
  // A blank key is refused rather than replaced by a new one, since a new key would make the retry
  // look like a different job. The limit is 100 bytes after trimming. " job-7 " and "job-7" lead
  // to the same idempotency key.
  if (key.empty() || key.size() > 100) return std::unexpected(invalid_request());
  return re::idempotency_key_for_retry(key);
}

CommandResult editor_ai_image(CommandContext& ctx, const args::editor_ai_image& args) {
  // The confirmation id may be missing, null or a string; a value of any other JSON type is
  // refused.
  if (args.confirmationId && !args.confirmationId->is_null() && !args.confirmationId->is_string()) {
    return std::unexpected(invalid_request());
  }
  auto request = re::read_editor_image_request(args.params);
  if (!request) return std::unexpected(map_editor_error(request.error()));
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    // The key is settled before the remote call, so a bad retry key is refused without starting a
    // job.
    auto key = request_key(args.retryKey);
    if (!key) return std::unexpected(std::move(key.error()));
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto image =
        re::generate_editor_image(editor_remote_context(ctx.state, *vault), *request, *key);
    if (!image) return std::unexpected(map_editor_error(image.error()));
    return std::move(*image);
  });
}

CommandResult editor_ai_video(CommandContext& ctx, const args::editor_ai_video& args) {
  // Like the image request, the parameters are read before the vault is entered, so malformed ones
  // are refused first.
  auto request = re::read_editor_video_request(args.params);
  if (!request) return std::unexpected(map_editor_error(request.error()));
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // The confirmation must be one for ai_video. It is checked before the idempotency key is made
    // and before the job is sent.
    if (auto c = check_editor_confirmation(*ctx.state.editor_requests, v, args.confirmationId,
                                           EditorRemoteKind::ai_video);
        !c) {
      return std::unexpected(std::move(c.error()));
    }
    auto key = request_key(args.retryKey);
    if (!key) return std::unexpected(std::move(key.error()));
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto job = re::run_editor_video_job(editor_remote_context(ctx.state, *vault), *request, *key);
    if (!job) return std::unexpected(map_editor_error(job.error()));
    return std::move(*job);
  });
}

CommandResult editor_ai_video_job(CommandContext& ctx, const args::editor_ai_video_job& args) {
  // Job ids may use the full 64-bit range, unlike the counts and page numbers in this file. The
  // result is judged inside the callback, so without an open vault the vault error is reported
  // first. Zero is not accepted as an id.
  auto id = unsigned_arg(args.jobId, UINT64_MAX);
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    if (!id || *id == 0) return std::unexpected(invalid_request());
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto job = re::get_editor_video_job(editor_remote_context(ctx.state, *vault), *id);
    if (!job) return std::unexpected(map_editor_error(job.error()));
    return std::move(*job);
  });
}

// --- URL import ----------------------------------------------------------------------------------

CommandError url_invalid() {
  // Shared by the length and scheme checks of URL import, so both give the page the same code and
  // texts.
  return command_error("EDITOR_URL_INVALID", k::error::editor_url_invalid_7b1f811fa2,
                       k::next::editor_url_invalid_11660c7084, false);
}

// The page fetcher's rule for a target: no local name, no address literal that is not public,
// no name that resolves to an address that is not public.
bool public_target(std::string_view address) {
  auto url = url::parse_url(address);
  if (!url || !url->has_host()) return true;  // the platform refuses what does not parse
  // An address literal is judged as it stands, with no name lookup.
  if (url->host_kind == url::HostKind::Ipv4 || url->host_kind == url::HostKind::Ipv6) {
    return helpers::is_public_address(url->ip);
  }
  if (web_search::is_local_host_name(url->host)) return false;
  auto resolved = http::system_resolve_host(url->host, url->port_or_default().value_or(443));
  if (!resolved) return true;  // unknown here: the platform resolves it itself
  for (const auto& ip : *resolved) {
    if (!helpers::is_public_address(ip)) return false;
  }
  return true;
}

CommandResult editor_url_import(CommandContext& ctx, const args::editor_url_import& args) {
  const std::string address(helpers::trim_white_space(args.url));
  // The limit counts characters, not bytes: 2048 characters of three bytes each, 6144 bytes in
  // all, still pass.
  if (base::utf8_char_count(address) > 2048) return std::unexpected(url_invalid());
  const std::string lower = helpers::ascii_lower(address.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return std::unexpected(url_invalid());
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    // Checked before the target, so a name lookup is made only for an import the user has
    // confirmed.
    if (auto c = check_editor_confirmation(*ctx.state.editor_requests, v, args.confirmationId,
                                           EditorRemoteKind::url);
        !c) {
      return std::unexpected(std::move(c.error()));
    }
    // This must stay ahead of the remote call, as it is what keeps a local or private address from
    // being sent.
    if (!public_target(address)) {
      return std::unexpected(command_error("EDITOR_URL_NOT_PUBLIC",
                                           "backend.error.editor_url_not_public",
                                           "backend.next.editor_url_not_public", false));
    }
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto markdown = re::import_url(editor_remote_context(ctx.state, *vault), address);
    if (!markdown) return std::unexpected(map_editor_error(markdown.error()));
    return json{{"markdown", *markdown}};
  });
}

// --- Articles ------------------------------------------------------------------------------------

CommandResult editor_search_articles(CommandContext& ctx,
                                     const args::editor_search_articles& args) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    // Both paging values are required; a missing or unreadable one is refused rather than given a
    // default.
    auto index = unsigned_arg(args.pageIndex);
    auto size = unsigned_arg(args.pageSize);
    if (!index || !size) return std::unexpected(invalid_request());
    re::ArticleQuery q;
    q.category_id = args.categoryId;
    q.keyword = args.keyword;
    q.page_index = *index;
    q.page_size = *size;
    q.doc_kind = args.docKind;
    // When ownedOnly is not given, the search is not limited to owned articles.
    q.owned_only = args.ownedOnly.value_or(false);
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto page = re::search_articles(editor_remote_context(ctx.state, *vault), q);
    if (!page) return std::unexpected(map_editor_error(page.error()));
    return std::move(*page);
  });
}

// --- Sharing
// ---------------------------------------------------------------------------------------

// The document's active binding when it belongs to the connected session and tenant.
std::expected<std::optional<library::ActiveBinding>, CommandError> session_binding(
    vault::Vault& v, const collaboration::AccountSession& session, const std::string& doc_id) {
  // The outer result tells whether the bindings could be read, the inner optional whether this
  // document has one for the session. Callers must test both, in that order.
  auto map = library::load_active_wiki_bindings(v);
  if (!map) return std::unexpected(map_vault_error(map.error()));
  auto it = map->find(doc_id);
  // A binding made under another account session or another tenant is treated like no binding, so
  // the share commands do not act on an article of a different account.
  if (it == map->end() || it->second.binding.account_session_id != session.id ||
      it->second.binding.tenant_id != session.tenant_id) {
    return std::optional<library::ActiveBinding>();
  }
  return std::optional<library::ActiveBinding>(it->second);
}

// Asks the platform for the article's state of one document and stores it on its binding, so
// that the push state below is the platform's.
std::expected<void, CommandError> refresh_share_state(const AppState& state,
                                                      std::shared_ptr<vault::Vault> vault,
                                                      const std::string& doc_id) {
  // The refresh takes a list of documents, here a list of one. It writes its result to the stored
  // binding, so a binding loaded earlier is out of date afterwards and callers load it again.
  auto refreshed = collaboration::refresh_sync_states(
      editor_remote_context(state, std::move(vault)), std::vector<std::string>{doc_id});
  if (!refreshed) return std::unexpected(map_sync_error(refreshed.error()));
  return {};
}

// "unbound", "stale" or "current": current only when the latest version is what the article
// holds, by the state the refresh stored.
std::expected<std::string, CommandError> share_push_state(
    vault::Vault& v, const std::string& doc_id,
    const std::optional<library::ActiveBinding>& binding) {
  if (!binding) return std::string("unbound");
  auto versions = library::list_document_versions(v, doc_id);
  if (!versions) return std::unexpected(map_vault_error(versions.error()));
  // A document with no version has nothing that could match the article, so it is stale whatever
  // its binding says. The list is used only for this test.
  if (versions->empty()) return std::string("stale");
  auto brief = library::get_document_brief(v, doc_id);
  if (!brief) return std::unexpected(map_vault_error(brief.error()));
  // Only the status "synced" becomes "current"; any other status is reported as "stale".
  return std::string(library::document_sync_status(&*binding, brief->title) == "synced" ? "current"
                                                                                        : "stale");
}

CommandResult editor_share_options(CommandContext& ctx, const args::editor_share_options& args) {
  const std::string& doc_id = args.documentId;
  if (doc_id.empty()) return std::unexpected(invalid_request());
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto session = require_editor_account(v);
    if (!session) return std::unexpected(std::move(session.error()));
    auto binding = session_binding(v, *session, doc_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    // Without a binding there is no article to ask about, so the refresh is skipped.
    if (*binding) {
      auto handle = require_open_vault(*ctx.state.vault_slot);
      if (!handle) return std::unexpected(std::move(handle.error()));
      if (auto r = refresh_share_state(ctx.state, *handle, doc_id); !r)
        return std::unexpected(std::move(r.error()));
      // Read again because the refresh changed the stored state. The binding may be gone by now,
      // in which case the answer below is "unbound" with no article.
      binding = session_binding(v, *session, doc_id);
      if (!binding) return std::unexpected(std::move(binding.error()));
    }
    // The state is only reported here, while the share run refuses anything but "current".
    auto push = share_push_state(v, doc_id, *binding);
    if (!push) return std::unexpected(std::move(push.error()));
    std::optional<std::string> article;
    if (*binding) article = (*binding)->binding.target_article_id;
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto options = re::get_share_options(editor_remote_context(ctx.state, *vault), article);
    if (!options) return std::unexpected(map_editor_error(options.error()));
    json out = std::move(*options);
    // The platform's options are extended with two local fields. An unbound document still gets
    // its options, with wikiArticleId null and pushState "unbound".
    out["wikiArticleId"] = article ? json(*article) : json(nullptr);
    out["pushState"] = *push;
    return out;
  });
}

CommandResult editor_share_run(CommandContext& ctx, const args::editor_share_run& args) {
  const std::string& doc_id = args.documentId;
  // Every local check of the arguments runs before the vault is entered, so a malformed request
  // costs neither a confirmation check nor a remote call.
  if (doc_id.empty() || (args.target != "weibo" && args.target != "wechat")) {
    return std::unexpected(invalid_request());
  }
  for (const auto& id : args.channelAccountIds) {
    if (!re::is_remote_id(id)) return std::unexpected(invalid_request());
  }
  // A weibo share needs at least one channel account; a wechat share may come without any.
  if (args.target == "weibo" && args.channelAccountIds.empty())
    return std::unexpected(invalid_request());
  // Account ids sent along with a wechat target are still checked for form above, but are dropped
  // here.
  const std::vector<std::string> ids =
      args.target == "weibo" ? args.channelAccountIds : std::vector<std::string>{};
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto c = check_editor_confirmation(*ctx.state.editor_requests, v, args.confirmationId,
                                           EditorRemoteKind::share);
        !c) {
      return std::unexpected(std::move(c.error()));
    }
    auto session = require_editor_account(v);
    if (!session) return std::unexpected(std::move(session.error()));
    auto binding = session_binding(v, *session, doc_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    // One error for the three refusals below: no binding before the refresh, none after it, and a
    // binding that is not current.
    const auto push_required = [] {
      return command_error("SHARE_PUSH_REQUIRED", k::error::share_push_required_36892e9a2c,
                           k::next::share_push_required_0400a34fa4, false);
    };
    // Refused before the refresh, so an unbound document causes no remote request.
    if (!*binding) return std::unexpected(push_required());
    {
      auto handle = require_open_vault(*ctx.state.vault_slot);
      if (!handle) return std::unexpected(std::move(handle.error()));
      if (auto r = refresh_share_state(ctx.state, *handle, doc_id); !r)
        return std::unexpected(std::move(r.error()));
      // The state must be judged on the binding as the refresh left it; the copy loaded before
      // would still show the old state.
      binding = session_binding(v, *session, doc_id);
      if (!binding) return std::unexpected(std::move(binding.error()));
      if (!*binding) return std::unexpected(push_required());
    }
    auto push = share_push_state(v, doc_id, *binding);
    if (!push) return std::unexpected(std::move(push.error()));
    // Publishing goes ahead only when the article holds the latest version, since the call below
    // names the article and sends no document text. Without this test an older text could be
    // shared.
    if (*push != "current") return std::unexpected(push_required());
    // Stays empty for weibo, and for wechat when the document has no stored cover; the share then
    // goes out without one. A stored cover whose image type cannot be detected stops the share
    // instead of being left out.
    std::optional<re::ShareCover> cover;
    if (args.target == "wechat") {
      auto stored = library::load_document_cover(v, doc_id);
      if (!stored) return std::unexpected(map_vault_error(stored.error()));
      if (*stored) {
        auto mime = re::detect_image_mime((*stored)->name, (*stored)->bytes);
        if (!mime) return std::unexpected(map_editor_error(chat::RemoteErrorCode::CoverInvalid));
        cover = re::ShareCover{(*stored)->name, *mime, (*stored)->bytes};
      }
    }
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    // The article is taken from the binding that was read again and found current, not from the
    // page's arguments.
    auto shared = re::publish_and_share_article(editor_remote_context(ctx.state, *vault),
                                                (*binding)->binding.target_article_id, args.target,
                                                ids, cover);
    if (!shared) return std::unexpected(map_editor_error(shared.error()));
    return std::move(*shared);
  });
}

// --- Templates
// ---------------------------------------------------------------------------------------

template <typename Call>
CommandResult remote_read(CommandContext& ctx, Call&& call) {
  // The common frame of the template reads: it opens the vault, builds the remote context, runs
  // call with it and maps a remote error. The call must return an expected holding JSON or a
  // RemoteErrorCode. The context is a temporary, so call must not keep a reference to it after it
  // returns.
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto answer = call(editor_remote_context(ctx.state, *vault));
    if (!answer) return std::unexpected(map_editor_error(answer.error()));
    return std::move(*answer);
  });
}

CommandResult template_list(CommandContext& ctx, const args::template_list& args) {
  // Parsed here but judged inside the callback, so a missing vault is reported before bad paging
  // values.
  auto index = unsigned_arg(args.pageIndex);
  auto size = unsigned_arg(args.pageSize);
  return remote_read(
      ctx,
      [&](const collaboration::RemoteContext& r) -> std::expected<json, chat::RemoteErrorCode> {
        if (!index || !size) return std::unexpected(chat::RemoteErrorCode::InvalidInput);
        return re::list_remote_templates(r, args.keyword, *index, *size);
      });
}

CommandResult template_get(CommandContext& ctx, const args::template_get& args) {
  // With a single return the type is deduced, and it already has the form remote_read expects.
  return remote_read(ctx, [&](const collaboration::RemoteContext& r) {
    return re::get_remote_template(r, args.templateId);
  });
}

CommandResult template_records(CommandContext& ctx, const args::template_records& args) {
  // Paging follows the same rule as template_list: both values are required, and the refusal
  // travels as a remote code that remote_read maps.
  auto index = unsigned_arg(args.pageIndex);
  auto size = unsigned_arg(args.pageSize);
  return remote_read(
      ctx,
      [&](const collaboration::RemoteContext& r) -> std::expected<json, chat::RemoteErrorCode> {
        if (!index || !size) return std::unexpected(chat::RemoteErrorCode::InvalidInput);
        return re::list_template_records(r, args.templateId, args.keyword, *index, *size);
      });
}

CommandResult template_generate(CommandContext& ctx, const args::template_generate& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(std::move(vault.error()));
    // The platform renders all the records in one call, and if that fails no document is created.
    // From here on, problems concern single records and are collected, not returned as the
    // command's error.
    auto rendered = re::render_remote_template(editor_remote_context(ctx.state, *vault),
                                               args.templateId, args.recordIds);
    if (!rendered) return std::unexpected(map_editor_error(rendered.error()));
    // The trimmed text points into the temporary that value_or returns, so it has to be copied
    // into a string within this same statement. A missing category becomes an empty one.
    const std::string category(helpers::trim_white_space(args.category.value_or(std::string())));
    json created = json::array();
    json failed = json::array();
    for (const auto& item : (*rendered)["items"]) {
      // Each item must carry these three fields as strings: the conversion throws for another JSON
      // type, and the lookup on a const item requires the key to exist.
      const std::string record = item["recordId"];
      const std::string title = item["title"];
      const std::string markdown = item["markdown"];
      // Records the failure under the title as it was received, before trimming, so the page can
      // match it to the rendered item.
      const auto fail = [&](json errors) {
        failed.push_back(
            json{{"recordId", record}, {"title", title}, {"errors", std::move(errors)}});
      };
      // The platform's own errors come first and are passed on as they are. Both null and an empty
      // array count as no errors.
      if (!item["errors"].empty()) {
        fail(item["errors"]);
        continue;
      }
      // Trimming serves only this test for blank text; the document is created from the markdown
      // as it came.
      if (helpers::trim_white_space(markdown).empty()) {
        fail(json::array({"render_failed"}));
        continue;
      }
      const std::string clean_title(helpers::trim_white_space(title));
      if (clean_title.empty()) {
        fail(json::array({"INVALID_INPUT"}));
        continue;
      }
      // Each record becomes its own document, and a vault failure is noted by its code while the
      // loop goes on. Of three records where the second has blank markdown, the first and third
      // are still created, giving two entries in created and one in failed.
      auto doc = library::create_document(v, clean_title, category, markdown);
      if (!doc) {
        fail(json::array({map_vault_error(doc.error()).code}));
        continue;
      }
      created.push_back(json{{"documentId", doc->first},
                             {"versionId", doc->second},
                             {"title", clean_title},
                             {"category", category}});
    }
    // The command succeeds even when every record failed, so the page has to look at failed to
    // learn of it.
    return json{{"created", created}, {"failed", failed}};
  });
}

// The message key that each handler below is built with.
constexpr std::string_view kRemoteEditorWorkerKey = k::error::ipc_worker_failed_04c688f057;

}  // namespace

// The command functions are local to this file, so these handler objects are the way to reach them
// from outside. A const object at namespace scope is local too unless an extern declaration comes
// before it, so a new handler needs such a declaration in an included header.
const CommandHandler editor_remote_confirmation_handler =
    command_handler<editor_remote_confirmation>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_run_handler = command_handler<editor_ai_run>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_cancel_handler =
    command_handler<editor_ai_cancel>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_quote_handler =
    command_handler<editor_ai_quote>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_image_handler =
    command_handler<editor_ai_image>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_video_handler =
    command_handler<editor_ai_video>(kRemoteEditorWorkerKey);
const CommandHandler editor_ai_video_job_handler =
    command_handler<editor_ai_video_job>(kRemoteEditorWorkerKey);
const CommandHandler editor_url_import_handler =
    command_handler<editor_url_import>(kRemoteEditorWorkerKey);
const CommandHandler editor_search_articles_handler =
    command_handler<editor_search_articles>(kRemoteEditorWorkerKey);
const CommandHandler editor_share_options_handler =
    command_handler<editor_share_options>(kRemoteEditorWorkerKey);
const CommandHandler editor_share_run_handler =
    command_handler<editor_share_run>(kRemoteEditorWorkerKey);
const CommandHandler template_list_handler = command_handler<template_list>(kRemoteEditorWorkerKey);
const CommandHandler template_get_handler = command_handler<template_get>(kRemoteEditorWorkerKey);
const CommandHandler template_records_handler =
    command_handler<template_records>(kRemoteEditorWorkerKey);
const CommandHandler template_generate_handler =
    command_handler<template_generate>(kRemoteEditorWorkerKey);

}  // namespace lorvex::gui
