// The update download against a real HTTP server on 127.0.0.1.
#include "infra/updater/update_download.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::updater {
namespace {

namespace fs = std::filesystem;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;

// Runs the downloader against a local HTTP server and checks both the result and what is left in
// the staging folder. Tests build a server with a fixed answer or a small handler, point the
// options at a fresh temporary folder and call download_update_package, with sha256_hex supplying
// the digest the download should match. Refusals are judged by the error kind, and several also by
// files_in, which shows whether a file was left behind. The extension test needs no server, since
// it calls the parsing function directly.
std::string sha256_hex(std::string_view bytes) {
  base::Sha256 h;
  h.update(bytes);
  return h.finalize_hex();
}

// A folder that does not exist counts as empty, because a download refused before its file is
// opened may not have created the staging folder at all.
std::size_t files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(UpdateDownload, StoresAVerifiedPackageReportingProgressPerBlock) {
  lorvex::testing::TempDir dir;
  const std::string body(200'000, 'p');
  HttpServer server(HttpServer::fixed(200, body));
  std::vector<DownloadProgress> seen;
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  options.on_progress = [&](const DownloadProgress& p) { seen.push_back(p); };
  // The expected digest may come in upper case; the query does not name the extension.
  std::string upper = sha256_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto file = download_update_package(server.url("/dl/LorVEX-1.2.exe?token=abc"), upper, options);
  // An assertion that ends the test is needed here, since the lines below dereference the result.
  ASSERT_TRUE(file) << describe(file.error());
  EXPECT_EQ(file->extension(), ".exe");
  EXPECT_TRUE(file->filename().string().starts_with("update-"));
  EXPECT_EQ(lorvex::testing::read_file(*file), body);
  // 200,000 bytes need at least four blocks of 65,536: three full ones make 196,608 and leave
  // 3,392. The client may deliver smaller pieces, so the count is a lower bound. Stopping here on
  // failure also protects the calls to back() on an empty vector.
  ASSERT_GE(seen.size(), 4u);  // 64 KiB blocks at most
  EXPECT_EQ(seen.back().downloaded, body.size());
  EXPECT_EQ(seen.back().total, body.size());
  EXPECT_EQ(seen.back().percent, 100u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i].downloaded - seen[i - 1].downloaded, kUpdateBlock);
  }
}

TEST(UpdateDownload, WithoutADeclaredLengthThereIsNoProgressButTheCheckStillRuns) {
  lorvex::testing::TempDir dir;
  const std::string body = "streamed package";
  HttpServer server([&](const RecordedRequest&, HttpResponseWriter& w) {
    // A chunked answer carries no Content-Length, so the downloader's total stays 0 and its
    // progress branch is skipped, while hashing goes on as usual.
    w.send_head(200, {}, std::nullopt, /*chunked=*/true);
    w.write(body);
    w.finish();
  });
  int events = 0;
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  options.on_progress = [&](const DownloadProgress&) { ++events; };
  auto file = download_update_package(server.url("/p.tar.gz"), sha256_hex(body), options);
  ASSERT_TRUE(file) << describe(file.error());
  EXPECT_EQ(events, 0);
}

TEST(UpdateDownload, PackageExtensionFromTheLastPathSegment) {
  struct Case {
    const char* url;
    const char* extension;
  };
  const Case cases[] = {
      {"https://x/a/b.tar.gz#frag", "tar.gz"},
      {"https://x/LorVEX.AppImage", "AppImage"},
      {"https://x/zip", "pkg"},
      {"https://x/a/lorvex.exe?token=1#f", "exe"},
      {"https://x/a/lorvex.ZIP", "pkg"},  // the ending is matched case-sensitively
      {"https://x/a/lorvex.tar.gz", "tar.gz"},
      {"https://x/a/lorvex.dmg", "dmg"},
      {"https://x/a/Lorvex.AppImage", "AppImage"},
      {"https://x/a.zip/", "pkg"},
  };
  // Streaming the address into the expectation names the failing row, which the two compared
  // extensions would not.
  for (const Case& c : cases) EXPECT_EQ(package_extension(c.url), c.extension) << c.url;
}

TEST(UpdateDownload, ABlankDigestIsRefusedBeforeAnyRequest) {
  lorvex::testing::TempDir dir;
  HttpServer server(HttpServer::fixed(200, "package"));
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  for (std::string_view blank : {"", "  "}) {
    auto r = download_update_package(server.url("/p.zip"), blank, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::digest_missing);
  }
  // The error kind alone would not show when the refusal happened; a request count of zero proves
  // that it came before the server was contacted.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(files_in(dir / "staging"), 0u);
}

TEST(UpdateDownload, SendsTheUserAgentItIsGiven) {
  lorvex::testing::TempDir dir;
  HttpServer server(HttpServer::fixed(200, "package"));
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  // The first call leaves user_agent empty. Both downloads share one staging folder, which works
  // because each file name gets its own UUID.
  ASSERT_TRUE(download_update_package(server.url("/p.zip"), sha256_hex("package"), options));
  options.user_agent = "LorVEX-Desktop/9.9.9";
  ASSERT_TRUE(download_update_package(server.url("/p.zip"), sha256_hex("package"), options));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Also pins down that the HTTP client adds no User-Agent of its own when the downloader passes
  // none.
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());
  EXPECT_EQ(requests[1].header("User-Agent").value_or(""), "LorVEX-Desktop/9.9.9");
}

// The cases share one staging folder, so a count of zero also covers leftovers from the cases
// before. The digest "00" is a filler: it is not blank, so it gets past the first check, and these
// downloads fail before any digest is compared.
TEST(UpdateDownload, RefusesAndCleansUp) {
  lorvex::testing::TempDir dir;
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  // A declared length above the limit: refused before anything is written.
  {
    HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) {
      // 2,147,483,648 is twice the default limit of 1,073,741,824, so the head callback refuses
      // before the folder or file is made.
      w.send_head(200, {{"Content-Length", "2147483648"}});
    });
    auto r = download_update_package(server.url("/big.zip"), "00", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::too_large);
    EXPECT_EQ(files_in(dir / "staging"), 0u);
  }
  // More bytes than the limit despite a smaller declaration (a small limit stands in for 1 GiB).
  {
    HttpServer server([](const RecordedRequest&, HttpResponseWriter& w) {
      // No length is declared here, so the refusal has to come from the running count: four writes
      // of 1000 bytes make 4000, above the limit of 2500 set below. By then a file may exist,
      // which is why the empty folder matters.
      w.send_head(200, {}, std::nullopt, true);
      for (int i = 0; i < 4; ++i) w.write(std::string(1000, 'x'));
      w.finish();
    });
    DownloadOptions small = options;
    small.size_limit = 2500;
    auto r = download_update_package(server.url("/grow.zip"), "00", small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::too_large);
    EXPECT_EQ(files_in(dir / "staging"), 0u);
  }
  // A digest that does not match: the file goes.
  {
    HttpServer server(HttpServer::fixed(200, "tampered"));
    auto r = download_update_package(server.url("/p.zip"), sha256_hex("original"), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::digest_mismatch);
    // The error carries the digest of what was really received, so a mismatch can be told from a
    // wrong expectation.
    EXPECT_EQ(r.error().actual, sha256_hex("tampered"));
    EXPECT_EQ(files_in(dir / "staging"), 0u);
  }
  {
    HttpServer server(HttpServer::fixed(404, "missing"));
    auto r = download_update_package(server.url("/p.zip"), "00", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::status);
    EXPECT_EQ(r.error().detail, "404");
  }
  // Neither address reaches the network: the first is not a URL, and the second has a scheme other
  // than http or https.
  EXPECT_EQ(download_update_package("not a url", "00", options).error().kind,
            DownloadError::Kind::invalid_address);
  EXPECT_EQ(download_update_package("ftp://host/p.zip", "00", options).error().kind,
            DownloadError::Kind::invalid_address);
}

TEST(UpdateDownload, FollowsRedirectsOnTheSameFooting) {
  lorvex::testing::TempDir dir;
  const std::string body = "the package";
  HttpServer server([&](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.target == "/latest") {
      // The Location is a bare path, so following it requires the downloader to add this server's
      // scheme, host and port. The plain http hop is allowed because the server runs on this
      // machine.
      w.reply(302, "", {{"Location", "/files/p-2.zip"}});
    } else {
      w.reply(200, body);
    }
  });
  DownloadOptions options;
  options.staging_dir = dir / "staging";
  auto file = download_update_package(server.url("/latest"), sha256_hex(body), options);
  ASSERT_TRUE(file) << describe(file.error());
  EXPECT_EQ(lorvex::testing::read_file(*file), body);
}

}  // namespace
}  // namespace lorvex::updater
