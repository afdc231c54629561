// A fake of the maker's remote wiki on 127.0.0.1 for the collaboration and processing tests:
// classification (answers scripted per call, or a refusal), its quote, the category listing, and
// OCR jobs (a submission is accepted as job 7, polls answer the scripted job description). Every
// request is recorded with its path, body and identity-binding header. Also a vault session
// bound to it: an active account session with a stored bearer token.
#pragma once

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
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {r.method, r.target, r.body, r.header("X-Lorvex-Identity-Binding").value_or("")});
      const std::string_view path = r.target;
      if (path == "/api/v1/lorvex/wiki/ai/classify") {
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
    w.reply(reply.first, reply.second, {{"Content-Type", "application/json"}});
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> classify_;
  std::pair<int, std::string> quote_{200, "{}"};
  std::string categories_ = "[]";
  nlohmann::json job_ = nlohmann::json::object();
  std::vector<Request> requests_;
  std::shared_ptr<platform_client::test::MemorySecretStorage> storage_ =
      std::make_shared<platform_client::test::MemorySecretStorage>();
  std::shared_ptr<const platform_client::CredentialStore> credentials_ =
      std::make_shared<platform_client::CredentialStore>(storage_);
  lorvex::testing::HttpServer server_;
};

}  // namespace lorvex::collaboration::test
