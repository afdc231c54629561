// Tests of the model verification stamp, the canary, the model download order and the engine
// selection, on model folders the tests write and servers they start on 127.0.0.1.
#include "infra/embedding/verification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/sha256.h"
#include "infra/embedding/backend_selection.h"
#include "infra/embedding/remote_platform_engine.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/engine_error_fixture.h"
#include "infra/testing/remote_embedding_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

// The tests compare whole states through the defaulted operator==, so a result of the right kind
// still fails when its error is missing or carries another code.
const ModelState kAbsent{ModelStateKind::absent, std::nullopt};
const ModelState kReady{ModelStateKind::ready, std::nullopt};
const ModelState kDamaged{ModelStateKind::error, code("RAG_MODEL_INTEGRITY_FAILURE")};

// A model folder: its files and a manifest listing them.
struct ModelFolder {
  // The map keeps its keys sorted, so the manifest lists config.json, m.int8.onnx, m.onnx,
  // tokenizer.json in that order; the expected name lists below rest on it.
  fs::path dir;
  std::map<std::string, std::string> files = {{"tokenizer.json", "{\"tok\":1}"},
                                              {"m.onnx", std::string(3000, 'a')},
                                              {"m.int8.onnx", std::string(1000, 'b')},
                                              {"config.json", "{}"}};
  // The exact bytes that the last build() hashed. They must reach the disk unchanged, since the
  // digest covers the text and not the parsed content.
  std::string manifest;

  // Rebuilds the manifest from the current `files` and returns its digest, but writes nothing:
  // after editing `files` or padding, a test must also write manifest.json, or the folder keeps
  // the old one.
  std::string build(std::size_t pad_to = 0) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, body] : files) {
      list.push_back({{"name", name}, {"size", body.size()}, {"sha256", base::sha256_hex(body)}});
    }
    manifest = nlohmann::json{{"schema", 1},     {"modelId", "m"},    {"revision", "1"},
                              {"dimensions", 8}, {"pooling", "mean"}, {"queryPrefix", ""},
                              {"maxSeq", 16},    {"files", list}}
                   .dump();
    // Trailing spaces are legal JSON whitespace, so padding moves the size to an exact byte count
    // without changing what the manifest says. It happens before hashing, so the returned digest
    // matches the padded text.
    if (manifest.size() < pad_to) manifest.append(pad_to - manifest.size(), ' ');
    return base::sha256_hex(manifest);
  }
  void write_all() {
    // The folder has to exist first, because an ofstream creates a file but not its parent
    // directories.
    fs::create_directories(dir);
    for (const auto& [name, body] : files) write(name, body);
    write("manifest.json", manifest);
  }
  void write(const std::string& name, const std::string& body) const {
    std::ofstream(dir / name, std::ios::binary) << body;
  }
  // Gives nullopt both when there is no stamp file and when its text is rejected by the parser, so
  // a test that needs to tell these apart must look at the file itself.
  std::optional<VerifiedStamp> stamp() const {
    std::ifstream f(dir / ".verified");
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    return parse_verified_stamp(text);
  }
  // Keeps the order stored in the stamp and gives an empty list without a readable stamp.
  std::vector<std::string> stamp_names() const {
    std::vector<std::string> out;
    if (auto s = stamp()) {
      for (const auto& e : s->files) out.push_back(e.name);
    }
    return out;
  }
};

// Moves a file's modification time, as touching it would.
void touch(const fs::path& p) {
  // Stepping on from the file's own time, rather than setting the current time, guarantees a
  // different value even when the file was written a moment ago on a file system with coarse
  // timestamps.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

// Each test starts with an intact folder that holds both weight files and no stamp, so its first
// successful check has to hash.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model sits one level below the temporary directory, which leaves room beside it for
    // missing folders and download targets.
    model_.dir = dir_.path() / "m";
    // Must come before write_all(), which writes the manifest text that build() leaves in the
    // model.
    digest_ = model_.build();
    model_.write_all();
  }
  lorvex::testing::TempDir dir_;
  ModelFolder model_;
  std::string digest_;
};

TEST_F(Verification, ReadyThenTrustedThroughTheStamp) {
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);
  // Only the checked precision is stamped: m.int8.onnx lies in the folder and in the manifest, yet
  // it was not needed for fp32 and so gets no entry.
  EXPECT_EQ(model_.stamp_names(),
            (std::vector<std::string>{"config.json", "m.onnx", "tokenizer.json"}));
  const std::string text = testing::read_file(model_.dir / ".verified");
  // Pins the key order and compact form of the text up to the first time, which varies from run to
  // run. The size 2 is that of the two-byte config.json.
  EXPECT_TRUE(text.starts_with("{\"schema\":1,\"manifestSha256\":\"" + digest_ +
                               "\",\"files\":[{\"name\":\"config.json\",\"size\":2,"
                               "\"modifiedNanos\":"))
      << text;
  // The stamp vouches: a damaged weight file with unchanged size and time is not hashed.
  struct stat before {};
  // The times are read before the damage so that they can be put back to the nanosecond
  // afterwards.
  ASSERT_EQ(::lstat((model_.dir / "m.onnx").c_str(), &before), 0);
  {
    // Opening for both input and output does not truncate, so the file stays at 3000 bytes with
    // only its first byte changed. The stream closes with this block; a later flush would move the
    // modification time again after it was restored.
    std::fstream f(model_.dir / "m.onnx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("Z", 1);
  }
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (model_.dir / "m.onnx").c_str(), times, 0), 0);
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);
  // Touching it makes the next check hash it: now the damage shows and the stamp goes.
  touch(model_.dir / "m.onnx");
  // The time no longer matches the stamp entry, so the file is hashed and the changed first byte
  // gives another digest than the manifest's.
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kDamaged);
  EXPECT_FALSE(fs::exists(model_.dir / ".verified"));
}

TEST_F(Verification, TouchedButIntactFilesAreHashedOnceAndRestamped) {
  ASSERT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);
  const auto first = model_.stamp();
  touch(model_.dir / "m.onnx");
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);
  const auto second = model_.stamp();
  ASSERT_TRUE(first && second);
  // The size is the same, so the difference is the new modification time of m.onnx. Without this
  // update each later check would hash the file again.
  EXPECT_NE(first->files, second->files);
}

TEST_F(Verification, ManifestDigestAndSizeRules) {
  EXPECT_EQ(verify_model_files(dir_.path() / "none", digest_, onnx::WeightVariant::fp32), kAbsent);
  // The digest comparison is case-sensitive: the same value in upper-case hex counts as another
  // manifest.
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_model_files(model_.dir, upper, onnx::WeightVariant::fp32), kAbsent);
  EXPECT_EQ(verify_model_files(model_.dir, std::string(64, '0'), onnx::WeightVariant::fp32),
            kAbsent);

  // The largest accepted manifest is 1048576 bytes. With one byte more the result is absent, even
  // though the expected digest matches the bytes on disk.
  const std::string exact = model_.build(1048576);
  model_.write("manifest.json", model_.manifest);
  EXPECT_EQ(verify_model_files(model_.dir, exact, onnx::WeightVariant::fp32), kReady);
  const std::string over = model_.build(1048577);
  model_.write("manifest.json", model_.manifest);
  EXPECT_EQ(verify_model_files(model_.dir, over, onnx::WeightVariant::fp32), kAbsent);

  // A manifest that does not validate (no weight file) is damage, not absence.
  model_.files.erase("m.onnx");
  model_.files.erase("m.int8.onnx");
  // The expected digest is that of this very manifest, so it is not a foreign one; what fails is
  // its content. The weight files are still on disk, but no longer listed.
  const std::string no_weights = model_.build();
  model_.write("manifest.json", model_.manifest);
  EXPECT_EQ(verify_model_files(model_.dir, no_weights, onnx::WeightVariant::fp32), kDamaged);
}

TEST_F(Verification, MissingFilesAndDirectoriesAreAbsentAndKeepTheStamp) {
  // Writes the stamp that the later steps must leave alone. An absent file says nothing about the
  // others, so their entries stay useful once it comes back.
  ASSERT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::int8), kReady);
  const auto stamp = model_.stamp();
  fs::remove(model_.dir / "config.json");
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::int8), kAbsent);
  // A directory of the right name satisfies a plain existence test, so this shows that the kind of
  // the entry is checked too.
  fs::create_directory(model_.dir / "config.json");
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::int8), kAbsent);
  ASSERT_TRUE(model_.stamp());
  EXPECT_EQ(model_.stamp()->files, stamp->files);
  fs::remove(model_.dir / "config.json");
  // The link leads to a real file of 9 bytes where config.json needs 2. Following it would report
  // damage; absent shows that the link itself is examined.
  fs::create_symlink(model_.dir / "tokenizer.json", model_.dir / "config.json");
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::int8), kAbsent);
}

TEST_F(Verification, PrecisionChoiceAndAccumulatingStamps) {
  auto manifest = onnx::parse_model_manifest(model_.manifest);
  ASSERT_TRUE(manifest.has_value());
  // No fp16 file is listed, so the choice falls to fp32, the first in the fallback order, although
  // int8 is listed as well.
  EXPECT_EQ(choose_precision(*manifest, onnx::WeightVariant::fp16),
            std::optional(onnx::WeightVariant::fp32));
  EXPECT_EQ(choose_precision(*manifest, onnx::WeightVariant::int8),
            std::optional(onnx::WeightVariant::int8));
  std::vector<std::string> names;
  for (const auto& f : files_for_precision(*manifest, onnx::WeightVariant::int8)) {
    names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "m.int8.onnx", "tokenizer.json"}));

  // fp16 wanted: the fp32 files are verified; no fp16 name is looked at.
  ASSERT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp16), kReady);
  // The second check runs under the same manifest digest, so it adds m.int8.onnx and keeps the
  // entry of m.onnx. Three entries become four, as two of the three needed files are shared.
  ASSERT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::int8), kReady);
  auto both = model_.stamp_names();
  // Sorted because the test does not fix where kept entries stand relative to new ones.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both,
            (std::vector<std::string>{"config.json", "m.int8.onnx", "m.onnx", "tokenizer.json"}));
  // Back to fp32: trusted through the stamp (a damaged file of unchanged size and time would
  // not be noticed, so hashing did not happen).
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);

  // A stamp of another schema is ignored and overwritten after hashing.
  model_.write(".verified", "{\"schema\":2,\"manifestSha256\":\"" + digest_ + "\",\"files\":[]}");
  EXPECT_EQ(verify_model_files(model_.dir, digest_, onnx::WeightVariant::fp32), kReady);
  EXPECT_EQ(model_.stamp()->schema, 1u);
}

TEST(VerifiedStamp, ReadingRules) {
  // Keys may come in any order, and unknown ones (`extra` in an entry, `x` at the top) are
  // skipped.
  auto obj = parse_verified_stamp(
      R"({"files":[{"modifiedNanos":5,"size":2,"name":"a","extra":true}],"manifestSha256":"d","schema":1,"x":0})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->files, (std::vector<VerifiedFileStamp>{{"a", 2, 5}}));
  // The positional form is read too: schema, digest and files as array elements, here with the
  // file entry still an object.
  auto arr = parse_verified_stamp(R"([1,"d",[{"name":"a","size":2,"modifiedNanos":5}]])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->manifest_sha256, "d");
  for (
      const char* bad :
      {R"({"schema":1,"schema":1,"manifestSha256":"d","files":[]})", R"({"schema":1,"files":[]})",
       R"({"schema":-1,"manifestSha256":"d","files":[]})",
       R"({"schema":1.5,"manifestSha256":"d","files":[]})",
       R"({"schema":1,"manifestSha256":"d","files":[{"name":"a","size":1,"modifiedNanos":-3}]})",
       R"({"schema":1,"manifestSha256":"d","files":[{"name":"a","name":"b","size":1,"modifiedNanos":3}]})",
       "not json"}) {
    // In order, these break a rule each: a repeated top-level key, a missing digest, a negative
    // schema, a fractional schema, a negative time, a repeated key within an entry, and text that
    // is not JSON.
    EXPECT_FALSE(parse_verified_stamp(bad).has_value()) << bad;
  }
  VerifiedStamp s{1, "dig", {{"x.json", 3, 7}}};
  EXPECT_EQ(
      serialize_verified_stamp(s),
      R"({"schema":1,"manifestSha256":"dig","files":[{"name":"x.json","size":3,"modifiedNanos":7}]})");
}

// ---- canary ----

// An engine whose vectors the test controls: query q = e0; related and unrelated passages are
// chosen by their similarity to q.
class ScriptedEngine final : public EmbeddingEngine {
 public:
  ScriptedEngine(std::string model_id, std::size_t dims) : dims_(dims) {
    // Elements of a braced list are evaluated from left to right, so the space id is built from
    // model_id before the next element moves it away. Swapping the two would leave the space id
    // built from a moved-from string.
    identity_ = {"space-" + model_id, std::move(model_id), dims, rag::SpaceSourceKind::local};
  }
  EmbeddingIdentity identity() const override { return identity_; }
  std::expected<std::vector<Vector>, EngineError> embed_batch(std::span<const std::string> texts,
                                                              const std::atomic<bool>&) override {
    ++batches;
    std::vector<Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      seen.push_back(texts[i]);
      // Similarity depends on position alone: the first text of a batch plays the related passage
      // and later ones the unrelated, whatever they say.
      out.push_back(at(i == 0 ? related : unrelated));
    }
    return out;
  }
  std::expected<Vector, EngineError> embed_query(std::string_view text) override {
    seen.emplace_back(text);
    ++queries;
    Vector v(dims_, 0.0f);
    // With one non-zero component the vector's length equals query_norm, so the length check can
    // be failed by itself.
    v[0] = query_norm;
    // Every second query turns slightly away from e0 but keeps unit length: 0.999 squared is
    // 0.998001, which leaves about 0.0447 for the other component. Length and margin still hold,
    // so only the determinism check can fail.
    if (wobble && queries % 2 == 0) {
      v[0] = 0.999f;
      v[1] = std::sqrt(1.0f - v[0] * v[0]);
    }
    return v;
  }
  void release_batch_session() override {}
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view) override {}
  void set_query_request_id(std::string_view) override {}

  // A unit vector whose dot product with e0 is `c`.
  Vector at(float c) const {
    // Needs at least three dimensions and `c` between -1 and 1. For c = 0.9 the other component is
    // the root of 0.19, about 0.436.
    Vector v(dims_, 0.0f);
    v[0] = c;
    v[2] = std::sqrt(1.0f - c * c);
    return v;
  }

  EmbeddingIdentity identity_;
  // Kept apart from identity_.dimensions, so a test can make the engine claim one dimension and
  // return vectors of another.
  std::size_t dims_;
  float related = 0.9f;
  float unrelated = 0.2f;
  float query_norm = 1.0f;
  bool wobble = false;
  // Counts over the engine's whole life and is not reset between canary runs; the caching tests
  // compare it before and after a call.
  int queries = 0;
  int batches = 0;
  std::vector<std::string> seen;
};

TEST(Canary, ChecksOfEveryTriple) {
  const std::expected<std::string, EngineError> english = std::string("en-model");
  struct Case {
    const char* name;
    float related, unrelated, query_norm;
    bool wobble;
    bool passes;
  };
  // Each failing case departs from the good one in one respect. The good margin is 0.9 - 0.2 =
  // 0.7; 0.55 - 0.5 = 0.05 stays below the required 0.08. Lengths are tried 0.002 off on both
  // sides of 1.
  for (const Case& c : std::vector<Case>{{"good", 0.9f, 0.2f, 1.0f, false, true},
                                         {"margin 0.05", 0.55f, 0.5f, 1.0f, false, false},
                                         {"norm 0.998", 0.9f, 0.2f, 0.998f, false, false},
                                         {"norm 1.002", 0.9f, 0.2f, 1.002f, false, false},
                                         {"not deterministic", 0.9f, 0.2f, 1.0f, true, false}}) {
    ScriptedEngine e("zh-model", 4);
    e.related = c.related;
    e.unrelated = c.unrelated;
    e.query_norm = c.query_norm;
    e.wobble = c.wobble;
    auto r = run_canary_queries(e, english);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), code(kRagModelCanaryFailed)) << c.name;
    }
  }
  // The mixed list for other models (5 triples: 7 queries in all), the English one for the
  // English role model (4 triples: 6 queries).
  ScriptedEngine mixed("zh-model", 4);
  ASSERT_TRUE(run_canary_queries(mixed, english).has_value());
  // Two queries more than there are triples, and the English list below shows the same surplus (6
  // for 4).
  EXPECT_EQ(mixed.queries, 7);
  EXPECT_EQ(mixed.seen.front(), "如何申请年假");
  ScriptedEngine en("en-model", 4);
  ASSERT_TRUE(run_canary_queries(en, english).has_value());
  EXPECT_EQ(en.queries, 6);
  EXPECT_EQ(en.seen.front(), "how to reset my password");
  // Without the catalogue's English model the canary fails.
  ScriptedEngine e("x", 4);
  // The engine itself would pass; without the English model id the list cannot be chosen, and the
  // canary reports failure rather than falling back to the mixed one.
  EXPECT_FALSE(run_canary_queries(e, std::unexpected(code("RAG_MODEL_UNKNOWN"))).has_value());
  // Zero dimensions fail.
  ScriptedEngine zero("x", 4);
  // Only the claimed dimension changes; the returned vectors still have four components.
  zero.identity_.dimensions = 0;
  EXPECT_FALSE(run_canary_queries(zero, english).has_value());
}

TEST(Canary, CacheHoldsTheLastPassingKey) {
  config::ScopedAppHome home;
  const std::expected<std::string, EngineError> english = std::string("en");
  ScriptedEngine e("m", 4);
  const std::string key = canary_cache_key("space-m", "abc");
  EXPECT_EQ(key, "space-m|abc|v1");
  ASSERT_TRUE(check_model_canary(e, key, english).has_value());
  // A baseline for the next call: an unchanged counter is the proof that the cache was used.
  const int after_first = e.queries;
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(home.read("cache/canary.json"), "{\"key\":\"space-m|abc|v1\"}");
  ASSERT_TRUE(check_model_canary(e, key, english).has_value());
  EXPECT_EQ(e.queries, after_first) << "cached: nothing embedded";
  // Another model version runs it again; a failing run leaves the cache alone.
  ScriptedEngine bad("m", 4);
  // The margin is now 0.25 - 0.2 = 0.05, below 0.08.
  bad.related = 0.25f;
  const std::string other = canary_cache_key("space-m", "def");
  EXPECT_EQ(check_model_canary(bad, other, english).error(), code(kRagModelCanaryFailed));
  // The earlier version's pass survives, so going back to it needs no new canary.
  EXPECT_EQ(home.read("cache/canary.json"), "{\"key\":\"space-m|abc|v1\"}");
}

TEST(Canary, WithoutAppHomeItAlwaysRuns) {
  config::ScopedNoAppHome none;
  ScriptedEngine e("m", 4);
  const std::expected<std::string, EngineError> english = std::string("en");
  ASSERT_TRUE(check_model_canary(e, "k", english).has_value());
  const int once = e.queries;
  ASSERT_TRUE(check_model_canary(e, "k", english).has_value());
  // The key is the same both times, but there is nowhere to record a pass, so the second call
  // embeds as many queries as the first.
  EXPECT_EQ(e.queries, 2 * once);
}

// ---- model download ----

TEST_F(Verification, DownloadFetchesManifestFilesAndStamps) {
  // The server serves the folder written by SetUp; the client downloads into another one.
  std::atomic<int> manifest_requests{0};
  testing::HttpServer server(
      [&](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
        // The last path segment is the file name, so the handler works whatever base path the
        // client was given.
        const std::string name = r.target.substr(r.target.rfind('/') + 1);
        if (name == "manifest.json") ++manifest_requests;
        auto it = model_.files.find(name);
        if (name == "manifest.json") {
          w.reply(200, model_.manifest);
        } else if (it != model_.files.end()) {
          w.reply(200, it->second);
        } else {
          w.reply(404, "");
        }
      });
  // Id, revision and dimensions repeat what build() puts in the manifest; download_model compares
  // them, and a difference in one is enough for refusal.
  catalog::ModelSpec spec;
  spec.model_id = "m";
  spec.revision = "1";
  spec.dimensions = 8;
  spec.base_url = server.url("/models/m");
  spec.manifest_sha256 = digest_;
  // Neither this folder nor its parent exists yet, so the download has to create both.
  const fs::path target = dir_.path() / "download" / "m";
  http::HttpAgent agent;
  std::atomic<bool> cancel{false};
  std::vector<download::DownloadProgress> progress;
  auto r = download_model(agent, spec, target, onnx::WeightVariant::int8, cancel,
                          [&](const download::DownloadProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_TRUE(fs::exists(target / "m.int8.onnx"));
  EXPECT_FALSE(fs::exists(target / "m.onnx")) << "only the chosen precision";
  EXPECT_EQ(verify_model_files(target, digest_, onnx::WeightVariant::int8), kReady);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().stage, download::ProgressStage::finished);
  // Only `dir` is set; this object is used just to read the stamp, and its default `files` play no
  // part. The three entries are config.json, m.int8.onnx and tokenizer.json.
  const ModelFolder downloaded{target};
  EXPECT_EQ(downloaded.stamp_names().size(), 3u);

  // Already verified: nothing is fetched.
  const std::size_t requests = server.request_count();
  ASSERT_TRUE(download_model(agent, spec, target, onnx::WeightVariant::int8, cancel, {}));
  // Not even the manifest is requested again. The call also shows that an empty progress callback
  // is accepted.
  EXPECT_EQ(server.request_count(), requests);

  // A manifest of another digest is refused and nothing is written.
  spec.manifest_sha256 = std::string(64, 'f');
  // A fresh folder is needed: the server still sends the old manifest, and only the expected
  // digest differs.
  const fs::path elsewhere = dir_.path() / "download" / "n";
  auto refused = download_model(agent, spec, elsewhere, onnx::WeightVariant::int8, cancel, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), code("RAG_MODEL_INTEGRITY_FAILURE"));
  EXPECT_FALSE(fs::exists(elsewhere / "manifest.json"));

  // Another revision than the catalogue's is refused as well.
  spec.manifest_sha256 = digest_;
  // The digest matches again, so the refusal comes from comparing revision "2" with the manifest's
  // "1".
  spec.revision = "2";
  EXPECT_EQ(download_model(agent, spec, elsewhere, onnx::WeightVariant::int8, cancel, {}).error(),
            code("RAG_MODEL_INTEGRITY_FAILURE"));

  // Cancelled before the files: the manifest stays, the files do not come.
  spec.revision = "1";
  cancel = true;
  auto cancelled = download_model(agent, spec, elsewhere, onnx::WeightVariant::int8, cancel, {});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "RAG_MODEL_DOWNLOAD_CANCELLED");
  EXPECT_FALSE(fs::exists(elsewhere / "m.int8.onnx"));
}

// ---- engine selection ----

class NoSecrets final : public SecretReader {
 public:
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    // Recorded before the failure branch, so failed reads count as asked as well. An empty
    // `secret` means that no key is stored, which is a successful answer and not an error.
    asked.emplace_back(std::string(service) + "/" + std::string(account));
    if (fail) return std::unexpected(common::SecretReadError{"locked"});
    return secret;
  }
  // Mutable because read_secret is const in the interface.
  mutable std::vector<std::string> asked;
  std::optional<std::string> secret;
  bool fail = false;
};

TEST(EngineSelection, LocalModelNotDownloaded) {
  config::ScopedAppHome home;
  NoSecrets secrets;
  auto r = open_embedding_engine(config::GlobalConfig{}, secrets, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), code("RAG_MODEL_NOT_READY"));
  // The local route reaches its verdict without touching the secret store.
  EXPECT_TRUE(secrets.asked.empty());
}

TEST(EngineSelection, ExternalProviderKeyAndEndpoint) {
  testing::HttpServer server([](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    w.reply(200, R"({"data":[{"index":0,"embedding":[1,0,0,0]}]})");
  });
  // The dimension 4 matches the four-component vector that the server returns for every request.
  RemoteEmbeddingSettings remote{"prov-1", server.url("/v1/embeddings"), "emb", 4, 10, false};
  NoSecrets secrets;
  auto engine = open_embedding_engine(config::GlobalConfig{}, secrets, remote);
  ASSERT_TRUE(engine.has_value()) << engine.error().code;
  EXPECT_EQ(secrets.asked, std::vector<std::string>{"com.corvane.lorvex.provider/prov-1"});
  ASSERT_TRUE((*engine)->embed_query("x").has_value());
  // Without a stored key the header is left out altogether, not sent with an empty token.
  EXPECT_EQ(server.requests().back().header("authorization"), std::nullopt);

  secrets.secret = "sk-1";
  // The first engine was opened while no key was stored, so the test opens a new one for the key
  // to take effect.
  engine = open_embedding_engine(config::GlobalConfig{}, secrets, remote);
  ASSERT_TRUE(engine.has_value());
  ASSERT_TRUE((*engine)->embed_query("x").has_value());
  EXPECT_EQ(server.requests().back().header("authorization"),
            std::optional<std::string>("Bearer sk-1"));

  secrets.fail = true;
  // An unreadable store is not treated like a missing key: opening fails instead of going on
  // without authorization.
  EXPECT_EQ(open_embedding_engine(config::GlobalConfig{}, secrets, remote).error(),
            code("RAG_EMBEDDING_CREDENTIAL_UNAVAILABLE"));
  // Cleared first, so that the credential error cannot hide the endpoint error tested next.
  secrets.fail = false;
  remote.endpoint = "ftp://127.0.0.1/x";
  EXPECT_EQ(open_embedding_engine(config::GlobalConfig{}, secrets, remote).error().code,
            "RAG_EMBEDDING_ENDPOINT_INVALID");
}

TEST(EngineSelection, PlatformCatalogueMatch) {
  RemoteEmbeddingSettings remote{"platform", "", "bge-m3", 1024, 30, true};
  NoSecrets secrets;
  // Near misses: a plural kind, a capitalised kind, and the right kind with 512 dimensions instead
  // of 1024. The match is exact, so none of them may be picked.
  std::vector<AccountCatalogItem> items = {catalog_entry("c-1", "embeddings", "bge-m3", 1024),
                                           catalog_entry("c-2", "Embedding", "bge-m3", 1024),
                                           catalog_entry("c-3", "embedding", "bge-m3", 512)};
  std::optional<PlatformCallError> failure;
  // Captures `items` and `failure` by reference, so changes made to them later in the test show in
  // the next open.
  PlatformCatalogFetcher fetch =
      [&](const PlatformClient&,
          bool) -> std::expected<std::vector<AccountCatalogItem>, PlatformCallError> {
    if (failure) return std::unexpected(*failure);
    return items;
  };
  // The session is shared state outside the test, so the logged-out case sets it explicitly
  // instead of relying on what ran before.
  set_platform_session(nullptr);
  EXPECT_EQ(open_embedding_engine(config::GlobalConfig{}, secrets, remote, fetch).error(),
            code("RAG_EMBEDDING_LOGIN_REQUIRED"));
  auto session = std::make_shared<PlatformClient>();
  session->base_endpoint = "http://127.0.0.1:9";
  set_platform_session(session);
  EXPECT_EQ(open_embedding_engine(config::GlobalConfig{}, secrets, remote, fetch).error(),
            code("RAG_EMBEDDING_MODEL_UNAVAILABLE"));
  items.push_back(catalog_entry("c-4", "embedding", "bge-m3", 1024));
  auto engine = open_embedding_engine(config::GlobalConfig{}, secrets, remote, fetch);
  ASSERT_TRUE(engine.has_value());
  // The engine stays the owner; this pointer is usable only until `engine` is replaced or
  // destroyed.
  auto* platform = dynamic_cast<PlatformEmbeddingEngine*>(engine->get());
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->catalog_id(), "c-4");
  EXPECT_EQ((*engine)->identity().dimensions, 1024u);
  // The list still holds the matching c-4, so the error comes from the fetch alone. Its last
  // field, true, reappears as the retryable mark of the mapped error.
  failure = PlatformCallError{"PLATFORM_NETWORK_FAILED", std::nullopt, true};
  EXPECT_EQ(open_embedding_engine(config::GlobalConfig{}, secrets, remote, fetch).error(),
            code("RAG_EMBEDDING_REQUEST_FAILED", true));
  EXPECT_TRUE(secrets.asked.empty());
  // Leaves no session behind for tests that run later in the same process.
  set_platform_session(nullptr);
}

}  // namespace
}  // namespace lorvex::embedding

namespace lorvex::embedding {
namespace {

TEST(ModelDownloadAgent, CatalogueAddressesTakeTheUrlPolicy) {
  auto bad = model_download_agent("not a url");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "RAG_MODEL_INTEGRITY_FAILURE");
  // A private or plain-http address is refused, never fetched from.
  for (const char* refused : {"http://127.0.0.1:8080/models", "https://127.0.0.2/models"}) {
    // The second address shows that https alone is not enough, since a loopback host is refused
    // too. The download test above reaches its local server because it passes its own HttpAgent to
    // download_model instead of one made here.
    auto r = model_download_agent(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().code, "RAG_MODEL_DOWNLOAD_BLOCKED") << refused;
    // The verdict follows from the address itself, so trying again would not change it.
    EXPECT_FALSE(r.error().retryable);
  }
}

}  // namespace
}  // namespace lorvex::embedding
