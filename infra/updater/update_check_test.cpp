// The update check's rules (version codes, the newer-release test, the service's reply, the URL
// rule, the checksum and the install step) as tables, and the check itself against a real update
// service on 127.0.0.1.
#include "infra/updater/update_check.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/testing/hostile_hosts.h"
#include "testing/http_server.h"

namespace lorvex::updater {
namespace {

using lorvex::testing::HttpServer;

// Exercises the update code from the outside: the plain rules run from tables of inputs and wanted
// results, while the service check, the checksum refusal and the redirect limit run against an
// HttpServer on this machine. Each server is local to its test or loop pass, so the requests it
// recorded belong to one case. Where a result is read through a pointer operator or error(), an
// ASSERT first settles which side the std::expected holds, since reading the wrong side is
// undefined.
TEST(UpdateCheck, VersionCodesAndParts) {
  struct Case {
    const char* version;
    std::int32_t code;
    VersionParts parts;
  };
  const Case cases[] = {
      {" v1.2.3-beta ", 10203, {1, 2, 3}},  // trimmed, the 'v' dropped, the third cut at '-'
      {"1.2.3-beta.1", 10203, {1, 2, 3}},
      {"1.2", 10200, {1, 2, 0}},
      {"1.2.3+7", 10200, {1, 2, 0}},  // the third piece is no number
      {"V2", 20000, {2, 0, 0}},
      {"1.-2.3", 9803, {1, 0, 3}},  // a signed minor for the code, none for the parts
      {"x.y.z", 0, {0, 0, 0}},
      {"1.2.3.4", 10203, {1, 2, 3}},      // only three pieces are read
      {"99999999999.1", 100, {0, 1, 0}},  // out of range pieces count 0
      {"300000.0.0", static_cast<std::int32_t>(300000u * 10000u), {300000, 0, 0}},  // wraps
  };
  // Both readings run over the same texts because they may differ: "1.-2.3" is 10000 - 200 + 3 =
  // 9803 as a code, but its minor part is 0.
  for (const Case& c : cases) {
    EXPECT_EQ(version_code(c.version), c.code) << c.version;
    EXPECT_EQ(version_parts(c.version), c.parts) << c.version;
  }
}

TEST(UpdateInfoRecord, ReadingIsStrictAboutTypesKeysAndShapes) {
  auto minimal = read_update_info(R"({"versionName":"1.0.0","downloadUrl":"https://x/p.zip"})");
  ASSERT_TRUE(minimal) << minimal.error();
  // Just the two required fields are set, so the comparison also proves that each field left out
  // of the reply keeps its default.
  UpdateInfo want;
  want.version_name = "1.0.0";
  want.download_url = "https://x/p.zip";
  EXPECT_EQ(*minimal, want);

  // Each known key appears once, with null where it may be null and negative numbers where they
  // are allowed. The nested "extra" key shows that an unknown key is skipped whatever its shape.
  auto full = read_update_info(
      R"({"id":7,"clientType":"lorvex_desktop","platform":10,"arch":"x64","versionName":" 2 ",)"
      R"("versionCode":10400,"downloadUrl":"https://x/p.zip","qrCodeUrl":null,"fileSize":-1,)"
      R"("md5":null,"sha256":"AB","packageType":"zip","releaseNotes":"n","isForce":true,)"
      R"("status":-3,"publishedAt":"2026-12-01","extra":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, 7u);
  EXPECT_EQ(full->version_name, " 2 ");  // kept as sent
  EXPECT_EQ(full->version_code, 10400);
  EXPECT_EQ(full->file_size, -1);
  EXPECT_FALSE(full->md5);
  EXPECT_EQ(full->sha256, "AB");
  EXPECT_TRUE(full->is_force);
  EXPECT_EQ(full->status, -3);
  EXPECT_EQ(full->published_at, "2026-12-01");

  // The array form: the fields in order, stopping at the download address at the earliest.
  auto array = read_update_info(R"([1,"c",10,"x64","1.0.0",10000,"https://x/p.zip"])");
  // Seven elements are enough, because the download address is the seventh field; the nine after
  // it keep their defaults.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->version_code, 10000);
  EXPECT_EQ(array->download_url, "https://x/p.zip");

  struct Refused {
    const char* body;
    const char* error_part;
  };
  // The arrays probe the lengths: four elements end before the version name, six end before the
  // download address, and 17 are one more than the 16 fields. The last row shows that text after a
  // complete record is an error and is not ignored.
  const Refused refused[] = {
      {R"({"downloadUrl":"https://x"})", "missing field `versionName`"},
      {R"({"versionName":"1"})", "missing field `downloadUrl`"},
      {R"({"versionName":1,"downloadUrl":"https://x"})", "invalid type for `versionName`"},
      {R"({"versionName":"1","downloadUrl":"u","isForce":1})", "invalid type for `isForce`"},
      {R"({"versionName":"1","downloadUrl":"u","versionCode":"10400"})",
       "invalid type for `versionCode`"},
      {R"({"versionName":"1","downloadUrl":"u","versionCode":1.5})",
       "invalid type for `versionCode`"},
      {R"({"versionName":"1","downloadUrl":"u","packageType":null})",
       "invalid type for `packageType`"},
      {R"({"versionName":"1","downloadUrl":"u","platform":200})", "out of range for `platform`"},
      {R"({"versionName":"1","downloadUrl":"u","id":-1})", "out of range for `id`"},
      {R"({"versionName":"1","downloadUrl":"u","versionName":"2"})",
       "duplicate field `versionName`"},
      {R"([1,"c",10,"x64"])", "missing field `versionName`"},
      {R"([1,"c",10,"x64","1",5])", "missing field `downloadUrl`"},
      {R"([1,"c",10,"x64","1",5,"u",null,0,null,null,"","",false,0,null,"more"])",
       "invalid length 17"},
      {R"("a text")", "struct UpdateInfo"},
      {R"({"versionName":"1","downloadUrl":"u"} trailing)", "parse error"},
  };
  for (const Refused& c : refused) {
    auto r = read_update_info(c.body);
    ASSERT_FALSE(r) << c.body;
    // Looks for a part of the message, so the reader may put more words around it without breaking
    // the table.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
  }
}

TEST(UpdateInfoRecord, WrittenWithEveryKeyInOrder) {
  UpdateInfo info;
  info.version_name = "1.0.0";
  info.download_url = "https://x/p.zip";
  info.sha256 = "AB";
  // Compares the whole text, so a renamed, moved or dropped key fails here. Absent optional fields
  // must be written as null and not left out.
  EXPECT_EQ(update_info_json(info),
            R"({"id":0,"clientType":"","platform":0,"arch":"","versionName":"1.0.0",)"
            R"("versionCode":0,"downloadUrl":"https://x/p.zip","qrCodeUrl":null,"fileSize":0,)"
            R"("md5":null,"sha256":"AB","packageType":"","releaseNotes":"","isForce":false,)"
            R"("status":0,"publishedAt":null})");
  // What is written reads back the same.
  EXPECT_EQ(read_update_info(update_info_json(info)).value(), info);
}

TEST(UpdateCheck, UrlRule) {
  // Nothing is sent to these addresses; the rule works on the text alone, so no service has to
  // listen on port 9. The upper-case host shows that letter case does not matter.
  for (std::string_view ok :
       {"https://example.com/p.zip", "http://127.0.0.1:9/p.zip", "http://LOCALHOST/p.zip"}) {
    EXPECT_TRUE(validate_update_url(ok)) << ok;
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
    auto r = validate_update_url(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    // The full text is compared, so the prefix proves that both refusals are Network errors.
    EXPECT_EQ(r.error().text(), c.text) << c.url;
  }
  // Plain http only to this machine, by the shared address rule.
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    // The scheme has to be http: with https each host would be accepted and the loopback flag
    // would not be tested.
    const std::string url = "http://" + std::string(c.authority) + "/p.zip";
    EXPECT_EQ(validate_update_url(url).has_value(), c.loopback) << c.name;
  }
}

TEST(UpdateCheck, UserAgentAndChecksum) {
  EXPECT_EQ(update_user_agent("0.1.1"), "LorVEX-Desktop/0.1.1");

  UpdateInfo info;
  // A fresh record has no checksum at all, while the next case has a blank one. Both must come out
  // empty, because download_update refuses a package on that.
  EXPECT_EQ(release_checksum(info), "");
  info.sha256 = " \t";
  EXPECT_EQ(release_checksum(info), "");
  info.sha256 = " AB01 ";
  EXPECT_EQ(release_checksum(info), "AB01");
}

TEST(UpdateCheck, ABlankChecksumIsRefusedBeforeAnyRequest) {
  HttpServer server(HttpServer::fixed(200, "package"));
  // The address itself would pass the URL rule, as it is plain http to this machine, so the blank
  // checksum is the one reason to refuse.
  auto no_sum = download_update(server.url("/p.zip"), " ", "0.1.1");
  ASSERT_FALSE(no_sum.has_value());
  EXPECT_EQ(no_sum.error().text(), "update package has no sha256 checksum; refusing to install it");
  // The server would have counted a request, so zero proves that the refusal came before any
  // traffic.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(UpdateCheck, TheInstallStepReportsThePackageKindAsUnsupported) {
  // The test creates no file at this path. The message must name "tar.gz", both endings together,
  // and not just "gz".
  auto installed = install_update_package("/tmp/lorvex-update/update-1.tar.gz");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, UpdateErrorKind::UnsupportedPackage);
  EXPECT_EQ(installed.error().text(), "unsupported package format: tar.gz");
}

// What the service answers, and what the check makes of it for the running version 1.2.3.
TEST(UpdateCheck, AsksTheServiceAndDecidesOnItsRelease) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<UpdateDecision> result;  // none: an error
    const char* error_text;
  };
  // Builds a release named 1.2.4. The extra fields are pasted in after the address, so they have
  // to bring their own leading comma.
  const auto release = [](std::string fields) {
    return R"({"versionName":"1.2.4","downloadUrl":"https://x/p.zip")" + fields + "}";
  };
  // Both replies are longer than 200 characters, so the error text has to cut them. The second one
  // tells a cut by characters from a cut by bytes.
  const std::string long_reply = "not json " + std::string(300, 'x');
  const std::string wide_reply =
      "\xe6\x96\x87" + std::string(250, 'y');  // a 3-byte character first
  // The version codes are chosen around 10203, the code of 1.2.3: 10204 wins outright, 10203 ties
  // and leaves it to the name 1.2.4, and 10000 loses although its name is 9.9.9. A code of 0 falls
  // back to the name, where "V1.2.3" ties in code and in parts.
  const Case cases[] = {
      {"no release", 200, "{}", UpdateDecision::up_to_date, ""},
      {"a null reply", 200, " null ", UpdateDecision::up_to_date, ""},
      {"empty with 204", 204, "", UpdateDecision::up_to_date, ""},
      {"higher code", 200, release(R"(,"versionCode":10204)"), UpdateDecision::available, ""},
      {"equal codes, greater name", 200, release(R"(,"versionCode":10203)"),
       UpdateDecision::available, ""},
      {"no code, the same name", 200,
       R"({"versionName":"V1.2.3","downloadUrl":"https://x/p.zip","versionCode":0})",
       UpdateDecision::up_to_date, ""},
      {"forced", 200, release(R"(,"versionCode":20000,"isForce":true)"),
       UpdateDecision::force_required, ""},
      {"smaller code beats a greater name", 200,
       R"({"versionName":"9.9.9","downloadUrl":"https://x/p.zip","versionCode":10000})",
       UpdateDecision::up_to_date, ""},
      {"blank name", 200, R"({"versionName":"  ","downloadUrl":"https://x/p.zip"})",
       UpdateDecision::up_to_date, ""},
      {"blank address", 200, R"({"versionName":"9","downloadUrl":" "})", UpdateDecision::up_to_date,
       ""},
      {"a failing service", 404, "<html>gone</html>", std::nullopt,
       "server returned invalid status: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(HttpServer::fixed(c.status, c.body));
    // Adds spaces and surplus slashes around the origin; if they were not trimmed, the request
    // target compared below would start with extra slashes.
    auto check = check_desktop_update(" " + server.url("/") + "// ", "1.2.3");
    const std::vector<lorvex::testing::RecordedRequest> requests = server.requests();
    // Must hold before requests[0] is read, and also shows that one check sends one request, even
    // when the service fails.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/common/app/version/latest?client_type=lorvex_desktop&platform=10&arch=x64");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "LorVEX-Desktop/1.2.3");
    if (!c.result) {
      ASSERT_FALSE(check.has_value());
      EXPECT_EQ(check.error().text(), c.error_text);
      continue;
    }
    ASSERT_TRUE(check.has_value()) << check.error().text();
    EXPECT_EQ(check->decision, *c.result);
    EXPECT_EQ(check->current_version, "1.2.3");
    // A release that is not newer must be dropped from the result, so callers can rely on update
    // being set just when there is something to install.
    EXPECT_EQ(check->update.has_value(), *c.result != UpdateDecision::up_to_date);
  }
  // A reply that is no record names the reader's problem and the reply's first 200 characters.
  for (const std::string& body : {long_reply, wide_reply}) {
    HttpServer server(HttpServer::fixed(200, body));
    auto check = check_desktop_update(server.url("/"), "1.2.3");
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().kind, UpdateErrorKind::InvalidReply);
    const std::string& detail = check.error().detail;
    // Both excerpts are 200 characters long: in the wide reply these are one character of 3 bytes
    // and 199 of one byte, 202 bytes in all, and 200 bytes in the other.
    const std::string excerpt = body == wide_reply ? body.substr(0, 3 + 199) : body.substr(0, 200);
    EXPECT_TRUE(detail.ends_with(": " + excerpt)) << detail;
  }
}

TEST(UpdateCheck, ThePhoneAppQueryReturnsTheReleaseAsItIs) {
  HttpServer server(
      HttpServer::fixed(200, R"({"versionName":"0.0.1","downloadUrl":"https://x/app.apk"})"));
  // The origin has no trailing slash here, and the target below must come out in the same form as
  // with one.
  auto release = check_app_update(server.url(""), "1.2.3", 2);
  ASSERT_TRUE(release.has_value()) << release.error().text();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->version_name, "0.0.1");  // older than the program, still returned
  EXPECT_EQ(server.requests().at(0).target,
            "/common/app/version/latest?client_type=corvane_app&platform=2");
}

TEST(UpdateCheck, ABlankOriginAsksNothingAndARemotePlainOriginIsRefused) {
  // Each text is empty after trimming. The result is a plain "up to date" and not an error,
  // although an empty text is no valid URL.
  for (const char* blank : {" / ", "  ", "///"}) {
    auto check = check_desktop_update(blank, "0.1.1");
    ASSERT_TRUE(check.has_value()) << blank;
    EXPECT_EQ(check->decision, UpdateDecision::up_to_date);
    EXPECT_FALSE(check->update.has_value());
  }
  // Refused by the URL rule before a request is made, so the test needs no network and no such
  // host.
  auto plain = check_desktop_update("http://updates.example.com", "0.1.1");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text(), "network request failed: update URL must use https");
  // Without a scheme the text gives no URL with a host, so this is reported as invalid and not as
  // insecure.
  auto bare = check_desktop_update("updates.example.com", "0.1.1");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().text(), "network request failed: update URL is not a valid URL");
}

TEST(UpdateCheck, TheCheckAsJsonNamesItsDecision) {
  UpdateCheck none;
  none.current_version = "1.0";
  EXPECT_EQ(update_check_json(none),
            R"({"decision":"up_to_date","currentVersion":"1.0","update":null})");
  UpdateCheck forced = none;
  forced.decision = UpdateDecision::force_required;
  forced.update = UpdateInfo{};
  // Checks just the start of the record, to show that it is nested as an object; its full form is
  // pinned by the record tests.
  EXPECT_TRUE(update_check_json(forced).starts_with(
      R"({"decision":"force_required","currentVersion":"1.0","update":{"id":0,)"));
}

TEST(UpdaterThread, AJobRunsOnItsOwnNamedThreadAndAnEscapeIsReported) {
  // The result type is spelled out because it cannot be deduced from a lambda passed as a
  // std::function.
  auto named = run_on_updater_thread<std::string>([]() -> std::expected<std::string, UpdateError> {
    // Linux wants room for at least 16 bytes here and fails with a smaller buffer.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "lorvex-updater");
  // An exception that left the thread's own function would end the process, so this also shows
  // that it is caught on the worker and reaches the caller as an error.
  auto escaped = run_on_updater_thread<int>(
      []() -> std::expected<int, UpdateError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().text(), "network request failed: updater worker thread panicked");
}

TEST(UpdateRedirects, AtMostFourHopsEachToASecureAddress) {
  const auto target = [](const char* u) { return url::parse_url(u).value(); };
  std::vector<std::string> visited = {"https://a/p.zip"};
  // One address visited so far, so the count cannot interfere and the target alone decides.
  EXPECT_FALSE(update_redirect_policy(visited, target("https://b/p.zip")));
  EXPECT_FALSE(update_redirect_policy(visited, target("http://localhost:8/p.zip")));
  EXPECT_EQ(update_redirect_policy(visited, target("http://mirror.example/p.zip")),
            "update redirect must use https");
  // The target is secure this time, so the number of visited addresses is the one thing that can
  // stop it.
  visited.assign(5, "https://a/p.zip");
  EXPECT_EQ(update_redirect_policy(visited, target("https://b/p.zip")), "too many redirects");

  // A real download: four redirects on this machine are followed, a fifth is refused.
  for (int hops : {4, 5}) {
    SCOPED_TRACE(hops);
    const std::string package = "package bytes";
    // The handler uses hops and package by reference; both are declared before the server and so
    // outlive it.
    HttpServer server(
        [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
          const int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
          // Redirects from /hop/n to /hop/n+1 until n reaches hops. With 4 the package is served
          // at /hop/4 after four redirects; with 5 the answer at /hop/4 is a fifth redirect, and
          // five addresses have been visited by then.
          if (n < hops) {
            w.reply(302, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
          } else {
            w.reply(200, package);
          }
        });
    // The checksum fits the package, so the redirect limit is what separates the two passes.
    auto file = download_update(server.url("/hop/0"), base::sha256_hex(package), "1.0");
    if (hops == 4) {
      ASSERT_TRUE(file.has_value()) << file.error().text();
      // A finished download leaves its file on disk for the caller, so the test has to delete it.
      std::filesystem::remove(*file);
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().text(), "network request failed: too many redirects");
    }
  }
}

}  // namespace
}  // namespace lorvex::updater
