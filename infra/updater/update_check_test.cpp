// The update check's rules (version codes, the newer-release test, the service's reply, the URL
// rule, the checksum and the install step) as tables, and the check itself against a real update
// service on 127.0.0.1.
#include "infra/updater/update_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/hostile_hosts.h"
#include "testing/http_server.h"

namespace lorvex::updater {
namespace {

using lorvex::testing::HttpServer;

TEST(UpdateCheck, VersionCodes) {
  struct Case {
    const char* version;
    std::int64_t code;
  };
  const Case cases[] = {
      {" v1.2.3-beta ", 10203},  // trimmed, the 'v' dropped, the third part cut at '-'
      {"V2", 20000},             // missing parts count 0
      {"x.y.z", 0},              // unreadable parts count 0
      {"0.1.1", 101},
      {"1.2.3.4", 10203},  // only three parts are read
  };
  for (const Case& c : cases) EXPECT_EQ(version_code_of(c.version), c.code) << c.version;
}

TEST(UpdateCheck, NewerRelease) {
  struct Case {
    const char* release;
    std::int32_t release_code;  // 0: from the name
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.2", 0, "0.1.1", true},     {"0.1.1", 0, "0.1.1", false},
      {"0.1.1", 200, "0.1.1", true},    // a version code takes precedence over the name
      {"0.0.111", 0, "0.1.11", false},  // the same code as 0.1.11, compared by parts
      {"0.1.10", 0, "0.1.9", true},
  };
  for (const Case& c : cases) {
    UpdateInfo info;
    info.version = c.release;
    info.version_code = c.release_code;
    EXPECT_EQ(release_is_newer(info, c.current), c.newer) << c.release << " vs " << c.current;
  }
}

TEST(UpdateCheck, ServiceReply) {
  for (std::string_view empty : {"", "  ", "{}", "null"}) {
    auto r = parse_update_reply(empty);
    ASSERT_TRUE(r.has_value()) << empty;
    EXPECT_FALSE(r->has_value()) << empty;
  }
  auto full = parse_update_reply(
      R"({"versionName":"1.0.0","downloadUrl":"https://x/p.zip","sha256":"AB","isForce":true,)"
      R"("versionCode":10000,"releaseNotes":"n","unknown":1})");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->version, "1.0.0");
  EXPECT_EQ((*full)->download_url, "https://x/p.zip");
  EXPECT_EQ((*full)->sha256, "AB");
  EXPECT_EQ((*full)->version_code, 10000);
  EXPECT_EQ((*full)->release_notes, "n");
  EXPECT_TRUE((*full)->is_force);

  struct Refused {
    const char* body;
    const char* text;
  };
  const Refused refused[] = {
      {R"({"downloadUrl":"https://x"})",
       "failed to parse update payload: missing field `versionName`"},
      {R"({"versionName":1,"downloadUrl":"https://x"})",
       "failed to parse update payload: invalid type for `versionName`"},
      {"[1]", "failed to parse update payload: not a JSON object"},
  };
  for (const Refused& c : refused) {
    auto r = parse_update_reply(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().text(), c.text) << c.body;
  }
}

TEST(UpdateCheck, UrlRule) {
  for (std::string_view ok :
       {"https://example.com/p.zip", "http://127.0.0.1:9/p.zip", "http://LOCALHOST/p.zip"}) {
    EXPECT_TRUE(check_download_url(ok)) << ok;
  }
  struct Refused {
    const char* url;
    const char* text;
  };
  const Refused refused[] = {
      {"http://example.com/p.zip", "network request failed: update URL must use https"},
      {"not a url", "network request failed: update URL is not a valid URL"},
  };
  for (const Refused& c : refused) {
    auto r = check_download_url(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().text(), c.text) << c.url;
  }
  // Plain http only to this machine, by the shared address rule.
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    const std::string url = "http://" + std::string(c.authority) + "/p.zip";
    EXPECT_EQ(check_download_url(url).has_value(), c.loopback) << c.name;
  }
}

TEST(UpdateCheck, LatestReleaseQuestionAndChecksum) {
  EXPECT_EQ(latest_release_url(" https://updates.test// "),
            "https://updates.test/common/app/version/latest?client_type=lorvex_desktop&platform=10"
            "&arch=x64");
  EXPECT_EQ(latest_release_url("  "), "");
  EXPECT_EQ(update_user_agent("0.1.1"), "LorVEX-Desktop/0.1.1");

  UpdateInfo info;
  EXPECT_EQ(release_checksum(info), "");
  info.sha256 = " \t";
  EXPECT_EQ(release_checksum(info), "");
  info.sha256 = " AB01 ";
  EXPECT_EQ(release_checksum(info), "AB01");
}

TEST(UpdateCheck, ABlankChecksumIsRefusedBeforeAnyRequest) {
  HttpServer server(HttpServer::fixed(200, "package"));
  auto no_sum = download_update(server.url("/p.zip"), " ", "0.1.1");
  ASSERT_FALSE(no_sum.has_value());
  EXPECT_EQ(no_sum.error().text(), "update package has no sha256 checksum; refusing to install it");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(UpdateCheck, TheInstallStepReportsThePackageKindAsUnsupported) {
  auto installed = install_update_package("/tmp/lorvex-update/update-1.tar.gz");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, UpdaterErrorKind::UnsupportedFormat);
  EXPECT_EQ(installed.error().text(), "unsupported package format: tar.gz");
}

// What the service answers, and what the check makes of it for version 0.1.1.
TEST(UpdateCheck, AsksTheServiceAndClassifiesItsRelease) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<UpdateStatus> result;  // none: an error
    const char* error_text;
  };
  const std::string newer = R"({"versionName":"0.2.0","downloadUrl":"https://x/p.zip")";
  const Case cases[] = {
      {"no release", 200, "{}", UpdateStatus::UpToDate, ""},
      {"the same version", 200, R"({"versionName":"0.1.1","downloadUrl":"https://x/p.zip"})",
       UpdateStatus::UpToDate, ""},
      {"newer", 200, newer + "}", UpdateStatus::Available, ""},
      {"newer and forced", 200, newer + R"(,"isForce":true})", UpdateStatus::Required, ""},
      {"a failing service", 503, "", std::nullopt, "server returned invalid status: 503"},
      {"a broken reply", 200, "{", std::nullopt,
       "failed to parse update payload: not a JSON object"},
  };
  for (const Case& c : cases) {
    HttpServer server(HttpServer::fixed(c.status, c.body));
    auto check = check_for_update(server.url("/") + " ", "0.1.1");
    const std::vector<lorvex::testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].target,
              "/common/app/version/latest?client_type=lorvex_desktop&platform=10&arch=x64")
        << c.name;
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "LorVEX-Desktop/0.1.1") << c.name;
    if (!c.result) {
      ASSERT_FALSE(check.has_value()) << c.name;
      EXPECT_EQ(check.error().text(), c.error_text) << c.name;
      continue;
    }
    ASSERT_TRUE(check.has_value()) << c.name << ": " << check.error().text();
    EXPECT_EQ(check->status, *c.result) << c.name;
    EXPECT_EQ(check->info.has_value(), *c.result != UpdateStatus::UpToDate) << c.name;
    if (check->info) {
      EXPECT_EQ(check->info->version, "0.2.0") << c.name;
    }
  }
}

TEST(UpdateCheck, ABlankOriginIsUpToDateAndARemotePlainOriginIsRefused) {
  auto blank = check_for_update(" / ", "0.1.1");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->status, UpdateStatus::UpToDate);
  EXPECT_FALSE(blank->info.has_value());

  auto plain = check_for_update("http://updates.example.com", "0.1.1");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "network request failed: update URL must use https");
}

}  // namespace
}  // namespace lorvex::updater
