// A fake of the maker's remote wiki on 127.0.0.1 for the collaboration, processing and editor
// tests: classification (answers scripted per call, or a refusal), its quote, the category
// listing, OCR jobs (a submission is accepted as job 7, polls answer the scripted job
// description), and scripted routes for the editor's endpoints (by method and path without the
// query: a list of answers used in order, the last one repeated) with an event-stream route whose
// events are written one by one with a pause between them. Every request is recorded with its
// path, body, identity-binding header and idempotency key. Also a vault session bound to it: an
// active account session with a stored bearer token.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  // Answers of "METHOD /path" (no query), used in order; the last one stays.
  void script(std::string route, std::vector<Reply> replies) {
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
  // Requests whose target starts with "METHOD path".
  std::vector<Request> requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.method == method && r.target.starts_with(path)) out.push_back(r);
    }
    return out;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An active session bound to this server with a stored token, saved as the vault's current one.
  RemoteContext connect(std::shared_ptr<vault::Vault> vault, std::string session_id = "sess-1",
                        std::string_view binding = kTestBinding) {
    AccountSession s;
    s.id = session_id;
    s.auth_mode = "jwt";
    s.sys_user_id = "u-1";
    s.tenant_id = "t-1";
    s.permission_snapshot = nlohmann::json{{"identityBinding", binding}}.dump();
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
  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    std::pair<int, std::string> reply{404, R"({"code":"NOT_FOUND"})"};
    std::vector<StreamEvent> events;
    std::chrono::milliseconds gap{};
    bool cut = false;
    bool stream = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({r.method, r.target, r.body,
                           r.header("X-Lorvex-Identity-Binding").value_or(""),
                           r.header("Idempotency-Key").value_or("")});
      const std::string_view path = r.target;
      const std::string route = r.method + " " + std::string(path.substr(0, path.find('?')));
      if (auto it = routes_.find(route); it != routes_.end() && !it->second.empty()) {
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
      } else if (path.starts_with("/api/v1/lorvex/wiki/categories")) {
        reply = {200, categories_};
      } else if (path == "/api/v1/lorvex/wiki/ocr") {
        reply = {200, R"({"jobId":7,"type":"ocr","status":"queued"})"};
      } else if (path.starts_with("/api/v1/lorvex/wiki/jobs/")) {
        reply = {200, job_.dump()};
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
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<StreamEvent> stream_;
  std::chrono::milliseconds stream_gap_{};
  bool stream_cut_ = false;
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  std::shared_ptr<const platform_client::CredentialStore> credentials_ =
      std::make_shared<platform_client::CredentialStore>(storage_);
  lorvex::testing::HttpServer server_;
};

}  // namespace lorvex::collaboration::test
