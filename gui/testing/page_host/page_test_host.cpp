// The page test host: the real page and the real back end for browser tests, without a window.
//
// It serves the asset table on 127.0.0.1 exactly as the window serves it (the page origin: every
// response carries the content security policy; brotli bodies when the browser accepts them) and,
// on a second port the page cannot reach (another origin, so its policy refuses it), a control
// channel for the test runner:
//   POST /invoke   {cmd, args, window?}  a call of the page: the permission table, then the real
//                                        dispatcher (or the shell's window and event operations)
//   POST /dialog   {answer: [paths] | null}  the answer of the next native file dialog
//   POST /hold     {cmd}   hold the reply of the next call of cmd (it has run) until /release
//   POST /release  {cmd}
//   GET  /held     {waiting, released}: counts of held replies
//   GET  /events?after=N  events emitted since index N (waits up to 10 s for one)
//   POST /emit     {name, payload}  emit an event from the back end
//   GET  /bridge.js  the script the window injects before the page's own
//   GET  /record   the window operations the page asked for, the dialogs it opened
//   POST /setup/chat  {vault, documents: [{name, text}], files: [paths], provider: {endpoint,
//                  name?, model?, vision?}, localModel: {gguf}, config}  a vault for the chat:
//                  config.toml text appended first, the tiny local chat model installed as the
//                  catalogue's local model (a GGUF file the runner built), the vault created, the
//                  documents imported and chunked by the runtime's index runner (keyword
//                  retrieval; no embedding model here), an active OpenAI-compatible chat provider
//                  at `endpoint`. Answers {vaultPath, documentIds, chunks, providerId}.
//   POST /setup/local-packs  {chatBase, chatManifestSha256, engineBase, engines: [{id,
//                  manifestSha256, totalBytes}]}  the local model and engine downloads fetch
//                  from a mirror the runner serves on 127.0.0.1: the chat model packs from
//                  `chatBase` (trusting that manifest digest), the engine packages of this
//                  platform from `engineBase`/<id>, with the app home's engines.json carrying
//                  the given digests and sizes. Answers {ok}.
//   POST /setup/rag-models  {base | null}  embedding and rerank model packs from base + "/" + id
//                  (the runner's server; models.json in the app home written first, with their
//                  digests), the catalogue read again. Answers {mirror}.
//   POST /setup/corpus-model  {out, texts: [text]}  builds a tiny embedding network (Debian's
//                  python3-onnx) whose vocabulary holds the words of `texts` and of the model
//                  check the engine runs on a first load, into out/corpus-embed. Answers {ok}.
//   POST /setup/platform  {endpoint | null}  signs a platform account in at the (fake) platform
//                  of `endpoint` (its session becomes the process-wide one, with a token kept in
//                  memory), or signs it out. Answers {connected}.
//   POST /setup/account-session  {endpoint, token?}  binds an active account session of that
//                  server to the open vault, with an identity binding and a stored credential
//                  (the token given, else a test one). Answers {ok}.
//   POST /setup/task-rows  {processing: [{id, document, type, status, errorCode?, createdAt}],
//                  pushes: [{document, status, execution, errorCode?, createdAt}], download:
//                  {label, done, total}, gpuProbe: {id, steps, done, startedAt}}  rows of the
//                  task kinds no command of this build creates, written into the open vault
//                  (pushes without their account and version) and the application state;
//                  crawlerPlans: [{id, session, goal, dataset, fields: [{code, name, required}],
//                  windowMinutes}] and crawlerJobs: [{id, plan, session, status, dataset, goal,
//                  windowMinutes, startedAt, deadlineAt, recordsCreated, pagesFetched}] likewise.
//                  Answers {pushIds}.
//   POST /setup/storage  {}  starts an S3-compatible bucket "media" (s3rver) behind the test TLS
//                  front for its AWS host, so an "aws_s3" profile with region us-east-1 reaches it.
//                  Answers {ready, accessKeyId, secret, region, bucket}.
// It prints "READY <page port> <control port> <app home>" and runs until its standard input
// closes (the runner ended) or POST /quit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/base/sha256.h"
#include "core/url/url.h"
#include "gui/agent/agent_runtime.h"
#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/crawler_runtime.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/command_permissions.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/local_models/engine_install_task.h"
#include "gui/local_models/rag_model_download.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/chat_models.h"
#include "infra/common/ids.h"
#include "infra/config/config_lookups.h"
#include "infra/crawler/crawler_store.h"
#include "infra/embedding/verification.h"
#include "infra/library/version_writer.h"
#include "infra/mobile_sync/host.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/retrieval_fixture.h"
#include "testing/http_server.h"
#include "testing/s3_fake_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_front.h"

namespace {

using json = nlohmann::json;
using lorvex::testing::HeaderList;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;

struct HostState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> holds;  // command -> replies still to hold
  std::map<std::string, bool> released;
  int waiting = 0;
  int released_count = 0;
  json window_ops = json::array();
  std::atomic<bool> quit{false};
};

json parse_body(const RecordedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  return body.is_discarded() ? json::object() : body;
}

void reply_json(HttpResponseWriter& out, const json& value, int status = 200) {
  out.reply(status, value.dump(-1, ' ', false, json::error_handler_t::replace),
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

void serve_page(const RecordedRequest& request, HttpResponseWriter& out) {
  const std::string csp(lorvex::gui::kContentSecurityPolicy);
  auto asset = lorvex::gui::find_page_asset(request.target);
  if (request.method != "GET" || !asset) {
    out.reply(404, "not found", {{"Content-Security-Policy", csp}});
    return;
  }
  HeaderList headers{{"Content-Type", std::string(asset->mime)},
                     {"Content-Security-Policy", csp},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-store"}};
  const auto accept = request.header("Accept-Encoding").value_or("");
  if (accept.find("br") != std::string::npos) {
    headers.emplace_back("Content-Encoding", "br");
    out.reply(200, asset->brotli, headers);
    return;
  }
  auto body = lorvex::gui::decompress_page_asset(*asset);
  if (!body) {
    out.reply(500, body.error());
    return;
  }
  out.reply(200, *body, headers);
}

json window_operation(HostState& host, const std::string& name, const json& args) {
  std::lock_guard lock(host.mutex);
  host.window_ops.push_back(json{{"op", name}, {"args", args}});
  if (name == "plugin:window|is_maximized" || name == "plugin:window|is_fullscreen") {
    return json(false);
  }
  return json(nullptr);
}

void invoke(HostState& host, lorvex::gui::testing::HeadlessDriver& driver, const json& body,
            HttpResponseWriter& out) {
  const std::string cmd = body.value("cmd", "");
  const json args =
      body.contains("args") && body["args"].is_object() ? body["args"] : json::object();
  const std::string window = body.value("window", "main");
  std::string envelope;
  if (cmd.starts_with("plugin:")) {
    if (!lorvex::gui::permission_table().check(cmd, window, window, true)) {
      envelope =
          lorvex::gui::rejected_envelope_text(json("Command " + cmd + " not allowed by ACL"));
    } else {
      envelope = lorvex::gui::resolved_envelope_text(window_operation(host, cmd, args));
    }
  } else {
    auto result = driver.call(cmd, args, window);
    envelope = result.ok ? lorvex::gui::resolved_envelope_text(result.value)
                         : lorvex::gui::rejected_envelope_text(result.value);
  }
  {
    std::unique_lock lock(host.mutex);
    auto it = host.holds.find(cmd);
    if (it != host.holds.end() && it->second > 0) {
      --it->second;
      ++host.waiting;
      host.changed.notify_all();
      host.changed.wait(lock, [&] { return host.released[cmd] || host.quit.load(); });
      host.released[cmd] = false;
      --host.waiting;
      ++host.released_count;
      host.changed.notify_all();
    }
  }
  out.reply(200, envelope, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

// Installs a GGUF file as the catalogue's local chat model (its pack folder and manifest, the
// folder and digest overrides the catalogue reads) and selects the local engine.
std::string install_local_chat_model(const std::filesystem::path& home,
                                     const std::filesystem::path& gguf) {
  auto spec = lorvex::catalog::chat_model_spec("");
  if (!spec) return "the catalogue has no local chat model";
  const std::string bytes = lorvex::testing::read_file(gguf);
  if (bytes.empty()) return "the GGUF file is missing";
  const auto folder = home / "chat-model-pack";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (*spec)->model_file, std::ios::binary) << bytes;
  const std::string manifest = R"({"schema":1,"modelId":")" + (*spec)->model_id +
                               R"(","revision":"test","files":[{"name":")" + (*spec)->model_file +
                               R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                               lorvex::base::sha256_hex(bytes) + R"("}]})";
  std::ofstream(folder / "manifest.json", std::ios::binary) << manifest;
  ::setenv("LORVEX_CHAT_MODEL_DIR_GGUF", folder.c_str(), 1);
  ::setenv("LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", lorvex::base::sha256_hex(manifest).c_str(), 1);
  return {};
}

// Waits until the index runner has chunked every imported document (60 s at most).
std::int64_t wait_for_chunks(lorvex::vault::Vault& vault) {
  const std::string pending =
      "SELECT COUNT(*) FROM (" + lorvex::rag::chunking_candidates_sql() + ")";
  for (int i = 0; i < 600; ++i) {
    std::optional<std::int64_t> left, chunks;
    {
      auto db = vault.lock_db();
      if (auto n = db->query_int64(pending)) left = *n;
      if (auto n = db->query_int64("SELECT COUNT(*) FROM rag.rag_chunk")) chunks = *n;
    }
    if (left && *left == 0 && chunks && *chunks > 0) return *chunks;
    // A runner backing off after a pass without an embedding model would wait its back-off out.
    if (i % 10 == 0) lorvex::library::notify_rag_runner(vault);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

json setup_chat_vault(lorvex::gui::testing::HeadlessDriver& driver, const json& body) {
  const auto home = driver.home();
  if (body.contains("config") && body["config"].is_string()) {
    std::ofstream(home / "config.toml", std::ios::app) << "\n"
                                                       << body["config"].get<std::string>() << "\n";
  }
  if (body.contains("localModel") && body["localModel"].is_object()) {
    const std::string failed =
        install_local_chat_model(home, body["localModel"].value("gguf", std::string()));
    if (!failed.empty()) return json{{"error", failed}};
  }
  const auto vault_path = home / body.value("vault", std::string("chat.vault"));
  auto init = driver.call("vault_init", {{"path", vault_path.string()}});
  if (!init.ok) return json{{"error", "vault_init"}, {"reply", init.value}};
  json out = {{"vaultPath", vault_path.string()}, {"documentIds", json::array()}, {"chunks", 0}};
  // The files wait outside the app home (imports refuse folders that overlap a vault) and go
  // once they are imported.
  const auto incoming = std::filesystem::temp_directory_path() /
                        ("lorvex-chat-corpus-" + std::to_string(::getpid())) / "corpus";
  std::filesystem::remove_all(incoming.parent_path());
  std::filesystem::create_directories(incoming);
  bool any = false;
  for (const auto& d : body.value("documents", json::array())) {
    std::ofstream(incoming / d.value("name", std::string("doc.md")), std::ios::binary)
        << d.value("text", std::string());
    any = true;
  }
  for (const auto& f : body.value("files", json::array())) {
    const std::filesystem::path from = f.get<std::string>();
    std::filesystem::copy_file(from, incoming / from.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    any = true;
  }
  auto vault = driver.state().vault_slot->vault();
  if (any) {
    auto run = driver.call(
        "docs_import",
        {{"paths", json::array({incoming.string()})}, {"recursive", true}, {"resume", false}});
    std::error_code ignored;
    std::filesystem::remove_all(incoming.parent_path(), ignored);
    if (!run.ok) return json{{"error", "docs_import"}, {"reply", run.value}};
    auto list = driver.call("docs_list");
    if (list.ok) {
      for (const auto& d : list.value) out["documentIds"].push_back(d.value("id", ""));
    }
    out["chunks"] = wait_for_chunks(*vault);
    if (out["chunks"].get<std::int64_t>() < 0) return json{{"error", "the corpus was not chunked"}};
  }
  if (body.contains("provider") && body["provider"].is_object()) {
    const json& p = body["provider"];
    lorvex::providers::ProviderConfigInput input;
    input.id = p.value("id", std::string("33333333-3333-4333-8333-333333333333"));
    input.name = p.value("name", std::string("Fake"));
    input.provider_type = "openai_compatible";
    input.endpoint = p.value("endpoint", std::string());
    input.model_name = p.value("model", std::string("fake-model"));
    input.supports_vision = p.value("vision", false);
    input.is_active = true;
    auto saved = lorvex::providers::save_provider_config(*vault, input);
    if (!saved) return json{{"error", "the provider was not saved"}};
    // Activated as the model settings do it: config.toml names it (a reopened vault keeps it
    // active) and the chat services are rebuilt for it.
    auto active = driver.call("model_activate_provider", {{"providerId", *saved}});
    if (!active.ok) return json{{"error", "model_activate_provider"}, {"reply", active.value}};
    out["providerId"] = *saved;
  }
  return out;
}
// Points the local model and engine downloads at the runner's loopback mirror.
json setup_local_packs(lorvex::gui::testing::HeadlessDriver& driver, const json& body) {
  const auto direct_agent =
      [](const lorvex::url::Url&) -> std::expected<lorvex::http::SharedHttpAgent, std::string> {
    return std::make_shared<const lorvex::http::HttpAgent>();
  };
  if (body.contains("chatBase") && body["chatBase"].is_string()) {
    ::setenv("LORVEX_CHAT_MODEL_BASE_URL_GGUF", body["chatBase"].get<std::string>().c_str(), 1);
    ::setenv("LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF",
             body.value("chatManifestSha256", std::string()).c_str(), 1);
    lorvex::gui::set_chat_model_pack_agent(direct_agent);
  }
  if (body.contains("engineBase") && body["engineBase"].is_string()) {
    json doc = json::parse(lorvex::catalog::builtin_engines_json());
    for (json& entry : doc["packages"]) {
      if (entry["platform"] != lorvex::catalog::kEnginePlatform) continue;
      for (const json& given : body.value("engines", json::array())) {
        if (given.value("id", "") != entry["id"]) continue;
        entry["manifestSha256"] = given.value("manifestSha256", "");
        entry["totalBytes"] = given.value("totalBytes", 1);
        entry["version"] = given.value("version", entry["version"].get<std::string>());
        entry.erase("archiveUrl");
        entry.erase("archiveSha256");
        entry.erase("archiveBytes");
        entry["allowOverride"] = true;
      }
    }
    std::ofstream(driver.home() / "engines.json") << doc.dump(2);
    if (!lorvex::catalog::reload_catalogs()) return json{{"error", "engines.json was refused"}};
    lorvex::gui::EnginePackageMirror mirror;
    mirror.base_url = [base = body["engineBase"].get<std::string>()](std::string_view id) {
      return base + "/" + std::string(id);
    };
    mirror.agent_for = [](std::string_view text)
        -> std::expected<lorvex::http::AgentForUrl, lorvex::catalog::EngineError> {
      auto parsed = lorvex::url::parse_url(text);
      if (!parsed) return std::unexpected(lorvex::catalog::integrity_failure());
      return lorvex::http::AgentForUrl{std::make_shared<const lorvex::http::HttpAgent>(), *parsed};
    };
    lorvex::gui::set_engine_package_mirror(std::move(mirror));
  }
  return json{{"ok", true}};
}

// Connects the platform session to the platform at `endpoint`, or disconnects it.
// The S3-compatible bucket of the storage cases, kept until the host ends.
struct StorageBucket {
  lorvex::testing::S3FakeServer fake{{"media"}};
  lorvex::testing::TlsFront front{{"media.s3.us-east-1.amazonaws.com"}, fake.port()};
};

json setup_storage(std::unique_ptr<StorageBucket>& bucket) {
  if (!bucket) bucket = std::make_unique<StorageBucket>();
  return json{{"ready", bucket->fake.ready()},
              {"accessKeyId", lorvex::testing::S3FakeServer::kAccessKey},
              {"secret", lorvex::testing::S3FakeServer::kSecret},
              {"region", "us-east-1"},
              {"bucket", "media"}};
}

json setup_platform(const json& body) {
  static const auto secrets =
      std::make_shared<lorvex::platform_client::test::MemorySecretStorage>();
  if (!body.contains("endpoint") || !body["endpoint"].is_string()) {
    lorvex::platform_client::set_platform_session(nullptr);
    return json{{"connected", false}};
  }
  auto client = lorvex::platform_client::test::make_test_platform_client(
      body["endpoint"].get<std::string>(), secrets);
  if (!client) return json{{"error", "the platform endpoint was refused"}};
  lorvex::platform_client::set_platform_session(std::move(client));
  return json{{"connected", true}};
}
// Model packs come from `base` + "/" + model id (a server of the runner's on 127.0.0.1), and
// the catalogue is read again (the runner wrote models.json into the app home first).
json setup_corpus_model(const json& body) {
  std::vector<std::string> texts;
  for (const json& t : body.value("texts", json::array())) {
    if (t.is_string()) texts.push_back(t.get<std::string>());
  }
  for (bool english : {true, false}) {
    for (const auto& triple : lorvex::embedding::canary_triples(english)) {
      texts.emplace_back(triple.query);
      texts.emplace_back(triple.related);
      texts.emplace_back(triple.unrelated);
    }
  }
  const std::filesystem::path out = body.value("out", std::string());
  if (out.empty()) return json{{"ok", false}};
  return json{{"ok", lorvex::rag::test::build_corpus_model(
                         out, lorvex::rag::test::corpus_vocabulary(texts), {})}};
}

// Binds an active account session of the server at `endpoint` to the open vault (the window
// cannot sign in yet); answers {ok} or {error}.
// The permission snapshot of the test session: as a connection stores the platform's session
// document, with the identity binding every signed account request carries.
constexpr std::string_view kTestSessionSnapshot =
    R"({"identityBinding":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("tenant":{"id":"t1"},"sysUser":{"id":"u"}})";

json setup_account_session(lorvex::gui::testing::HeadlessDriver& driver, const json& body) {
  auto vault = driver.state().vault_slot->vault();
  if (!vault) return json{{"error", "no open vault"}};
  auto db = vault->lock_db();
  const std::string id = lorvex::common::new_uuid_v4();
  auto r = db->execute(
      "INSERT INTO account_session(id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
      "expires_at, status, endpoint) VALUES (?1, 'jwt', 'u', 't1', ?3, '2999-01-01T00:00:00Z', "
      "'active', ?2)",
      id, body.value("endpoint", ""), kTestSessionSnapshot);
  if (!r) return json{{"error", r.error().to_string()}};
  r = db->execute(
      "INSERT OR REPLACE INTO collaboration_account(id, account_session_id) VALUES (1, ?1)", id);
  if (!r) return json{{"error", r.error().to_string()}};
  // Its credential, kept under the session id as a connection leaves it.
  const lorvex::platform_client::CredentialStore credentials(driver.state().secrets);
  if (!credentials.save_credential(
          id, lorvex::platform_client::PlatformCredential::jwt(
                  body.value("token", std::string("page-test-token")), std::nullopt))) {
    return json{{"error", "the credential could not be stored"}};
  }
  return json{{"ok", true}};
}

json setup_task_rows(lorvex::gui::testing::HeadlessDriver& driver, const json& body) {
  auto vault = driver.state().vault_slot->vault();
  if (!vault) return json{{"error", "no open vault"}};
  auto db = vault->lock_db();
  const auto text = [](const json& o, const char* key) -> std::optional<std::string> {
    if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  for (const auto& row : body.value("processing", json::array())) {
    auto r = db->execute(
        "INSERT INTO processing_task (id, document_id, task_type, provider_type, provider_name, "
        "data_boundary, confirmation_id, confirmation_hash, confirmation_at, status, attempts, "
        "error_code, created_at, updated_at) VALUES (?1, ?2, ?3, 'platform', 'OCR', "
        "'remote_service', 'c', 'h', 't', ?4, 1, ?5, ?6, ?6)",
        row.value("id", ""), row.value("document", ""), row.value("type", "ocr"),
        row.value("status", "queued"), text(row, "errorCode"), row.value("createdAt", ""));
    if (!r) return json{{"error", r.error().to_string()}};
  }
  json push_ids = json::array();
  (void)db->execute("PRAGMA foreign_keys = OFF");
  for (const auto& row : body.value("pushes", json::array())) {
    const std::string id = lorvex::common::new_uuid_v4();
    const std::string hash(64, 'a');
    auto r = db->execute(
        "INSERT INTO push_task(id, document_id, account_session_id, target_category_id, "
        "version_id, version_fingerprint, wiki_content_hash, chunker_version, "
        "chunk_manifest_hash, request, operation, logic_key, request_hash, idempotency_key, "
        "status, remote_save_status, remote_index_status, execution_status, error_code, "
        "created_at, updated_at) VALUES (?1, ?2, 'acct', 'cat', 'v', ?3, ?3, 'lorvex-chunk-v1', "
        "?3, '{}', 'create', ?1, ?3, ?1, ?4, 'unbound', 'unknown', ?5, ?6, ?7, ?7)",
        id, row.value("document", ""), hash, row.value("status", "queued"),
        row.value("execution", "queued"), text(row, "errorCode"), row.value("createdAt", ""));
    if (!r) {
      (void)db->execute("PRAGMA foreign_keys = ON");
      return json{{"error", r.error().to_string()}};
    }
    push_ids.push_back(id);
  }
  (void)db->execute("PRAGMA foreign_keys = ON");
  // Crawl plans (as the crawl plan tool writes them) and jobs of a chat session.
  for (const auto& row : body.value("crawlerPlans", json::array())) {
    std::vector<lorvex::crawler::CrawlField> fields;
    for (const auto& f : row.value("fields", json::array())) {
      fields.push_back({f.value("code", ""),
                        f.value("name", ""),
                        f.value("type", "text"),
                        f.value("required", false),
                        true,
                        {}});
    }
    auto r = lorvex::crawler::insert_crawler_plan(
        db.conn(), row.value("id", ""), row.value("session", ""), row.value("goal", ""), "12",
        row.value("dataset", ""), lorvex::crawler::crawl_fields_json(fields),
        row.value("windowMinutes", 5), row.value("expiresAt", "2999-01-01T00:00:00.000Z"));
    if (!r) return json{{"error", r.error().message()}};
  }
  for (const auto& row : body.value("crawlerJobs", json::array())) {
    auto r = db->execute(
        "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
        "window_minutes, deadline_at, started_at, records_created, pages_fetched, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?9, ?9)",
        row.value("id", ""), row.value("plan", ""), row.value("session", ""),
        row.value("status", "running"), row.value("dataset", ""), row.value("goal", ""),
        row.value("windowMinutes", 5), row.value("deadlineAt", ""), row.value("startedAt", ""),
        row.value("recordsCreated", 0), row.value("pagesFetched", 0));
    if (!r) return json{{"error", r.error().to_string()}};
  }
  lorvex::gui::RuntimeServices& rt = *driver.state().runtime;
  if (body.contains("download") && body["download"].is_object()) {
    const json& d = body["download"];
    (void)rt.downloads.try_fill_slot(d.value("label", "model"));
    rt.downloads.set_progress(d.value("done", std::uint64_t{0}),
                              d.value("total", std::uint64_t{0}));
  }
  if (body.contains("gpuProbe") && body["gpuProbe"].is_object()) {
    const json& g = body["gpuProbe"];
    lorvex::gui::StoredGpuProbeRun run;
    run.snapshot.run_id = g.value("id", "probe");
    run.snapshot.trigger = "manual";
    run.snapshot.steps.resize(g.value("steps", std::size_t{1}));
    for (std::size_t i = 0; i < g.value("done", std::size_t{0}) && i < run.snapshot.steps.size();
         ++i) {
      run.snapshot.steps[i].state = lorvex::gui::ProbeStepState::done;
    }
    run.started_at = g.value("startedAt", "");
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(rt.perf->probe_run_mutex);
    rt.perf->probe_run = std::move(run);
  }
  return json{{"pushIds", push_ids}};
}

json setup_rag_models(const json& body) {
  if (!body.contains("base") || !body["base"].is_string()) {
    lorvex::gui::set_rag_model_mirror(std::nullopt);
    return json{{"mirror", false}};
  }
  const std::string base = body["base"].get<std::string>();
  lorvex::gui::RagModelMirror mirror;
  mirror.base_url = [base](std::string_view id) { return base + "/" + std::string(id); };
  mirror.agent_for = [](std::string_view text)
      -> std::expected<lorvex::http::AgentForUrl, lorvex::catalog::EngineError> {
    auto parsed = lorvex::url::parse_url(text);
    if (!parsed)
      return std::unexpected(lorvex::catalog::engine_error("RAG_MODEL_DOWNLOAD_BLOCKED"));
    return lorvex::http::AgentForUrl{std::make_shared<const lorvex::http::HttpAgent>(), *parsed};
  };
  lorvex::gui::set_rag_model_mirror(std::move(mirror));
  auto reloaded = lorvex::catalog::reload_catalogs();
  if (!reloaded) return json{{"error", reloaded.error().code}};
  return json{{"mirror", true}};
}
}  // namespace

int main() {
  // As the program does at start-up: every vault the runtime opens gets the chat services and
  // the chat scheduler.
  lorvex::gui::install_chat_services_starter();
  lorvex::gui::install_chat_scheduler_starter();
  lorvex::gui::install_agent_scheduler_starter();
  lorvex::gui::install_crawler_scheduler_starter();
  lorvex::gui::testing::HeadlessDriver driver;
  // The phone sync host listens on the loopback interface only, discovery on a free port.
  driver.state().mobile_sync->discovery_address = "127.0.0.1";
  driver.state().mobile_sync->discovery_port = 0;
  driver.state().mobile_sync->local_addresses = [] {
    return std::vector<std::string>{"127.0.0.1"};
  };
  HostState host;
  // Written once when the runner asks us to quit, to wake the wait at the end of main.
  int quit_pipe[2] = {-1, -1};
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  // The update service the page asks a few seconds after start is answered on 127.0.0.1 (it
  // offers no update): a browser test never reaches the maker's servers.
  HttpServer update_service([](const RecordedRequest& request, HttpResponseWriter& out) {
    if (request.target.starts_with("/common/app/version/latest?")) {
      out.reply(200, "{}", {{"Content-Type", "application/json"}});
    } else {
      out.reply(404, "");
    }
  });
  auto platform_url = lorvex::url::parse_url(lorvex::config::builtin_platform_origin());
  std::optional<lorvex::testing::TlsFront> update_front;
  if (platform_url)
    update_front.emplace(std::vector<std::string>{platform_url->host}, update_service.port());
  std::unique_ptr<StorageBucket> storage_bucket;
  HttpServer page(serve_page);
  HttpServer control([&](const RecordedRequest& request, HttpResponseWriter& out) {
    const std::string& t = request.target;
    if (t == "/invoke") {
      invoke(host, driver, parse_body(request), out);
    } else if (t == "/mobile-sync") {
      // The discovery port of the open window, for the phone the browser cases run.
      std::shared_ptr<lorvex::mobile_sync::MobileSyncHost> sync_host;
      {
        std::lock_guard lock(driver.state().mobile_sync->host_mutex);
        sync_host = driver.state().mobile_sync->host;
      }
      reply_json(out, json{{"discoveryPort", sync_host ? sync_host->discovery_port() : 0}});
    } else if (t == "/dialog") {
      const json body = parse_body(request);
      lorvex::gui::DialogAnswer answer;
      if (body.contains("answer") && body["answer"].is_array()) {
        answer = body["answer"].get<std::vector<std::string>>();
      }
      driver.shell().queue_dialog_answer(answer);
      reply_json(out, json(true));
    } else if (t == "/hold" || t == "/release") {
      const std::string cmd = parse_body(request).value("cmd", "");
      std::lock_guard lock(host.mutex);
      if (t == "/hold") {
        ++host.holds[cmd];
      } else {
        host.released[cmd] = true;
      }
      host.changed.notify_all();
      reply_json(out, json(true));
    } else if (t == "/held") {
      std::lock_guard lock(host.mutex);
      reply_json(out, json{{"waiting", host.waiting}, {"released", host.released_count}});
    } else if (t.starts_with("/events")) {
      std::size_t after = 0;
      if (auto at = t.find("after="); at != std::string::npos) {
        std::from_chars(t.data() + at + 6, t.data() + t.size(), after);
      }
      json list = json::array();
      // Waits on the recorder (woken by each event, which the chat page's streaming measures
      // rely on) in slices of 100 ms, so that quitting ends the wait, for 10 s at most.
      for (int i = 0; i < 100 && list.empty() && !host.quit.load(); ++i) {
        const auto events = driver.events_after(after, std::chrono::milliseconds(100));
        for (std::size_t n = 0; n < events.size(); ++n) {
          list.push_back(json{
              {"index", after + n + 1}, {"name", events[n].name}, {"payload", events[n].payload}});
        }
      }
      reply_json(out, list);
    } else if (t == "/emit") {
      const json body = parse_body(request);
      // Straight to the installed sink: a test may stand in for an event of a family this
      // build does not have.
      driver.state().events->current()->emit(body.value("name", ""),
                                             body.contains("payload") ? body["payload"] : json());
      reply_json(out, json(true));
    } else if (t == "/bridge.js") {
      out.reply(200, lorvex::gui::bridge_script(), {{"Content-Type", "text/javascript"}});
    } else if (t == "/record") {
      json dialogs = json::array();
      for (const auto& d : driver.shell().dialog_requests()) {
        dialogs.push_back(json{{"kind", static_cast<int>(d.kind)}, {"title", d.title}});
      }
      std::lock_guard lock(host.mutex);
      reply_json(out, json{{"window", host.window_ops}, {"dialogs", dialogs}});
    } else if (t == "/setup/chat") {
      reply_json(out, setup_chat_vault(driver, parse_body(request)));
    } else if (t == "/setup/local-packs") {
      reply_json(out, setup_local_packs(driver, parse_body(request)));
    } else if (t == "/setup/account-session") {
      reply_json(out, setup_account_session(driver, parse_body(request)));
    } else if (t == "/setup/task-rows") {
      reply_json(out, setup_task_rows(driver, parse_body(request)));
    } else if (t == "/setup/rag-models") {
      reply_json(out, setup_rag_models(parse_body(request)));
    } else if (t == "/setup/corpus-model") {
      reply_json(out, setup_corpus_model(parse_body(request)));
    } else if (t == "/setup/platform") {
      reply_json(out, setup_platform(parse_body(request)));
    } else if (t == "/setup/storage") {
      reply_json(out, setup_storage(storage_bucket));
    } else if (t == "/quit") {
      {
        std::lock_guard lock(host.mutex);
        host.quit = true;
      }
      host.changed.notify_all();
      const char one = 1;
      [[maybe_unused]] const auto written = ::write(quit_pipe[1], &one, 1);
      reply_json(out, json(true));
    } else {
      out.reply(404, "not found");
    }
  });
  std::printf("READY %u %u %s\n", static_cast<unsigned>(page.port()),
              static_cast<unsigned>(control.port()), driver.home().c_str());
  std::fflush(stdout);
  // Ends when the runner closes our input (it ended or died) or asks us to quit. Both are
  // watched here, on the main thread: a watcher thread would still be reading when `main` returns,
  // and the runner closes our input right after asking us to quit, so it would wake up and signal
  // state that is being destroyed.
  for (;;) {
    pollfd watched[2] = {{0, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    if (watched[0].revents != 0) {
      char buffer[256];
      if (::read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  {
    std::lock_guard lock(host.mutex);
    host.quit = true;
  }
  host.changed.notify_all();
  std::fflush(nullptr);
  lorvex::platform_client::set_platform_session(nullptr);
  // The driver and servers go down in order: servers first (their handlers may hold calls).
  return 0;
}
