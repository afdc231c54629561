// Model pack download against a file server on 127.0.0.1: a whole pack with progress, the pack
// already in place, resume with a range, servers that ignore ranges or stall, wrong digests,
// size limits, gzip, cancellation between files, and the folder's removal.
#include "infra/model_pack/pack_download.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include "core/base/sha256.h"
#include "infra/testing/download_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;
using download::gzip;
using testing::HttpServer;
using testing::read_file;

// Letters follow i * 7 + i / 13, so index 0 gives 'a', 1 gives 'h' and 13 gives 'o' (92 % 26 =
// 14). The i / 13 term stretches the repeat from 26 to 169 bytes, so a body joined at a wrong
// offset nearly always differs from the original. Another seed gives a text of the same length
// with another digest.
std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed) % 26);
  return s;
}

// Serves files by path; honours open ranges unless told not to; can stall or cut a body.
struct PackHost {
  // Held by the handler while it looks up and copies a body, and by the tests while they change
  // `files`.
  std::mutex mutex;
  std::map<std::string, std::string> files;
  bool honour_range = true;
  std::optional<std::size_t> stall_after;  // bytes of a large body before it stalls
  // A target equal to this path picks up `stall_after`; other targets are sent in full.
  std::string stall_path;

  // The returned handler keeps a pointer to this host, so the host must outlive the server that
  // calls it.
  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      std::string body;
      std::optional<std::size_t> stall;
      bool found = false;
      bool ranged = false;
      std::size_t offset = 0;
      {
        // The body and the stall setting are copied inside this block. The lock is gone before
        // anything is sent, so a stalled response does not block a test that wants to change
        // `files`.
        std::lock_guard lock(mutex);
        auto it = files.find(r.target);
        found = it != files.end();
        if (found) body = it->second;
        if (r.target == stall_path) stall = stall_after;
        auto range = r.header("range");
        if (honour_range && range && range->starts_with("bytes=")) {
          // For "bytes=307200-" the view is "307200-"; leaving out the last character removes the
          // dash, and `offset` becomes 307200. Only the open form of a range is catered for.
          const std::string_view digits = std::string_view(*range).substr(6);
          std::from_chars(digits.data(), digits.data() + digits.size() - 1, offset);
          ranged = true;
        }
      }
      if (!found) {
        w.reply(404, "missing");
        return;
      }
      // `substr` throws when its start lies beyond the end, hence the clamp: an offset past the
      // body yields an empty 206 response.
      const std::string sent = ranged ? body.substr(std::min(offset, body.size())) : body;
      // The head gets the full remaining length even when the body is about to stall, so the
      // client goes on waiting for the rest instead of seeing a finished response.
      w.send_head(ranged ? 206 : 200, {}, sent.size());
      // A stall applies only if it would cut the body short. The 30 second pause has to stay
      // longer than the idle timeout of the test that uses it, otherwise the client would see a
      // closed connection and not silence.
      if (stall && *stall < sent.size()) {
        w.write(sent.substr(0, *stall));
        w.pause(std::chrono::seconds(30));
        return;
      }
      w.write(sent);
    };
  }
};

struct PackFile {
  std::string name;
  std::string content;
};

class PackDownload : public ::testing::Test {
 protected:
  // Publishes the files and their manifest under /pack; returns the manifest digest.
  std::string publish(const std::vector<PackFile>& files, bool gzip_manifest = false) {
    // The JSON is put together as plain text and names go in unescaped, so a name given to
    // `publish` must not contain a quote or a backslash.
    std::string manifest = R"({"schema":1,"modelId":"tiny","revision":"1","files":[)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) manifest += ",";
      manifest += R"({"name":")" + files[i].name + R"(","size":)" +
                  std::to_string(files[i].content.size()) + R"(,"sha256":")" +
                  base::sha256_hex(files[i].content) + R"("})";
    }
    manifest += "]}";
    std::lock_guard lock(host_.mutex);
    // Only the served bytes are compressed. The digest returned below is that of the plain
    // manifest, because the downloader compares it after inflating.
    host_.files["/pack/manifest.json"] = gzip_manifest ? gzip(manifest) : manifest;
    for (const PackFile& f : files) host_.files["/pack/" + f.name] = f.content;
    return base::sha256_hex(manifest);
  }

  // Runs the real download into `folder()` with the fixture's flag and options. Each report is
  // stored before `on_report_` runs, so a hook that raises the cancel flag still leaves its own
  // report in the list.
  std::expected<void, ModelPackError> download(std::string_view digest,
                                               std::string base = std::string()) {
    if (base.empty()) base = server_.url("/pack");
    return download_model_pack(
        folder(), base, digest,
        [this](const ModelDownloadProgress& p) {
          reports_.push_back(p);
          if (on_report_) on_report_(p);
        },
        cancel_, options_);
  }

  // Two levels below the temporary directory and not created by the fixture, so a first download
  // has to create the parents as well.
  fs::path folder() const { return dir_.path() / "chat" / "tiny"; }
  // Request targets in the order the server recorded them, which lets a test check both what was
  // fetched and in which sequence.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  // Declared before `server_`, because members are destroyed in reverse order: the server, whose
  // handler points at this host, goes first.
  PackHost host_;
  HttpServer server_{host_.handler()};
  testing::TempDir dir_;
  std::atomic<bool> cancel_{false};
  std::vector<ModelDownloadProgress> reports_;
  std::function<void(const ModelDownloadProgress&)> on_report_;
  int agents_built_ = 0;
  // A plain agent replaces the policy agent, which would refuse the local HTTP address of the test
  // server. The counter shows whether a download got as far as asking for an agent.
  PackDownloadOptions options_{
      [this](const url::Url&) -> std::expected<http::SharedHttpAgent, std::string> {
        ++agents_built_;
        return std::make_shared<const http::HttpAgent>();
      },
      std::chrono::milliseconds(60000)};
};

TEST_F(PackDownload, WholePackWithProgressThenNothingMoreToFetch) {
  // 716,800 bytes are enough to cross the progress step more than once within a single file.
  const std::string weights = pattern(700 * 1024);
  const std::string digest = publish({{"tokenizer.json", R"({"v":1})"}, {"w.gguf", weights}});
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(read_file(folder() / "w.gguf"), weights);
  EXPECT_EQ(read_file(folder() / "tokenizer.json"), R"({"v":1})");
  EXPECT_FALSE(fs::exists(folder() / "w.part"));
  EXPECT_FALSE(fs::exists(folder() / "manifest.json.tmp"));
  EXPECT_TRUE(fs::exists(folder() / ".verified"));
  EXPECT_EQ(check_model_pack(folder(), digest).kind, ModelPackStateKind::ready);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/pack/manifest.json", "/pack/tokenizer.json",
                                                 "/pack/w.gguf"}));
  // The 7 is the length of {"v":1}, so the total is 716,807. The small JSON file gives exactly one
  // report, already with its full size.
  const std::uint64_t total = 7 + weights.size();
  ASSERT_GE(reports_.size(), 4u);
  EXPECT_EQ(reports_.front(), (ModelDownloadProgress{"tokenizer.json", 7, total, std::nullopt,
                                                     DownloadPhase::download}));
  // Each report after more than 262,143 new bytes, the file's end reported, then ready.
  for (std::size_t i = 2; i + 2 < reports_.size(); ++i) {
    EXPECT_GT(reports_[i].downloaded - reports_[i - 1].downloaded, kPackProgressStep);
    EXPECT_EQ(reports_[i].file, "w.gguf");
  }
  EXPECT_EQ(reports_[reports_.size() - 2].downloaded, total);
  EXPECT_EQ(reports_.back(),
            (ModelDownloadProgress{"", total, total, std::nullopt, DownloadPhase::ready}));

  // Complete and stamped: one ready report with zero counts, no request, no agent.
  reports_.clear();
  // Counts are taken before the second call, so the comparisons below cover that call alone.
  const std::size_t requests = server_.request_count();
  const int agents = agents_built_;
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(reports_,
            (std::vector<ModelDownloadProgress>{{"", 0, 0, std::nullopt, DownloadPhase::ready}}));
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(agents_built_, agents);
}

// The manifest is served compressed although the host passes no encoding header, so the download
// must recognise gzip by the bytes. The three extra slashes must not show up in the request
// targets.
TEST_F(PackDownload, BaseUrlSlashesGzipManifestAndItsLimit) {
  const std::string digest = publish({{"w.gguf", "weights"}}, true);
  ASSERT_TRUE(download(digest, server_.url("/pack") + "///"));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/pack/manifest.json", "/pack/w.gguf"}));

  // 1,048,577 bytes are one too many, plain or after inflating.
  fs::remove_all(folder());
  {
    std::lock_guard lock(host_.mutex);
    // One byte more than `kPackManifestLimit`. The digest would not match either, so the expected
    // message also shows that the limit is applied first.
    host_.files["/pack/manifest.json"] = std::string(1048577, ' ');
  }
  auto big = download(digest);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(),
            (ModelPackError{"Artifact exceeded 1048576 bytes", "CHAT_MODEL_INTEGRITY_FAILURE"}));
  {
    std::lock_guard lock(host_.mutex);
    // A run of spaces compresses to far less than the limit, so the transfer itself passes and
    // only the count of inflated bytes can stop it.
    host_.files["/pack/manifest.json"] = gzip(std::string(1048577, ' '));
  }
  EXPECT_EQ(download(digest).error().message, "Artifact exceeded 1048576 bytes");
  {
    std::lock_guard lock(host_.mutex);
    // The first two bytes are the gzip signature, so the body is taken for gzip and then fails to
    // inflate. The explicit length of 10 covers the signature, the space and the word.
    host_.files["/pack/manifest.json"] = std::string("\x1f\x8b garbage", 10);
  }
  auto damaged = download(digest);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().message.starts_with("Gzip decode failed: "))
      << damaged.error().message;
}

TEST_F(PackDownload, ManifestOfAnotherDigestIsRefusedBeforeAnythingIsWritten) {
  const std::string digest = publish({{"w.gguf", "weights"}});
  const std::string wrong(64, '0');
  auto refused = download(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (ModelPackError{"Manifest SHA256 mismatch: expected " + wrong + ", got " + digest,
                            "CHAT_MODEL_INTEGRITY_FAILURE"}));
  EXPECT_FALSE(fs::exists(folder() / "manifest.json"));
  // The single request is the manifest; the weights were never asked for.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(PackDownload, InterruptedWeightFileResumesWithARange) {
  const std::string weights = pattern(600 * 1024);
  const std::string digest = publish({{"w.gguf", weights}});
  const std::size_t have = 300 * 1024;
  fs::create_directories(folder());
  // The part file holds the true first 307,200 of 614,400 bytes. The stream is a temporary that
  // closes at the end of the statement, so the bytes are on disk before the download looks for
  // them.
  std::ofstream(folder() / "w.part", std::ios::binary) << weights.substr(0, have);
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(read_file(folder() / "w.gguf"), weights);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Request 0 is the manifest, request 1 the weights, here with "bytes=307200-".
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(have) + "-");
  // The first report already counts the bytes that were there.
  ASSERT_FALSE(reports_.empty());
  EXPECT_GT(reports_.front().downloaded, have);
}

TEST_F(PackDownload, ServerIgnoringTheRangeAndOverlongPartFilesStartOver) {
  const std::string weights = pattern(400 * 1024);
  const std::string digest = publish({{"w.gguf", weights}});
  // The host now answers 200 with the whole body even though a range was asked for. Appending that
  // to the 1,000 bytes of 'z' would spoil the file, so the download has to drop them.
  host_.honour_range = false;
  fs::create_directories(folder());
  std::ofstream(folder() / "w.part", std::ios::binary) << std::string(1000, 'z');
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(read_file(folder() / "w.gguf"), weights);
  EXPECT_TRUE(server_.requests()[1].header("range").has_value());

  fs::remove_all(folder());
  host_.honour_range = true;
  fs::create_directories(folder());
  // 409,605 bytes for a file of 409,600: there is nothing left to resume. Ranges are honoured
  // again, so the missing header below is the client's own decision.
  std::ofstream(folder() / "w.part", std::ios::binary) << weights << "extra";
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(read_file(folder() / "w.gguf"), weights);
  EXPECT_FALSE(server_.requests().back().header("range").has_value());
}

TEST_F(PackDownload, StalledTransferKeepsItsPartFile) {
  const std::string weights = pattern(300 * 1024);
  const std::string digest = publish({{"w.gguf", weights}});
  host_.stall_path = "/pack/w.gguf";
  // 102,400 of 307,200 bytes arrive, then silence. The timeout of one second is far below the
  // host's pause, so the client gives up first.
  host_.stall_after = 100 * 1024;
  options_.idle_timeout = std::chrono::milliseconds(1000);
  auto stalled = download(digest);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), (ModelPackError{"Download idle timeout (no data for 1s)",
                                             "CHAT_MODEL_DOWNLOAD_FAILED"}));
  // What had arrived must be on disk in full, since this size becomes the start of the next range.
  EXPECT_EQ(fs::file_size(folder() / "w.part"), 100u * 1024u);
  // The next attempt resumes where the stall left off.
  host_.stall_after.reset();
  ASSERT_TRUE(download(digest));
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=102400-");
  EXPECT_EQ(read_file(folder() / "w.gguf"), weights);
}

TEST_F(PackDownload, WrongDigestLosesThePartFileAndShortBodiesKeepIt) {
  const std::string weights = pattern(200 * 1024);
  const std::string digest = publish({{"w.gguf", weights}});
  // Same length, other letters: the size check passes and only the digest can tell the two apart.
  const std::string forged = pattern(200 * 1024, 3);
  {
    std::lock_guard lock(host_.mutex);
    host_.files["/pack/w.gguf"] = forged;
  }
  auto bad = download(digest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            (ModelPackError{"File hash mismatch: expected " + base::sha256_hex(weights) + ", got " +
                                base::sha256_hex(forged),
                            "CHAT_MODEL_INTEGRITY_FAILURE"}));
  // A part file with wrong content must go, because resuming from it could never lead to the right
  // digest.
  EXPECT_FALSE(fs::exists(folder() / "w.part"));
  EXPECT_FALSE(fs::exists(folder() / "w.gguf"));
  // The next attempt starts from byte 0 (no range), and a short body keeps its part file.
  {
    std::lock_guard lock(host_.mutex);
    // The host announces and sends 1,000 bytes, so the transfer ends normally and only the
    // comparison with the manifest size finds the gap.
    host_.files["/pack/w.gguf"] = weights.substr(0, 1000);
  }
  auto short_body = download(digest);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_FALSE(server_.requests().back().header("range").has_value());
  EXPECT_EQ(short_body.error(), (ModelPackError{"File size mismatch: expected 204800, got 1000",
                                                "CHAT_MODEL_INTEGRITY_FAILURE"}));
  // Too few bytes may still be a correct beginning, so they stay for a later resume.
  EXPECT_EQ(fs::file_size(folder() / "w.part"), 1000u);
}

TEST_F(PackDownload, JsonFilesAreCheckedInMemory) {
  const std::string digest = publish({{"config.json", "{}"}});
  {
    std::lock_guard lock(host_.mutex);
    // Three bytes where the manifest says two: the listed size serves as the fetch limit, so this
    // fails before any hashing.
    host_.files["/pack/config.json"] = "{} ";
  }
  EXPECT_EQ(download(digest).error(),
            (ModelPackError{"Artifact exceeded 2 bytes", "CHAT_MODEL_INTEGRITY_FAILURE"}));
  {
    std::lock_guard lock(host_.mutex);
    // Two bytes again, so the limit is met and the digest has to catch the change.
    host_.files["/pack/config.json"] = "[]";
  }
  EXPECT_EQ(download(digest).error(), (ModelPackError{"JSON file config.json size/hash mismatch",
                                                      "CHAT_MODEL_INTEGRITY_FAILURE"}));
  EXPECT_FALSE(fs::exists(folder() / "config.json"));
  {
    std::lock_guard lock(host_.mutex);
    host_.files.erase("/pack/config.json");
  }
  EXPECT_EQ(download(digest).error(),
            (ModelPackError{"HTTP 404 Not Found from " + server_.url("/pack/config.json"),
                            "CHAT_MODEL_DOWNLOAD_FAILED"}));
}

TEST_F(PackDownload, CancelBetweenFilesKeepsTheFirstFile) {
  const std::string first = pattern(300 * 1024);
  const std::string digest = publish({{"a.gguf", first}, {"b.gguf", pattern(10, 5)}});
  on_report_ = [this](const ModelDownloadProgress& p) {
    // The flag goes up at the report that counts the last byte of the first file. That file is
    // still completed, and the check ahead of the second file ends the download.
    if (p.file == "a.gguf" && p.downloaded == 300 * 1024) cancel_.store(true);
  };
  EXPECT_EQ(download(digest).error(),
            (ModelPackError{"Download cancelled", "CHAT_MODEL_DOWNLOAD_CANCELLED"}));
  EXPECT_EQ(read_file(folder() / "a.gguf"), first);
  // The next download skips the first file without a report and counts its size.
  cancel_.store(false);
  on_report_ = nullptr;
  reports_.clear();
  ASSERT_TRUE(download(digest));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().file, "b.gguf");
  // 307,200 bytes of the skipped file plus the 10 of this one give 307,210.
  EXPECT_EQ(reports_.front().downloaded, 300u * 1024u + 10u);
  // Cancelled before anything is fetched.
  fs::remove_all(folder());
  cancel_.store(true);
  // The text is "Cancelled" and not "Download cancelled" as above, because here the flag is met
  // before the manifest fetch and not between files.
  EXPECT_EQ(download(digest).error(),
            (ModelPackError{"Cancelled", "CHAT_MODEL_DOWNLOAD_CANCELLED"}));
}

TEST_F(PackDownload, BaseUrlAndAgentRefusals) {
  // An address that cannot be parsed is reported as an integrity failure, while a refusal by the
  // agent factory further down is reported as a download failure.
  auto unparsable = download(std::string(64, '0'), "not a url");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().code, "CHAT_MODEL_INTEGRITY_FAILURE");
  // The provider URL policy does not let a pack come from a local address over plain HTTP.
  options_.agent_for = policy_pack_agent;
  auto refused = download(std::string(64, '0'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "CHAT_MODEL_DOWNLOAD_FAILED");
  // Both refusals come before any connection is made.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(RemoveModelDir, MissingFolderIsFineAndContentGoes) {
  testing::TempDir dir;
  EXPECT_TRUE(remove_model_dir(dir.path() / "missing").has_value());
  // The file sits in a nested directory, so removing `m` has to work recursively.
  dir.write("m/a/b.bin", "x");
  ASSERT_TRUE(remove_model_dir(dir.path() / "m").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
  EXPECT_EQ(part_path_for("/x/w.gguf"), fs::path("/x/w.part"));
  EXPECT_EQ(part_path_for("/x/weights"), fs::path("/x/weights.part"));
}

}  // namespace
}  // namespace lorvex::model_pack
