/*
 * Tests the in-memory fetches against a local HTTP server, and the helpers under them directly:
 * address building, error mapping, hashing and atomic writes. The fixture tests install a handler,
 * call fetch with a cap and compare the returned text or error. The free tests at the end use
 * temporary folders, or a server that must never be contacted. The cancel flag belongs to the
 * fixture and is passed to each of its fetches, so a test that sets it has to clear it before the
 * next one.
 */
#include "infra/download/small_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "infra/common/file_io.h"
#include "infra/download/file_checks.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/download_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;

class SmallFileTest : public ::testing::Test {
 protected:
  std::expected<std::string, EngineError> fetch(std::uint64_t cap) {
    // The parsed address is dereferenced unchecked, since the test server's own URL is taken to be
    // well formed.
    return fetch_small_file(agent_, *url::parse_url(server_.url("/m/manifest.json")), cap, cancel_);
  }
  HttpServer server_{HttpServer::fixed(200, "{}")};
  http::HttpAgent agent_ = test_agent();
  std::atomic<bool> cancel_{false};
};

TEST_F(SmallFileTest, CapIsInclusive) {
  // A body of exactly 1048576 bytes must pass and one of 1048577 must fail. The letter 'm' keeps
  // it from being taken for gzip.
  server_.set_handler(HttpServer::fixed(200, std::string(kManifestCapBytes, 'm')));
  auto exact = fetch(kManifestCapBytes);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kManifestCapBytes);

  server_.set_handler(HttpServer::fixed(200, std::string(kManifestCapBytes + 1, 'm')));
  auto over = fetch(kManifestCapBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), integrity_failure());
}

TEST_F(SmallFileTest, GzipBodiesAreInflatedUnderTheCap) {
  const std::string manifest = R"({"schema":1,"modelId":"m"})";
  server_.set_handler(HttpServer::fixed(200, gzip(manifest)));
  auto inflated = fetch(1024);
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, manifest);

  // Small on the wire, too large once inflated.
  server_.set_handler(HttpServer::fixed(200, gzip(std::string(5000, 'z'))));
  // 5000 equal letters compress to far less than 4096 bytes, so the cap on the received body is
  // met and the one applied while inflating has to refuse the content.
  auto bomb = fetch(4096);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), integrity_failure());

  std::string damaged = gzip(manifest);
  // Half the stream still begins with the gzip magic bytes, so it reaches the inflater, which runs
  // out of input before the end of the stream.
  damaged.resize(damaged.size() / 2);
  server_.set_handler(HttpServer::fixed(200, damaged));
  auto broken = fetch(1024);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), integrity_failure());

  // A single 0x1F byte is not a gzip stream.
  server_.set_handler(HttpServer::fixed(200, "\x1f"));
  // The second byte is looked at only when there is one, so this body comes back unchanged.
  EXPECT_EQ(fetch(10), "\x1f");
}

TEST_F(SmallFileTest, OnlyStatus200IsAccepted) {
  struct Case {
    int status;
    EngineError error;
  };
  const Case cases[] = {{301, download_blocked()},
                        {206, download_failed(false)},
                        {403, download_failed(false)},
                        {429, download_failed(true)},
                        {502, download_failed(true)}};
  for (const Case& c : cases) {
    // The two-byte body is well under the cap of 100, so the status alone decides the result.
    server_.set_handler(HttpServer::fixed(c.status, "{}"));
    auto result = fetch(100);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.error) << c.status;
  }
}

TEST_F(SmallFileTest, CancelAndBrokenBodies) {
  server_.set_handler([this](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    // No length is announced, so the client cannot tell from the head that more is to come or that
    // the body is over.
    w.send_head(200, {}, std::nullopt, true);
    w.write("{\"a\":");
    // The flag is set from the handler while the client waits for more body, so the fetch has to
    // notice it during the 10 s pause and not only between chunks.
    cancel_ = true;
    w.pause(10s);
  });
  auto cancelled = fetch(100);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), download_cancelled());
  // The next fetch uses the same flag and would otherwise end as cancelled too.
  cancel_ = false;

  server_.set_handler([](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    // 50 bytes are announced and 5 sent before the connection closes. The short body must be
    // reported as a failed download, not returned as if it were complete.
    w.send_head(200, {}, 50);
    w.write("{\"a\":");
    w.close_connection();
  });
  auto broken = fetch(100);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), download_failed(true));
}

TEST_F(SmallFileTest, JsonModelFileIsCheckedThenWrittenAtomically) {
  testing::TempDir dir;
  const std::string tokenizer = R"({"model":{"type":"WordPiece"}})";
  server_.set_handler(HttpServer::fixed(200, tokenizer));
  const auto entry = entry_for("tokenizer.json", tokenizer);
  ASSERT_TRUE(download_json_model_file(agent_, server_.url("/m"), dir.path(), entry, cancel_));
  EXPECT_EQ(testing::read_file(dir / "tokenizer.json"), tokenizer);
  EXPECT_FALSE(fs::exists(dir / "tokenizer.json.tmp"));
  EXPECT_EQ(server_.requests().back().target, "/m/tokenizer.json");

  struct Case {
    const char* name;
    onnx::ManifestFile entry;
  };
  // The server keeps sending the tokenizer text whatever path is asked for. One byte too many
  // declared passes the cap and fails the size test; a wrong digest passes both and fails the
  // hash; one byte too few declared is stopped by the cap during the fetch.
  const Case cases[] = {
      {"shorter than declared", {"config.json", tokenizer.size() + 1, entry.sha256}},
      {"other digest", {"config.json", tokenizer.size(), std::string(64, 'f')}},
      {"longer than declared", {"config.json", tokenizer.size() - 1, entry.sha256}},
  };
  for (const Case& c : cases) {
    auto result = download_json_model_file(agent_, server_.url("/m"), dir.path(), c.entry, cancel_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), integrity_failure()) << c.name;
    // The cases use a name that was not written before, so a file found here could only come from
    // a refused download.
    EXPECT_FALSE(fs::exists(dir / "config.json")) << c.name;
  }
}

TEST(DownloadUrls, BaseJoinAndAgentErrors) {
  auto url = package_file_url("https://models.example.com/bge/r1", "manifest.json");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->serialize(), "https://models.example.com/bge/r1/manifest.json");
  // The base is joined as it stands: a trailing slash is not trimmed, so the path gets two
  // slashes. Bases are therefore best given without one.
  EXPECT_EQ(package_file_url("https://models.example.com/bge/", "a.onnx")->path, "/bge//a.onnx");
  EXPECT_EQ(package_file_url("not a base", "a.onnx").error(), integrity_failure());

  struct Case {
    const char* agent_error;
    EngineError mapped;
  };
  // Failures to resolve or connect may pass with time and map to download_failed(true). A refused
  // address or URL would be refused again, so it maps to download_blocked.
  const Case cases[] = {
      {"PROVIDER_DNS_FAILED", download_failed(true)},
      {"PROVIDER_TRANSPORT_UNAVAILABLE", download_failed(true)},
      {"PROVIDER_DNS_TIMEOUT", download_failed(true)},
      {"PROVIDER_DNS_ADDRESS_BLOCKED", download_blocked()},
      {"non-public provider IP blocked", download_blocked()},
      {"PROVIDER_URL_INVALID", download_blocked()},
  };
  for (const Case& c : cases) EXPECT_EQ(map_download_agent_error(c.agent_error), c.mapped);
}

TEST(DownloadUrls, DownloadAddressesPassTheProviderPolicy) {
  config::ScopedAppHome home;
  HttpServer server(HttpServer::fixed(200, "{}"));
  // The bases are the test server's own URL, an https address on the same loopback port, and the
  // name localhost.
  for (const std::string& base :
       {server.url("/pack"), "https://127.0.0.1:" + std::to_string(server.port()) + "/pack",
        std::string("https://localhost/pack")}) {
    auto agent = download_agent(base + "/manifest.json");
    ASSERT_FALSE(agent) << base;
    EXPECT_EQ(agent.error(), download_blocked()) << base;
  }
  // The refusal has to come before anything connects, not after a failed exchange.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(FileChecks, MatchingAndHashing) {
  testing::TempDir dir;
  const std::string content = "weights";
  const std::string digest = base::sha256_hex(content);
  dir.write("f.bin", content);
  // The same seven-byte length as "weights", so only the digest can tell the two apart.
  dir.write("other.bin", "weightz");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "f.bin", dir / "link.bin");
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string digest;
    FileMatch expected;
  };
  // A link to a regular file is followed and matches, unlike in regular_file_facts, which does not
  // accept links. A folder counts as missing, not as different.
  const std::vector<Case> cases = {
      {"f.bin", 7, digest, FileMatch::matching},     {"link.bin", 7, digest, FileMatch::matching},
      {"f.bin", 8, digest, FileMatch::different},    {"other.bin", 7, digest, FileMatch::different},
      {"absent.bin", 7, digest, FileMatch::missing}, {"folder", 0, digest, FileMatch::missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_matches(dir / c.name, c.size, c.digest), c.expected) << c.name;
  }
  EXPECT_EQ(sha256_file(dir / "f.bin"), digest);
  // The flag is set before hashing starts, so the call must report the cancellation and not a
  // digest.
  std::atomic<bool> cancel{true};
  auto cancelled = sha256_file(dir / "f.bin", &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().failure, Sha256FileFailure::cancelled);
  auto missing = sha256_file(dir / "absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, Sha256FileFailure::io);
}

TEST(FileChecks, AtomicWrites) {
  testing::TempDir dir;
  // The suffix is added to the whole name, so the extension stays and a leading dot makes no
  // difference. The temporary file also stays in the target's own folder.
  EXPECT_EQ(atomic_temp_path(dir / "manifest.json"), dir / "manifest.json.tmp");
  EXPECT_EQ(atomic_temp_path(dir / ".llama.installed.json"), dir / ".llama.installed.json.tmp");
  // A temporary file left by an interrupted write does not block the next one.
  dir.write("manifest.json.tmp", "stale");
  dir.write("manifest.json", "old");
  ASSERT_TRUE(write_file_atomically(dir / "manifest.json", "new"));
  EXPECT_EQ(testing::read_file(dir / "manifest.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
  // The parent folder is not created on the way, so writing into a missing one is a storage
  // failure.
  auto failed = write_file_atomically(dir / "missing" / "manifest.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), storage_failure());

  dir.write("a", "1");
  dir.write("b", "2");
  // The target exists already and is replaced, as renaming a finished file over an older one
  // needs.
  ASSERT_TRUE(rename_path(dir / "a", dir / "b"));
  EXPECT_EQ(common::read_file(dir / "b"), "1");
  EXPECT_FALSE(common::read_file(dir / "a"));
  // The second path does not exist, which must not keep the first from being removed.
  remove_part_files(dir / "b", dir / "never-existed");
  EXPECT_FALSE(fs::exists(dir / "b"));
}

}  // namespace
}  // namespace lorvex::download
