/*
 * Runs download_model_file against a local HTTP server and a temporary folder, then checks the
 * files left on disk, the requests the server recorded and the progress reported. A test sets the
 * content, tag or cut point of the shared host, or installs a handler of its own, and downloads an
 * entry whose size and digest decide the outcome. Resuming is tested by planting the .part and
 * .part.meta files, or by interrupting one download and starting another. The cancel flag, the
 * records and the folder last for a whole test, so whatever interrupted one download has to be
 * undone before the next.
 */
#include "infra/download/file_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/download/file_checks.h"
#include "infra/testing/download_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::read_file;

// Gives the same n lower-case letters in every run. The i / 13 term shifts the sequence every 13
// bytes, so it repeats only after 169 bytes and a block stored at the wrong offset is likely to
// show. Index 0 gives 'a', index 1 gives 'h', and index 13 gives (91 + 1) % 26 = 14, which is 'o'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

class FileDownloadTest : public ::testing::Test {
 protected:
  // Appends to records_ without clearing it, so after two downloads in one test the records of
  // both stand in it, in order.
  std::expected<void, EngineError> download(const onnx::ManifestFile& entry,
                                            const DownloadTimeouts& timeouts = {}) {
    return download_model_file(
        agent_, server_.url("/pack"), entry, dir_.path(), cancel_,
        [this](const DownloadProgress& p) { records_.push_back(p); }, timeouts);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }

  // Must be declared before server_, which is built from its handler. Tests change content, etag
  // and cut_after after that point, so the handler has to read them when a request arrives.
  FileHost host_;
  HttpServer server_{host_.handler()};
  http::HttpAgent agent_ = test_agent();
  testing::TempDir dir_;
  std::atomic<bool> cancel_{false};
  std::vector<DownloadProgress> records_;
};

TEST_F(FileDownloadTest, FreshDownloadReportsProgressAndVerifies) {
  // 600 KiB is 614400 bytes, more than two steps of 262144, so there are reports on the way, one
  // at the full size and the verifying one.
  host_.content = pattern(600 * 1024);
  const auto entry = entry_for("model.onnx", host_.content);
  ASSERT_TRUE(download(entry));
  EXPECT_EQ(read_file(path("model.onnx")), host_.content);
  EXPECT_FALSE(exists("model.onnx.part"));
  EXPECT_FALSE(exists("model.onnx.part.meta"));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/pack/model.onnx");
  EXPECT_FALSE(server_.requests()[0].header("range"));

  ASSERT_GE(records_.size(), 3u);
  std::uint64_t previous = 0;
  // The last record is left out because it belongs to the verifying stage. Writing i + 1 < size()
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < records_.size(); ++i) {
    EXPECT_EQ(records_[i].stage, ProgressStage::downloading);
    EXPECT_EQ(records_[i].label, "model.onnx");
    EXPECT_EQ(records_[i].total, host_.content.size());
    EXPECT_FALSE(records_[i].code);
    // One record per 256 KiB at most, and one when the file is complete.
    EXPECT_TRUE(records_[i].done - previous >= kProgressStepBytes ||
                records_[i].done == host_.content.size());
    previous = records_[i].done;
  }
  // Downloading must end with a record at the full size even though the last stretch is shorter
  // than a step; the verifying record then repeats the same count.
  EXPECT_EQ(records_[records_.size() - 2].done, host_.content.size());
  EXPECT_EQ(records_.back(), make_progress("model.onnx", host_.content.size(), host_.content.size(),
                                           ProgressStage::verifying));
}

TEST_F(FileDownloadTest, PartialFileIsResumedWithRangeAndValidator) {
  host_.content = pattern(1000);
  const auto entry = entry_for("w.bin", host_.content);
  // The planted bytes are the true first ten, so appending bytes 10 to 999 gives a file that
  // passes the digest check.
  dir_.write("w.bin.part", host_.content.substr(0, 10));
  // The quotes are part of an HTTP entity tag, so they are stored inside the JSON string and must
  // come back unchanged in "if-range".
  dir_.write("w.bin.part.meta", R"({"etag":"\"v1\""})");
  ASSERT_TRUE(download(entry));
  EXPECT_EQ(read_file(path("w.bin")), host_.content);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header("range"), "bytes=10-");
  EXPECT_EQ(server_.requests()[0].header("if-range"), "\"v1\"");
  // The first record counts the resumed bytes.
  ASSERT_FALSE(records_.empty());
  // The 990 new bytes are fewer than one step, so the first report comes at completion, with 10 +
  // 990 = 1000.
  EXPECT_EQ(records_.front().done, 1000u);
}

TEST_F(FileDownloadTest, FullAnswerToAResumeStartsOverAndRewritesTheValidator) {
  host_.content = pattern(5000);
  host_.etag = "\"v2\"";
  const auto entry = entry_for("w.bin", host_.content);
  // The pattern holds letters only, so a digit left over from this older part would show in the
  // comparisons below.
  dir_.write("w.bin.part", "0123456789");  // bytes of an older file
  dir_.write("w.bin.part.meta", R"({"etag":"\"v1\""})");
  // Cutting the body at 3000 of 5000 bytes leaves the restarted part on disk, where it can be
  // inspected before it becomes the final file.
  host_.cut_after = 3000;
  auto first = download(entry);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), download_failed(true));
  // Exactly the first 3000 bytes: the ten old ones were dropped, not appended to.
  EXPECT_EQ(read_file(path("w.bin.part")), host_.content.substr(0, 3000));
  // The new tag has to replace the old one along with the bytes. With "v1" still stored, the next
  // resume would name a file the server no longer has.
  EXPECT_EQ(read_file(path("w.bin.part.meta")), R"({"etag":"\"v2\""})");

  host_.cut_after.reset();
  ASSERT_TRUE(download(entry));
  EXPECT_EQ(read_file(path("w.bin")), host_.content);
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=3000-");
}

// The part already holds all 300 bytes, yet the downloader still asks for the rest. "bytes=300-"
// starts after the last byte, 299, which brings the 416; the second request carries no range and
// fetches the whole file.
TEST_F(FileDownloadTest, CompletePartialAnsweredWith416IsFetchedOnceMore) {
  host_.content = pattern(300);
  const auto entry = entry_for("w.bin", host_.content);
  dir_.write("w.bin.part", host_.content);
  dir_.write("w.bin.part.meta", R"({"etag":"\"v1\""})");
  ASSERT_TRUE(download(entry));
  EXPECT_EQ(read_file(path("w.bin")), host_.content);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=300-");
  EXPECT_FALSE(requests[1].header("range"));
}

TEST_F(FileDownloadTest, PartialWithoutUsableValidatorRestartsFromZero) {
  host_.content = pattern(400);
  const auto entry = entry_for("w.bin", host_.content);
  for (const char* meta : {"", "not json", "[]", R"({"etag":null})", R"({"etag":5})"}) {
    // Each round removes the finished file of the previous one, so the content check cannot pass
    // on an old result.
    fs::remove(path("w.bin"));
    dir_.write("w.bin.part", "0123456789");
    // For an empty text no meta file is written, which leaves the part without any validator.
    if (*meta != '\0') dir_.write("w.bin.part.meta", meta);
    ASSERT_TRUE(download(entry)) << meta;
    EXPECT_FALSE(server_.requests().back().header("range")) << meta;
    EXPECT_EQ(read_file(path("w.bin")), host_.content);
  }
}

// HTTP allows only strong validators in "if-range", so a weak tag is stored as null. The 500
// stored bytes are then of no use and the second download asks for the whole file.
TEST_F(FileDownloadTest, WeakValidatorIsNotKept) {
  host_.content = pattern(2000);
  host_.etag = "W/\"weak\"";
  host_.cut_after = 500;
  const auto entry = entry_for("w.bin", host_.content);
  ASSERT_FALSE(download(entry));
  EXPECT_EQ(read_file(path("w.bin.part.meta")), R"({"etag":null})");
  host_.cut_after.reset();
  ASSERT_TRUE(download(entry));
  EXPECT_FALSE(server_.requests().back().header("range"));
  EXPECT_EQ(read_file(path("w.bin")), host_.content);
}

TEST_F(FileDownloadTest, SizeAndDigestChecks) {
  host_.content = pattern(100);
  struct Case {
    const char* name;
    onnx::ManifestFile entry;
    EngineError error;
    bool part_kept;
  };
  // In the first case the digest fits the first 99 bytes, so only noticing the extra byte can
  // refuse the file. In the second the body ends at 100 of 101 bytes, which looks like a cut
  // connection, so the part is kept for a resume. In the third the size fits and only the hash
  // fails; resuming could not repair such a part, so it is removed.
  const std::vector<Case> cases = {
      {"one byte more than declared",
       {"w.bin", 99, base::sha256_hex(host_.content.substr(0, 99))},
       integrity_failure(),
       false},
      {"one byte less than declared",
       {"w.bin", 101, base::sha256_hex(host_.content + "x")},
       download_failed(true),
       true},
      {"wrong digest", {"w.bin", 100, std::string(64, '0')}, integrity_failure(), false},
  };
  for (const Case& c : cases) {
    auto result = download(c.entry);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(exists("w.bin.part"), c.part_kept) << c.name;
    EXPECT_FALSE(exists("w.bin")) << c.name;
    // The second case leaves its part behind, and without this the third would start by resuming
    // from it.
    remove_part_files(path("w.bin.part"), path("w.bin.part.meta"));
  }
}

TEST_F(FileDownloadTest, StatusesThatAreNotAccepted) {
  struct Case {
    int status;
    EngineError error;
  };
  // 302 is refused although a Location is sent, and 206 is refused because no range was asked for.
  const Case cases[] = {
      {302, download_blocked()},    {404, download_failed(false)}, {503, download_failed(true)},
      {429, download_failed(true)}, {206, download_failed(false)}, {500, download_failed(true)},
  };
  // The size equals the length of "hello", so a wrong length cannot be what makes these downloads
  // fail.
  const onnx::ManifestFile entry{"w.bin", 5, std::string(64, 'a')};
  for (const Case& c : cases) {
    server_.set_handler(HttpServer::fixed(c.status, "hello", {{"Location", "/elsewhere"}}));
    auto result = download(entry);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.error) << c.status;
    EXPECT_FALSE(exists("w.bin.part")) << c.status;
  }
}

TEST_F(FileDownloadTest, StalledBodyKeepsThePartialFile) {
  host_.content = pattern(100);
  server_.set_handler([](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    w.send_head(200, {{"ETag", "\"s\""}}, 100);
    w.write("0123456789");
    w.pause(10s);
  });
  // The short limit stands second here, where the body stalls after the head, and first in
  // NoHeadInTimeOrNoServer, where no head arrives. Both are below the 10 s pause.
  auto result = download(entry_for("w.bin", host_.content), DownloadTimeouts{5s, 200ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), download_failed(true));
  EXPECT_EQ(read_file(path("w.bin.part")), "0123456789");
  EXPECT_EQ(read_file(path("w.bin.part.meta")), R"({"etag":"\"s\""})");
}

TEST_F(FileDownloadTest, NoHeadInTimeOrNoServer) {
  server_.set_handler(
      [](const testing::RecordedRequest&, testing::HttpResponseWriter& w) { w.pause(10s); });
  const auto entry = entry_for("w.bin", "abc");
  auto slow = download(entry, DownloadTimeouts{200ms, 5s});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), download_failed(true));

  // A server is started only to learn a port and is destroyed at the end of the block, so the
  // connection below finds nobody listening.
  std::uint16_t closed_port = 0;
  {
    HttpServer gone(HttpServer::fixed(200, ""));
    closed_port = gone.port();
  }
  auto refused = download_model_file(agent_, "http://127.0.0.1:" + std::to_string(closed_port),
                                     entry, dir_.path(), cancel_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), download_failed(true));
}

TEST_F(FileDownloadTest, CancelMidFileKeepsPartsAndResumesLater) {
  host_.content = pattern(4 * kProgressStepBytes);
  const auto entry = entry_for("w.bin", host_.content);
  // The server sends 16 KiB pieces slowly; the flag is set at the first progress report, as a
  // user watching the progress would, so some bytes are stored and more are still to come.
  server_.set_handler([this](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    w.send_head(200, {{"ETag", "\"v1\""}}, host_.content.size());
    // 1 MiB goes out as 64 pieces with 2 ms pauses, at least 128 ms in all. The first report needs
    // 256 KiB, or 16 pieces, which leaves most of the body unsent when the flag is set.
    for (std::size_t at = 0; at < host_.content.size(); at += 16 * 1024) {
      if (!w.write(host_.content.substr(at, 16 * 1024))) return;
      if (!w.pause(2ms)) return;
    }
  });
  auto cancelled = download_model_file(agent_, server_.url("/pack"), entry, dir_.path(), cancel_,
                                       [this](const DownloadProgress& p) {
                                         if (p.done > 0) cancel_ = true;
                                       });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), download_cancelled());
  EXPECT_FALSE(cancelled.error().retryable);
  ASSERT_TRUE(exists("w.bin.part"));
  // How much is stored depends on timing, so the size is read from disk and the expected range is
  // built from it.
  const auto kept = fs::file_size(path("w.bin.part"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, host_.content.size());
  EXPECT_FALSE(exists("w.bin"));

  cancel_ = false;
  // The slow handler answers 200 with the whole content whatever is asked, so the host's handler
  // is put back before resuming.
  server_.set_handler(host_.handler());
  ASSERT_TRUE(download(entry));
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(path("w.bin")), host_.content);
}

// The flag is set once all bytes are stored but before the digest is known. The file must not get
// its final name unchecked, and its bytes are kept; a later run meets the state shown in
// CompletePartialAnsweredWith416IsFetchedOnceMore.
TEST_F(FileDownloadTest, CancelWhileHashingKeepsTheCompletePart) {
  host_.content = pattern(3000);
  const auto entry = entry_for("w.bin", host_.content);
  auto result = download_model_file(agent_, server_.url("/pack"), entry, dir_.path(), cancel_,
                                    [this](const DownloadProgress& p) {
                                      if (p.stage == ProgressStage::verifying) cancel_ = true;
                                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), download_cancelled());
  EXPECT_EQ(read_file(path("w.bin.part")), host_.content);
  EXPECT_TRUE(exists("w.bin.part.meta"));
  EXPECT_FALSE(exists("w.bin"));
}

TEST_F(FileDownloadTest, EmptyFileAndExistingTarget) {
  host_.content = "";
  ASSERT_TRUE(download(entry_for("empty.txt", "")));
  EXPECT_TRUE(fs::is_regular_file(path("empty.txt")));
  EXPECT_EQ(fs::file_size(path("empty.txt")), 0u);

  host_.content = "new content";
  // The old file has 26 bytes and the new one 11, so writing over it in place without truncating
  // would leave a tail.
  dir_.write("w.bin", "old content that is longer");
  ASSERT_TRUE(download(entry_for("w.bin", host_.content)));
  EXPECT_EQ(read_file(path("w.bin")), "new content");
}

TEST_F(FileDownloadTest, UnsafeNamesAreRefusedBeforeAnyRequest) {
  // "c:evil" holds neither a slash nor dots, so a check for those alone would let it through.
  for (const char* name : {"../escape.bin", "sub/dir.bin", "..", "", "c:evil"}) {
    auto result = download(onnx::ManifestFile{name, 3, std::string(64, 'a')});
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), integrity_failure()) << name;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.bin"));
}

}  // namespace
}  // namespace lorvex::download
