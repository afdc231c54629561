// Manifest file-list rules, the local rerank model loader on the real runtime with the tiny
// rerank model of testdata/models, its device choice and the GPU verdict behind it.
#include "infra/embedding/model_loading.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/testing/local_embedding_model_fixture.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

using test::LocalModels;

// The defaults form a valid entry, so each case below changes just the name or the digest it is
// about.
onnx::ManifestFile file(std::string name, std::string digest = std::string(64, 'a')) {
  return {std::move(name), 1, std::move(digest)};
}

// The cases sit on both sides of the limits: 128 and 129 bytes for a name, 64 and 63 characters
// for a digest. The duplicate case uses two valid entries, so only the repeated name can reject
// it.
TEST(ManifestFileRules, NamesAndDigests) {
  struct Case {
    const char* what;
    std::vector<onnx::ManifestFile> files;
    bool ok;
  };
  const Case cases[] = {
      {"plain", {file("m.onnx"), file("tokenizer.json", std::string(64, '0'))}, true},
      {"empty list", {}, true},
      {"128-byte name", {file(std::string(128, 'n'))}, true},
      {"129-byte name", {file(std::string(129, 'n'))}, false},
      {"same name twice", {file("tokenizer.json"), file("tokenizer.json")}, false},
      {"upper-case digest", {file("m.onnx", std::string(63, 'a') + "A")}, false},
      {"63-character digest", {file("m.onnx", std::string(63, 'a'))}, false},
      {"slash", {file("a/b")}, false},
      {"backslash", {file("a\\b")}, false},
      {"colon", {file("a:b")}, false},
      {"dot dot", {file("..")}, false},
      {"empty name", {file("")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_manifest_files(c.files), c.ok) << c.what;

  const std::vector<onnx::ManifestFile> listed = {file("m.onnx"), file("tokenizer.json")};
  ASSERT_TRUE(find_tokenizer_file(listed).has_value());
  EXPECT_EQ(find_tokenizer_file(listed)->name, "tokenizer.json");
  // The lookup compares case, so a capital letter is enough to miss the entry.
  EXPECT_FALSE(find_tokenizer_file(std::vector<onnx::ManifestFile>{file("Tokenizer.json")}));
}

// A copy of the tiny rerank model folder with an edited manifest and optional int8 weights.
fs::path rerank_copy(const lorvex::testing::TempDir& tmp, const fs::path& source,
                     std::string_view name, std::uint64_t max_seq, bool with_int8) {
  // Works on a copy so that the shared model folder stays unchanged. Each call needs its own name
  // under the temporary folder, since the result is a separate model folder.
  const fs::path folder = tmp / name;
  fs::copy(source, folder, fs::copy_options::recursive);
  auto manifest = nlohmann::json::parse(lorvex::testing::read_file(folder / "manifest.json"));
  manifest["maxSeq"] = max_seq;
  if (with_int8) {
    // The int8 file is a copy of the fp32 one, so the runtime can open it and only the file name
    // tells the test which precision was chosen. The manifest entry's size and digest are not
    // those of the file, and the tests expect the load to succeed all the same.
    fs::copy_file(folder / "tiny-rerank.onnx", folder / "tiny-rerank.int8.onnx");
    manifest["files"].push_back(
        {{"name", "tiny-rerank.int8.onnx"}, {"size", 1}, {"sha256", std::string(64, 'b')}});
  }
  std::ofstream(folder / "manifest.json", std::ios::trunc) << manifest.dump();
  return folder;
}

// Measures the tokenizer's limit from outside: with more words than the limit allows, the encoded
// length equals the limit. A failed encoding gives 0, which matches none of the expected lengths.
std::size_t encoded_length(const LocalRerankModel& m, std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) text += "hello ";
  auto e = m.tokenizer->encode_pair("question", text, true);
  return e ? e->ids.size() : 0;
}

TEST_F(LocalModels, RerankModelLoadsWithItsPrecisionAndTokenLimit) {
  lorvex::testing::TempDir tmp;
  const fs::path source = model("tiny-rerank");
  auto plain = load_rerank_model(source, 2, false, -1, WeightPrecision::int8);
  ASSERT_TRUE(plain.has_value()) << plain.error().code;
  EXPECT_EQ(plain->manifest.model_id, "tiny-rerank");
  EXPECT_EQ(plain->weights_path, source / "tiny-rerank.onnx");  // int8 not listed: fp32
  EXPECT_TRUE(plain->length_ordering);
  EXPECT_FALSE(plain->on_gpu);
  EXPECT_EQ(plain->threads, 2u);
  // Checks that the thread count reached the session itself and was not just stored in the model.
  EXPECT_EQ(plain->session.intra_op_threads(), 2u);
  EXPECT_FALSE(plain->inputs.token_type_ids.has_value());
  // A hundred words are far more than 16 tokens, so the result is the limit and not the length of
  // the text.
  EXPECT_EQ(encoded_length(*plain, 100), 16u);  // the folder's maxSeq

  // fp16 wanted while fp32 and int8 are listed: fp32. int8 wanted: int8, in input order.
  const fs::path both = rerank_copy(tmp, source, "both", 16, true);
  auto fp16 = load_rerank_model(both, 1, false, -1, WeightPrecision::fp16);
  ASSERT_TRUE(fp16.has_value());
  EXPECT_EQ(fp16->weights_path.filename(), "tiny-rerank.onnx");
  auto int8 = load_rerank_model(both, 1, false, -1, WeightPrecision::int8);
  ASSERT_TRUE(int8.has_value());
  EXPECT_EQ(int8->weights_path.filename(), "tiny-rerank.int8.onnx");
  // Length ordering follows the precision that was chosen, not the one asked for: the fp32
  // fallback above keeps it on although int8 was wanted.
  EXPECT_FALSE(int8->length_ordering);

  // maxSeq above 2048 is capped; below it is kept.
  auto capped = load_rerank_model(rerank_copy(tmp, source, "long", 8192, false), 1, false, -1,
                                  WeightPrecision::fp32);
  ASSERT_TRUE(capped.has_value());
  // 3000 words exceed both 2048 and 512, so in each of these two checks the text is long enough to
  // reach the limit.
  EXPECT_EQ(encoded_length(*capped, 3000), 2048u);
  auto kept = load_rerank_model(rerank_copy(tmp, source, "mid", 512, false), 1, false, -1,
                                WeightPrecision::fp32);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(encoded_length(*kept, 3000), 512u);
}

// Each case stops at a different stage: the task check, reading the manifest, and creating the
// session. The last one has a valid folder, so it gets past the first two and fails only because a
// GPU is asked for.
TEST_F(LocalModels, RerankLoaderErrors) {
  struct Case {
    fs::path folder;
    bool use_gpu;
    const char* code;
  };
  const Case cases[] = {
      {model("tiny-embed"), false, "RAG_MODEL_LOAD_FAILED"},  // an embedding manifest
      {model("no-such-model"), false, "RAG_MODEL_INTEGRITY_FAILURE"},
      {model("tiny-rerank"), true, "RAG_GPU_ENGINE_MISSING"},  // no GPU runtime here
  };
  for (const auto& c : cases) {
    auto m = load_rerank_model(c.folder, 1, c.use_gpu, 0, WeightPrecision::fp32);
    ASSERT_FALSE(m.has_value()) << c.folder;
    // Compares the whole error, so the flag next to the code must be false as well.
    EXPECT_EQ(m.error(), (EngineError{c.code, false})) << c.folder;
  }
}

TEST_F(LocalModels, RerankDeviceSettingsFallBackToTheCpu) {
  // Whatever the setting asks, this machine has no GPU runtime for ONNX models: every path
  // ends with a working CPU model and no error.
  for (const char* setting : {" cpu ", "cpu", "gpu:no-such-adapter", "gpu:", "gpu", "", "auto"}) {
    // The settings cover each branch: " cpu " needs trimming, the "gpu:" forms go through the
    // adapter lookup, and "gpu", the empty text and "auto" take the automatic path.
    config::PerformanceConfig performance;
    performance.rerank_device = setting;
    auto m = open_rerank_model_on_device(model("tiny-rerank"), 1, performance, {},
                                         WeightPrecision::fp32);
    // The message may call `error()` because it is evaluated only when the assertion fails, that
    // is, when there is an error to read.
    ASSERT_TRUE(m.has_value()) << setting << ": " << m.error().code;
    EXPECT_FALSE(m->on_gpu) << setting;
  }
  // The loaded model scores pairs through the rerank engine.
  config::PerformanceConfig automatic;
  auto loaded =
      open_rerank_model_on_device(model("tiny-rerank"), 1, automatic, {}, WeightPrecision::fp32);
  ASSERT_TRUE(loaded.has_value());
  // The model is moved into the engine, so `loaded` must not be used for scoring or inspection
  // after this line.
  auto engine = make_onnx_rerank_engine(std::move(*loaded));
  EXPECT_EQ(engine->model_id(), "tiny-rerank");
  EXPECT_FALSE(engine->uses_gpu());
  // The first and third passages are the same text with a different one between them. Equal scores
  // at both ends and another in the middle show that each score stays with its passage.
  const std::vector<std::string> passages = {"hello world", "search index", "hello world"};
  auto scores = engine->score_pairs("hello", passages);
  ASSERT_TRUE(scores.has_value()) << scores.error().code;
  ASSERT_EQ(scores->scores.size(), 3u);
  EXPECT_GT(scores->token_count, 0u);
  for (float s : scores->scores) EXPECT_TRUE(s > 0.0f && s < 1.0f) << s;
  EXPECT_FLOAT_EQ(scores->scores[0], scores->scores[2]);
  EXPECT_NE(scores->scores[0], scores->scores[1]);

  // A CPU load's failure is final.
  config::PerformanceConfig performance;
  // Whether the lookup or the GPU load fails, this setting ends in a CPU load. The expected code
  // is that of the embedding manifest's wrong task, so the error comes from the folder and not
  // from the device choice.
  performance.rerank_device = "gpu:";
  auto wrong =
      open_rerank_model_on_device(model("tiny-embed"), 1, performance, {}, WeightPrecision::fp32);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "RAG_MODEL_LOAD_FAILED");
}

std::string benchmark_cache(const std::vector<nlohmann::json>& records) {
  return nlohmann::json(records).dump();
}

// A stored record; a rejection for drift is judged again by the reader.
nlohmann::json rerank_record(std::string device, double max_diff, bool enabled = true,
                             std::string kind = "reranker") {
  // The key is taken from the running library's label instead of a fixed text, so the records keep
  // matching when the library changes. The model ids "rr" and "em" have to agree with the ids the
  // test passes in.
  return {{"key", engine::ort_version_label()},
          {"model", kind},
          {"modelId", kind == "reranker" ? "rr" : "em"},
          {"deviceId", device},
          {"deviceName", "card"},
          {"weights", "fp32"},
          {"enabled", enabled},
          {"reason", enabled ? "" : "score_drift_above_threshold"},
          {"cpuCps", 10.0},
          {"gpuCps", 40.0},
          {"minCosine", kind == "reranker" ? 0.0 : 1.0},
          {"maxDiff", max_diff},
          {"testedAt", 1700000000}};
}

TEST(RerankGpuState, FollowsSettingRuntimeAdapterAndBenchmarks) {
  // The first two ids repeat those written by `rerank_record`, so a record is not passed over for
  // belonging to another model.
  const engine::ResolvedModelIds ids{"em", "rr", "chat"};
  const RerankDeviceFacts ready{true, true};
  struct Case {
    const char* what;
    std::string accelerator;
    RerankDeviceFacts facts;
    std::string cache;
    RerankGpuVerdict want;
  };
  // The cases follow the order of the checks. "no runtime" uses the "gpu" setting to show that
  // asking for the GPU does not override a missing runtime. The last two each differ from an
  // accepted record in one respect, the model kind or the adapter, and must count as not measured.
  const Case cases[] = {
      {"cpu setting", "cpu", {false, false}, "", {RerankGpuState::cpu, ""}},
      {"no runtime",
       "gpu",
       {false, true},
       "",
       {RerankGpuState::unavailable, "RAG_GPU_ENGINE_MISSING"}},
      {"no adapter",
       "auto",
       {true, false},
       "",
       {RerankGpuState::unavailable, "RAG_GPU_DEVICE_MISSING"}},
      {"gpu setting", "gpu", ready, "", {RerankGpuState::gpu, ""}},
      {"no record", "auto", ready, "", {RerankGpuState::not_measured, ""}},
      {"accepted",
       "auto",
       ready,
       benchmark_cache({rerank_record("dev", 0.001)}),
       {RerankGpuState::gpu, ""}},
      {"rejected",
       "auto",
       ready,
       benchmark_cache({rerank_record("dev", 0.5, false)}),
       {RerankGpuState::unavailable, "score_drift_above_threshold"}},
      // Judged again now: a drift within today's limit accepts a record stored as rejected.
      {"rejected then, accepted now",
       "auto",
       ready,
       benchmark_cache({rerank_record("dev", 0.005, false)}),
       {RerankGpuState::gpu, ""}},
      {"embedding record only",
       "auto",
       ready,
       benchmark_cache({rerank_record("dev", 0.0, true, "embedding")}),
       {RerankGpuState::not_measured, ""}},
      {"other adapter",
       "auto",
       ready,
       benchmark_cache({rerank_record("other", 0.001)}),
       {RerankGpuState::not_measured, ""}},
  };
  for (const auto& c : cases) {
    config::PerformanceConfig performance;
    performance.accelerator = c.accelerator;
    // "dev" is the adapter in every record except that of the last case, which is therefore
    // skipped.
    performance.gpu_device_id = "dev";
    performance.gpu_benchmark_cache = c.cache;
    EXPECT_EQ(rerank_gpu_state_with(performance, ids, c.facts), c.want) << c.what;
  }
  // This machine: no GPU runtime for ONNX models.
  config::PerformanceConfig automatic;
  // Here the facts come from the machine, not from the table. The missing runtime is reported
  // first, so the result does not depend on which adapters are installed.
  EXPECT_EQ(rerank_gpu_state(automatic, ids),
            (RerankGpuVerdict{RerankGpuState::unavailable, "RAG_GPU_ENGINE_MISSING"}));
}

}  // namespace
}  // namespace lorvex::embedding
