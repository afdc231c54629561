// A fake of the maker's remote wiki on 127.0.0.1 for the collaboration, processing and editor
// tests:
// classification (answers scripted per call, or a refusal), its quote, the category listing and
// creation, OCR jobs (a submission is accepted as job 7, polls answer the scripted job
// description), the session document and the password sign-in, and a small article store: the
// duplicate check decides from the stored articles (bound, identical or none), pushes create,
// update or bind articles, snapshots and statuses read them, unbind and delete act on them.
// Scripted routes for the editor's endpoints (by method and path without the query: a list of
// answers used in order, the last one repeated) with an event-stream route whose events are
// written one by one with a pause between them. Every request is recorded with its path, body,
// identity-binding, idempotency and authorization headers. Also a vault session bound to it: an
// active account session with a stored bearer token. Answers use the platform's envelope
// {"code":1000,"data":...} where the real one does.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text/normalize.h"
#include "infra/collaboration/account_sessions.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::collaboration::test {

inline constexpr std::string_view kTestBinding =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class FakeWikiPlatform {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string binding;
    std::string idempotency_key;
    std::string authorization;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  // One event of a scripted stream: its name (empty for none) and data.
  struct StreamEvent {
    std::string name;
    std::string data;
  };
  struct Article {
    std::string id;
    std::string category_id;
    std::string title;
    std::string markdown;
    std::int64_t edit_version = 1;
    std::string save_status = "saved";
    std::string index_status = "ready";
    bool bound = true;
  };

  FakeWikiPlatform()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) { handle(r, w); }) {}

  std::string endpoint() const { return server_.url(""); }

  // Classification answers, one per call in order (status, body); afterwards an empty result.
  void script_classify(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mutex_);
    classify_ = std::move(replies);
  }
  void set_quote(int status, std::string body) {
    std::lock_guard lock(mutex_);
    quote_ = {status, std::move(body)};
  }
  void set_categories(std::string body) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(body);
  }
  // The job description every poll answers; a submission answers {"jobId":7,"status":"queued"}.
  void set_job(nlohmann::json job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests whose path begins with `prefix`.
  std::vector<Request> requests_to(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (std::string_view(r.target).starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // Requests whose target starts with "METHOD path".
  std::vector<Request> requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.method == method && std::string_view(r.target).starts_with(path)) out.push_back(r);
    }
    return out;
  }
  // Answers of "METHOD /path" (no query), used in order; the last one stays.
  void script_route(std::string route, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    routes_[std::move(route)] = std::move(replies);
  }
  // The stream of the editor's writing actions: a 200 event stream of these events, `gap` apart;
  // with `cut` the connection closes after the events without an end.
  void script_stream(std::vector<StreamEvent> events, std::chrono::milliseconds gap = {},
                     bool cut = false) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(events);
    stream_gap_ = gap;
    stream_cut_ = cut;
  }
  // The session document GET /session answers (the principal of `connect` by default).
  void set_session_document(nlohmann::json doc) {
    std::lock_guard lock(mutex_);
    session_doc_ = std::move(doc);
  }
  // The one user the password sign-in accepts, with the password digest it expects.
  void set_login(std::string user, std::string password_digest) {
    std::lock_guard lock(mutex_);
    login_user_ = std::move(user);
    login_password_ = std::move(password_digest);
  }
  // The next answers of a path (status, body), taking precedence over the article store.
  void script(std::string path, std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mutex_);
    scripted_[std::move(path)] = std::move(replies);
  }
  // Articles: put one (a remote edit bumps its edit version), read one back.
  void put_article(Article a) {
    std::lock_guard lock(mutex_);
    articles_[a.id] = std::move(a);
  }
  void edit_article(const std::string& id, std::string markdown, std::string title = {}) {
    std::lock_guard lock(mutex_);
    auto& a = articles_.at(id);
    a.markdown = std::move(markdown);
    if (!title.empty()) a.title = std::move(title);
    ++a.edit_version;
  }
  std::optional<Article> article(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = articles_.find(id);
    if (it == articles_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t article_count() const {
    std::lock_guard lock(mutex_);
    return articles_.size();
  }
  static std::string content_hash(std::string_view markdown) {
    return text::normalized_text_sha256(markdown);
  }

  // An active session bound to this server with a stored token, saved as the vault's current one.
  RemoteContext connect(std::shared_ptr<vault::Vault> vault, std::string session_id = "sess-1",
                        std::string_view binding = kTestBinding) {
    AccountSession s;
    s.id = session_id;
    s.auth_mode = "jwt";
    s.sys_user_id = "u-1";
    s.tenant_id = "t-1";
    s.permission_snapshot = nlohmann::json{{"identityBinding", binding},
                                           {"tenant", {{"id", "t-1"}, {"name", "Acme"}}},
                                           {"sysUser", {{"id", "u-1"}, {"name", "Ada"}}}}
                                .dump();
    s.status = "active";
    s.endpoint = endpoint();
    EXPECT_TRUE(save_account_session(*vault, s).has_value());
    storage_->put(platform_client::kAccountSecretService, session_id,
                  platform_client::credential_json(
                      platform_client::PlatformCredential::jwt("tok", std::nullopt)));
    RemoteContext ctx;
    ctx.vault = std::move(vault);
    ctx.credentials = credentials_;
    ctx.transport = default_platform_transport(credentials_);
    return ctx;
  }
  platform_client::test::MemorySecretStorage& storage() { return *storage_; }

 private:
  static std::string envelope(const nlohmann::json& data) {
    return nlohmann::json{{"code", 1000}, {"data", data}}.dump();
  }

  nlohmann::json meta_of(const Article& a) const {
    return {{"wikiArticleId", a.id},
            {"categoryId", a.category_id},
            {"title", a.title},
            {"contentHash", content_hash(a.markdown)},
            {"editVersion", a.edit_version},
            {"status", "published"},
            {"allowRag", true},
            {"updatedAt", "2026-01-01T00:00:00Z"}};
  }
  nlohmann::json summary_of(const Article& a) const {
    return {{"wikiArticleId", a.id},
            {"categoryId", a.category_id},
            {"title", a.title},
            {"versionFingerprint", ""},
            {"wikiContentHash", content_hash(a.markdown)},
            {"saveStatus", a.save_status},
            {"indexStatus", a.index_status}};
  }

  // The duplicate check of one item against the store.
  nlohmann::json check_row(const std::string& category, const nlohmann::json& item) const {
    nlohmann::json row{{"documentId", item.value("documentId", "")},
                       {"decision", "none"},
                       {"matches", nlohmann::json::array()},
                       {"remoteMissing", false}};
    const std::string hash = item.value("wikiContentHash", "");
    if (auto b = item.find("boundArticleId"); b != item.end() && b->is_string()) {
      auto it = articles_.find(b->get<std::string>());
      if (it == articles_.end()) {
        row["decision"] = "bound";
        row["remoteMissing"] = true;
        return row;
      }
      row["decision"] = "bound";
      row["remote"] = meta_of(it->second);
      row["matches"].push_back(summary_of(it->second));
      return row;
    }
    for (const auto& [id, a] : articles_) {
      if (a.category_id == category && content_hash(a.markdown) == hash) {
        row["matches"].push_back(summary_of(a));
      }
    }
    if (row["matches"].size() == 1) {
      row["decision"] = "identical";
      const auto id = row["matches"][0]["wikiArticleId"].get<std::string>();
      row["remote"] = meta_of(articles_.at(id));
    } else if (row["matches"].size() > 1) {
      row["decision"] = "remote_conflict";
    }
    return row;
  }

  std::pair<int, std::string> push(const nlohmann::json& body) {
    const std::string op = body.value("operation", "");
    std::string id;
    if (auto w = body.find("wikiArticleId"); w != body.end() && w->is_string()) id = *w;
    if (op == "create") {
      id = "art-" + std::to_string(++next_article_);
      Article a;
      a.id = id;
      a.category_id = body.value("categoryId", "");
      a.title = body.value("title", "");
      a.markdown = body.value("markdown", "");
      articles_[id] = a;
      return {200, envelope({{"wikiArticleId", id},
                             {"operationResult", "created"},
                             {"saveStatus", "saved"},
                             {"indexStatus", "indexing"}})};
    }
    auto it = articles_.find(id);
    if (it == articles_.end()) return {200, R"({"code":16030,"message":"target gone"})"};
    if (op == "update") {
      if (body.contains("expectedEditVersion") && body["expectedEditVersion"].is_number() &&
          body["expectedEditVersion"].get<std::int64_t>() != it->second.edit_version) {
        return {409, R"({"message":"edit version conflict"})"};
      }
      it->second.title = body.value("title", "");
      it->second.markdown = body.value("markdown", "");
      ++it->second.edit_version;
      return {200, envelope({{"wikiArticleId", id},
                             {"operationResult", "updated"},
                             {"saveStatus", "saved"},
                             {"indexStatus", "ready"}})};
    }
    it->second.bound = true;
    return {200, envelope({{"wikiArticleId", id},
                           {"operationResult", "skipped"},
                           {"saveStatus", it->second.save_status},
                           {"indexStatus", it->second.index_status}})};
  }

  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    std::pair<int, std::string> reply{404, R"({"code":"NOT_FOUND"})"};
    std::vector<StreamEvent> events;
    std::chrono::milliseconds gap{};
    bool cut = false;
    bool stream = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {r.method, r.target, r.body, r.header("X-Lorvex-Identity-Binding").value_or(""),
           r.header("Idempotency-Key").value_or(""), r.header("Authorization").value_or("")});
      const std::string_view target = r.target;
      const std::string_view path = target.substr(0, target.find('?'));
      const std::string articles = "/api/v1/lorvex/wiki/articles/";
      const std::string route = r.method + " " + std::string(path);
      if (auto s = scripted_.find(std::string(path)); s != scripted_.end() && !s->second.empty()) {
        reply = s->second.front();
        s->second.erase(s->second.begin());
      } else if (auto it = routes_.find(route); it != routes_.end() && !it->second.empty()) {
        reply = {it->second.front().status, it->second.front().body};
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      } else if (path == "/api/v1/lorvex/wiki/ai/editor/stream") {
        stream = true;
        events = stream_;
        gap = stream_gap_;
        cut = stream_cut_;
      } else if (path == "/api/v1/lorvex/wiki/ai/classify") {
        if (!classify_.empty()) {
          reply = classify_.front();
          classify_.erase(classify_.begin());
        } else {
          reply = {200, R"({"results":[]})"};
        }
      } else if (path.starts_with("/api/v1/lorvex/wiki/ai/classify/quote")) {
        reply = quote_;
      } else if (path == "/api/v1/lorvex/wiki/categories" && r.method == "POST") {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        reply = {200, envelope({{"categoryId", "cat-new"},
                                {"name", body.is_object() ? body.value("name", "") : ""}})};
      } else if (path.starts_with("/api/v1/lorvex/wiki/categories")) {
        reply = {200, categories_};
      } else if (path == "/api/v1/lorvex/wiki/ocr") {
        reply = {200, R"({"jobId":7,"type":"ocr","status":"queued"})"};
      } else if (path.starts_with("/api/v1/lorvex/wiki/jobs/")) {
        reply = {200, job_.dump()};
      } else if (path == "/api/v1/lorvex/wiki/session") {
        nlohmann::json doc = session_doc_;
        if (doc.is_null()) {
          doc = {{"identityBinding", std::string(kTestBinding)},
                 {"tenant", {{"id", "t-1"}, {"name", "Acme"}}},
                 {"sysUser", {{"id", "u-1"}, {"name", "Ada"}}},
                 {"permissionExpiresAt", "2099-01-01T00:00:00Z"}};
        }
        reply = {200, envelope(doc)};
      } else if (path == "/auth/login") {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("account", "") == login_user_ &&
            body.value("password", "") == login_password_ && !login_user_.empty()) {
          reply = {200, envelope({{"token", "aaa.bbb.ccc"}, {"refreshToken", "refresh-1"}})};
        } else {
          reply = {200, R"({"code":401,"message":"bad credentials"})"};
        }
      } else if (path == "/api/v1/lorvex/wiki/articles/check") {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        nlohmann::json rows = nlohmann::json::array();
        if (body.is_object() && body.contains("items")) {
          for (const auto& item : body["items"]) {
            rows.push_back(check_row(body.value("categoryId", ""), item));
          }
        }
        reply = {200, envelope({{"rows", rows}})};
      } else if (path == "/api/v1/lorvex/wiki/articles/push") {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        reply = body.is_object() ? push(body) : std::pair<int, std::string>{400, "{}"};
      } else if (path.starts_with(articles)) {
        std::string rest(path.substr(articles.size()));
        std::string action;
        if (auto slash = rest.find('/'); slash != std::string::npos) {
          action = rest.substr(slash + 1);
          rest = rest.substr(0, slash);
        }
        auto it = articles_.find(rest);
        if (it == articles_.end()) {
          reply = {404, R"({"message":"no such article"})"};
        } else if (action == "snapshot") {
          auto m = meta_of(it->second);
          m["markdown"] = it->second.markdown;
          reply = {200, envelope(m)};
        } else if (action == "status") {
          reply = {200, envelope(summary_of(it->second))};
        } else if (action == "unbind" && r.method == "POST") {
          it->second.bound = false;
          reply = {200, envelope(nullptr)};
        } else if (action.empty() && r.method == "DELETE") {
          articles_.erase(it);
          reply = {200, envelope(nullptr)};
        }
      }
    }
    if (stream) {
      w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
      for (const auto& e : events) {
        std::string text;
        if (!e.name.empty()) text += "event: " + e.name + "\n";
        text += "data: " + e.data + "\n\n";
        if (!w.write(text)) return;
        if (gap.count() > 0 && !w.pause(gap)) return;
      }
      if (cut) {
        w.close_connection();
        return;
      }
      w.finish();
      return;
    }
    w.reply(reply.first, reply.second, {{"Content-Type", "application/json"}});
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> classify_;
  std::pair<int, std::string> quote_{200, "{}"};
  std::string categories_ = "[]";
  nlohmann::json job_ = nlohmann::json::object();
  std::vector<Request> requests_;
  nlohmann::json session_doc_;
  std::string login_user_;
  std::string login_password_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> scripted_;
  std::map<std::string, Article> articles_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<StreamEvent> stream_;
  std::chrono::milliseconds stream_gap_{};
  bool stream_cut_ = false;
  int next_article_ = 0;
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  std::shared_ptr<const platform_client::CredentialStore> credentials_ =
      std::make_shared<platform_client::CredentialStore>(storage_);
  lorvex::testing::HttpServer server_;
};

}  // namespace lorvex::collaboration::test
