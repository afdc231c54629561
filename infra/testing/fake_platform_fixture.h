// A fake of the maker's platform on 127.0.0.1 for tests of the platform model commands: it serves
// the account's model catalogue (replaceable at any time, or a refusal), counts the catalogue
// requests, and connects a platform session to itself. Disconnects the session when it goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/http_server.h"

namespace lorvex::platform_client::test {

class FakePlatform {
 public:
  FakePlatform()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) { handle(r, w); }) {}
  ~FakePlatform() { set_platform_session(nullptr); }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The catalogue answer from now on ({"items": [...], "aliases": [...]}).
  void set_catalog(nlohmann::json body) {
    std::lock_guard lock(mutex_);
    catalog_ = std::move(body);
    refusal_status_ = 0;
  }
  // Every catalogue request answers `status` with the platform's error body carrying `code`.
  void refuse(int status, std::string code) {
    std::lock_guard lock(mutex_);
    refusal_status_ = status;
    refusal_code_ = std::move(code);
  }
  int catalog_requests() const { return catalog_requests_.load(); }
  std::string endpoint() const { return server_.url(""); }

  // Makes a client of this server (a signed-in account) the process-wide platform session.
  SharedPlatformClient connect() {
    auto client = make_test_platform_client(endpoint(), secrets_);
    set_platform_session(client);
    return client;
  }

 private:
  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    if (!r.target.starts_with(kPlatformCatalogPath)) {
      w.reply(404, R"({"code":"NOT_FOUND"})", {{"Content-Type", "application/json"}});
      return;
    }
    ++catalog_requests_;
    std::lock_guard lock(mutex_);
    if (refusal_status_ != 0) {
      w.reply(refusal_status_, nlohmann::json{{"code", refusal_code_}}.dump(),
              {{"Content-Type", "application/json"}});
      return;
    }
    w.reply(200, catalog_.dump(), {{"Content-Type", "application/json"}});
  }

  std::shared_ptr<MemorySecretStorage> secrets_ = std::make_shared<MemorySecretStorage>();
  std::mutex mutex_;
  nlohmann::json catalog_ = nlohmann::json::object();
  int refusal_status_ = 0;
  std::string refusal_code_;
  std::atomic<int> catalog_requests_{0};
  lorvex::testing::HttpServer server_;
};

}  // namespace lorvex::platform_client::test
