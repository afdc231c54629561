// The local ONNX embedding engine on the real runtime with tiny models built by the tests:
// loading and identity, pooling against an independent computation, order and batch sizes,
// GPU retry and fallback (a CPU session of a failing model stands in for a failing device,
// and the missing GPU runtime of this platform is the real one), cancellation, queries and the
// error codes of bad outputs.
#include "infra/embedding/onnx_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "infra/testing/local_embedding_model_fixture.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

using engine::EmbeddingDevice;
using test::LocalModels;
using test::plan_for;

std::vector<std::string> words(std::size_t n, std::string_view word = "hello") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(word);
  return out;
}

// The probe model's vector [1, B, r] / norm: the batch size and the row it ran in.
struct Probe {
  int batch;
  int row;
};
Probe probe_of(const Vector& v) {
  return {static_cast<int>(std::lround(v[1] / v[0])), static_cast<int>(std::lround(v[2] / v[0]))};
}
std::map<int, int> batch_histogram(const std::vector<Vector>& vectors) {
  std::map<int, int> h;  // batch size -> texts that ran in a batch of that size
  for (const auto& v : vectors) ++h[probe_of(v).batch];
  return h;
}

// Batch sessions from the real runtime; "GPU" sessions load another model file on the CPU so
// that a test decides how the device behaves. Every creation is recorded.
struct FakeDevice {
  fs::path gpu_weights;
  std::atomic<bool>* cancel_on_create = nullptr;
  std::mutex mutex;
  std::vector<bool> created;  // true for each GPU session asked for

  BatchSessionFactory factory() {
    return [this](const fs::path& weights, std::uint64_t threads, bool gpu, std::int32_t) {
      {
        std::lock_guard lock(mutex);
        created.push_back(gpu);
      }
      if (cancel_on_create != nullptr) cancel_on_create->store(true);
      return onnx::create_onnx_session(gpu ? gpu_weights : weights, threads, false, -1);
    };
  }
  std::vector<bool> creations() {
    std::lock_guard lock(mutex);
    return created;
  }
};

std::shared_ptr<OnnxEmbeddingEngine> load(const fs::path& folder,
                                          EmbeddingDevice device = EmbeddingDevice::Cpu,
                                          BatchSessionFactory factory = {},
                                          WeightPrecision wanted = WeightPrecision::fp32) {
  auto engine = load_onnx_embedding_engine(folder, wanted, "", plan_for(device), factory);
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().code);
  return engine ? *engine : nullptr;
}

void expect_unit(const Vector& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
}

TEST(WeightPrecisionSetting, OnlyExactLabelsSelectFp32OrFp16) {
  const std::pair<const char*, WeightPrecision> cases[] = {
      {"fp32", WeightPrecision::fp32},  {"fp16", WeightPrecision::fp16},
      {" fp16", WeightPrecision::int8}, {"FP16", WeightPrecision::int8},
      {"int8", WeightPrecision::int8},  {"", WeightPrecision::int8},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_weight_precision(text), want) << text;
}

TEST(NormalizeUnit, ScalesOrRefusesDegenerateVectors) {
  auto unit = normalize_unit({3.0f, -4.0f});
  ASSERT_TRUE(unit.has_value());
  EXPECT_FLOAT_EQ((*unit)[0], 0.6f);
  EXPECT_FLOAT_EQ((*unit)[1], -0.8f);
  const Vector refused[] = {{},          {0.0f, 0.0f},     {1e-8f, 0.0f},
                            {NAN, 1.0f}, {INFINITY, 0.0f}, {3e19f, 3e19f}};
  for (const auto& v : refused) {
    auto r = normalize_unit(v);
    ASSERT_FALSE(r.has_value()) << v.size();
    EXPECT_EQ(r.error(), (EngineError{"RAG_EMBEDDING_FAILED", false}));
  }
}

TEST_F(LocalModels, LoadedEngineNamesItsSpaceFromManifestAndLoadedWeights) {
  struct Case {
    const char* folder;
    WeightPrecision wanted;
    const char* space_id;
  };
  const Case cases[] = {
      {"hidden-mean", WeightPrecision::fp32, "hidden-mean@1|d8|mean|bgeq1|fp32"},
      {"hidden-mean", WeightPrecision::int8, "hidden-mean@1|d8|mean|bgeq1|int8"},
      // fp16 is not there: the first listed variant is loaded.
      {"hidden-mean", WeightPrecision::fp16, "hidden-mean@1|d8|mean|bgeq1|fp32"},
      // Only fp16 is there, and no query prefix.
      {"hidden-cls", WeightPrecision::fp32, "hidden-cls@1|d8|cls|none|fp16"},
  };
  for (const auto& c : cases) {
    auto engine = load(model(c.folder), EmbeddingDevice::Cpu, {}, c.wanted);
    ASSERT_NE(engine, nullptr);
    const EmbeddingIdentity id = engine->identity();
    EXPECT_EQ(id.space_id, c.space_id);
    EXPECT_EQ(id.model_id, c.folder);
    EXPECT_EQ(id.dimensions, 8u);
    EXPECT_EQ(id.source_kind, rag::SpaceSourceKind::local);
    EXPECT_FALSE(engine->has_batch_session());
    EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
  }
}

TEST_F(LocalModels, BadFoldersFailToLoadWithTheirCodes) {
  lorvex::testing::TempDir tmp;
  auto copy = [&](const char* name) {
    fs::copy(model("hidden-mean"), tmp / name, fs::copy_options::recursive);
    return tmp / name;
  };
  fs::create_directories(tmp / "empty");
  fs::remove(copy("no-weights") / "hidden-mean.onnx");
  fs::remove(copy("no-tokenizer") / "tokenizer.json");
  {
    std::ofstream(copy("corrupt-weights") / "hidden-mean.onnx", std::ios::trunc) << "not a model";
    std::ofstream(copy("bad-manifest") / "manifest.json", std::ios::trunc) << "{\"schema\": 1";
  }
  const std::pair<const char*, const char*> cases[] = {
      {"empty", "RAG_MODEL_INTEGRITY_FAILURE"},  {"bad-manifest", "RAG_MODEL_INTEGRITY_FAILURE"},
      {"no-weights", "RAG_MODEL_LOAD_FAILED"},   {"corrupt-weights", "RAG_MODEL_LOAD_FAILED"},
      {"no-tokenizer", "RAG_MODEL_LOAD_FAILED"},
  };
  for (const auto& [folder, code] : cases) {
    auto engine = load_onnx_embedding_engine(tmp / folder, WeightPrecision::fp32, "",
                                             plan_for(EmbeddingDevice::Cpu));
    ASSERT_FALSE(engine.has_value()) << folder;
    EXPECT_EQ(engine.error(), (EngineError{code, false})) << folder;
  }
}

TEST_F(LocalModels, MeanPoolingIgnoresPaddingAndMatchesAnIndependentComputation) {
  auto engine = load(model("hidden-mean"));
  ASSERT_NE(engine, nullptr);
  auto table = this->table();
  const std::vector<std::string> texts = {"hello world lorvex knowledge base", "中", "search", "",
                                          "tiny tests of the vector index"};
  std::atomic<bool> cancel{false};
  auto vectors = engine->embed_batch(texts, cancel);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().code;
  ASSERT_EQ(vectors->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text alone, without padding: the mean of its tokens' table rows, then unit length.
    auto enc = engine->model().tokenizer->encode(texts[i], true);
    ASSERT_TRUE(enc.has_value());
    std::vector<double> mean(8, 0.0);
    for (auto id : enc->ids) {
      for (std::size_t k = 0; k < 8; ++k) mean[k] += table[id][k].get<double>() / enc->ids.size();
    }
    double norm = 0;
    for (double x : mean) norm += x * x;
    norm = std::sqrt(norm);
    ASSERT_EQ((*vectors)[i].size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR((*vectors)[i][k], mean[k] / norm, 1e-5) << i;
  }

  // The int8 file negates the table: the loaded variant is the one that runs.
  auto int8 = load(model("hidden-mean"), EmbeddingDevice::Cpu, {}, WeightPrecision::int8);
  auto negated = int8->embed_batch(texts, cancel);
  ASSERT_TRUE(negated.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR((*negated)[i][k], -(*vectors)[i][k], 1e-6);
  }
}

TEST_F(LocalModels, FirstTokenPoolingTakesTheLeadingToken) {
  auto engine = load(model("hidden-cls"));
  ASSERT_NE(engine, nullptr);
  auto table = this->table();
  const auto cls = *engine->model().tokenizer->token_to_id("[CLS]");
  Vector first;
  for (const auto& x : table[cls]) first.push_back(x.get<float>());
  auto want = normalize_unit(first);
  std::atomic<bool> cancel{false};
  auto vectors = engine->embed_batch(std::vector<std::string>{"hello", "world search"}, cancel);
  ASSERT_TRUE(vectors.has_value());
  for (const auto& v : *vectors) {
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(v[k], (*want)[k], 1e-6);
  }
}

TEST_F(LocalModels, PoolingWeighsTheMaskAndRefusesAnAllZeroMask) {
  auto engine = load(model("hidden-mean"));
  ASSERT_NE(engine, nullptr);
  auto table = this->table();
  const auto& m = engine->model();
  // Row 0 counts token 5 twice and token 6 once, and ignores the padding id 0; row 1 is fully
  // masked.
  TokenBatch batch;
  batch.rows = 2;
  batch.columns = 3;
  batch.input_ids = {5, 6, 0, 5, 6, 7};
  batch.attention_mask = {2, 1, 0, 0, 0, 0};
  batch.token_type_ids = std::vector<std::int64_t>(6, 0);
  auto both = run_embedding_session(m, m.cpu_session, batch);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), (EngineError{"RAG_EMBEDDING_FAILED", false}));

  batch.rows = 1;
  batch.input_ids.resize(3);
  batch.attention_mask.resize(3);
  batch.token_type_ids.resize(3);
  auto one = run_embedding_session(m, m.cpu_session, batch);
  ASSERT_TRUE(one.has_value()) << one.error().code;
  Vector want(8);
  for (std::size_t k = 0; k < 8; ++k) {
    want[k] = (2 * table[5][k].get<float>() + table[6][k].get<float>()) / 3;
  }
  want = *normalize_unit(want);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR((*one)[0][k], want[k], 1e-5);

  // Arrays that do not fit the stated shape never reach the runtime.
  batch.columns = 4;
  auto misfit = run_embedding_session(m, m.cpu_session, batch);
  ASSERT_FALSE(misfit.has_value());
  EXPECT_EQ(misfit.error(), (EngineError{"RAG_EMBEDDING_FAILED", true}));
}

TEST_F(LocalModels, TokenBatchPadsToTheLongestAndTruncatesToMaxSeq) {
  auto engine = load(model("hidden-mean"));
  ASSERT_NE(engine, nullptr);
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "hello ";
    return s;
  }();
  const std::string_view texts[] = {"hello", "hello world", long_text};
  auto batch = tokenize_batch(*engine->model().tokenizer, texts);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->rows, 3u);
  EXPECT_EQ(batch->columns, 16u);  // maxSeq of the folder
  EXPECT_THAT(std::vector<std::int64_t>(batch->input_ids.begin(), batch->input_ids.begin() + 5),
              ::testing::ElementsAre(2, 5, 3, 0, 0));
  EXPECT_THAT(
      std::vector<std::int64_t>(batch->attention_mask.begin(), batch->attention_mask.begin() + 5),
      ::testing::ElementsAre(1, 1, 1, 0, 0));
  EXPECT_EQ(batch->input_ids[16 + 2], 6);   // "world"
  EXPECT_EQ(batch->input_ids[32 + 15], 3);  // truncated text still ends with [SEP]
  EXPECT_EQ(batch->token_type_ids, std::vector<std::int64_t>(48, 0));
}

TEST_F(LocalModels, VectorsComeBackInTextOrderWhateverOrderTheyRanIn) {
  auto engine = load(model("probe"));
  ASSERT_NE(engine, nullptr);
  // 1, 100 and 10 characters: they run in the order 1, 10, 100.
  const std::vector<std::string> texts = {"a", std::string(100, 'b'), std::string(10, 'c')};
  std::atomic<bool> cancel{false};
  auto vectors = engine->embed_batch(texts, cancel);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().code;
  ASSERT_EQ(vectors->size(), 3u);
  const int rows[] = {0, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    expect_unit((*vectors)[i]);
    EXPECT_EQ(probe_of((*vectors)[i]).batch, 3);
    EXPECT_EQ(probe_of((*vectors)[i]).row, rows[i]) << i;
  }
  // Length is counted in characters, not bytes: two Chinese characters (6 bytes) run before
  // five ASCII letters.
  auto mixed = engine->embed_batch(std::vector<std::string>{"abcde", "中文"}, cancel);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(probe_of((*mixed)[0]).row, 1);
  EXPECT_EQ(probe_of((*mixed)[1]).row, 0);
}

TEST_F(LocalModels, BatchesHold32TextsOnAHealthyGpuAnd16OnTheCpu) {
  FakeDevice healthy{model("probe") / "probe.onnx"};
  struct Case {
    EmbeddingDevice device;
    std::map<int, int> histogram;
  };
  const Case cases[] = {
      {EmbeddingDevice::Gpu, {{32, 32}, {1, 1}}},
      {EmbeddingDevice::Cpu, {{16, 32}, {1, 1}}},
      // A device the plan did not choose (not measured yet) means the CPU.
      {EmbeddingDevice::Untested, {{16, 32}, {1, 1}}},
  };
  for (const auto& c : cases) {
    auto engine = load(model("probe"), c.device, healthy.factory());
    ASSERT_NE(engine, nullptr);
    std::atomic<bool> cancel{false};
    auto vectors = engine->embed_batch(words(33), cancel);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().code;
    EXPECT_EQ(batch_histogram(*vectors), c.histogram) << static_cast<int>(c.device);
    EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
    EXPECT_TRUE(engine->has_batch_session());
  }
  // One session per engine, made on the device of the plan and then reused.
  EXPECT_EQ(healthy.creations(), (std::vector<bool>{true, false, false}));
}

TEST_F(LocalModels, GpuBatchThatSucceedsInGroupsOf16KeepsTheGpu) {
  FakeDevice flaky{model("probe") / "probe-max16.onnx"};  // fails for batches over 16
  auto engine = load(model("probe"), EmbeddingDevice::Gpu, flaky.factory());
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> cancel{false};
  auto vectors = engine->embed_batch(words(33), cancel);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().code;
  EXPECT_EQ(batch_histogram(*vectors), (std::map<int, int>{{16, 32}, {1, 1}}));
  EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
  EXPECT_FALSE(engine->gpu_fallback());
  EXPECT_EQ(flaky.creations(), std::vector<bool>{true});
}

TEST_F(LocalModels, GpuRuntimeFailureMovesBatchesToTheCpuUntilReset) {
  FakeDevice broken{model("probe") / "probe-broken.onnx"};  // fails every run
  auto engine = load(model("probe"), EmbeddingDevice::Gpu, broken.factory());
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> cancel{false};

  // The batch of 20 fails on the GPU, again in groups of 16, then runs on the CPU as 16 and 4.
  auto first = engine->embed_batch(words(20), cancel);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(batch_histogram(*first), (std::map<int, int>{{16, 16}, {4, 4}}));
  EXPECT_EQ(engine->last_gpu_failure(), std::optional<std::string>("RAG_GPU_RUNTIME_FAILED"));
  EXPECT_TRUE(engine->gpu_fallback());
  EXPECT_EQ(broken.creations(), (std::vector<bool>{true, false}));

  // Later batches stay on the CPU session without trying the GPU again.
  auto second = engine->embed_batch(words(33), cancel);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(batch_histogram(*second), (std::map<int, int>{{16, 32}, {1, 1}}));
  EXPECT_EQ(broken.creations().size(), 2u);

  // A reset clears the failure but keeps the CPU session, now fed 32 texts at a time.
  engine->reset_gpu_fallback();
  EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
  EXPECT_FALSE(engine->gpu_fallback());
  auto third = engine->embed_batch(words(33), cancel);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(batch_histogram(*third), (std::map<int, int>{{32, 32}, {1, 1}}));
  EXPECT_EQ(broken.creations().size(), 2u);

  // Only a released session brings the GPU back, where the same failure repeats.
  engine->release_batch_session();
  EXPECT_FALSE(engine->has_batch_session());
  auto fourth = engine->embed_batch(words(3), cancel);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(broken.creations(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(engine->last_gpu_failure(), std::optional<std::string>("RAG_GPU_RUNTIME_FAILED"));
}

TEST_F(LocalModels, MissingGpuRuntimeMovesToTheCpuAtOnce) {
  // The real session factory: this platform has no GPU runtime for ONNX models.
  std::vector<bool> asked;
  BatchSessionFactory recording = [&](const fs::path& w, std::uint64_t t, bool gpu,
                                      std::int32_t adapter) {
    asked.push_back(gpu);
    return onnx::create_onnx_session(w, t, gpu, adapter);
  };
  auto engine = load(model("probe"), EmbeddingDevice::Gpu, recording);
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> cancel{false};
  auto vectors = engine->embed_batch(words(40), cancel);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().code;
  EXPECT_EQ(batch_histogram(*vectors), (std::map<int, int>{{16, 32}, {8, 8}}));
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));  // no second GPU attempt in groups of 16
  EXPECT_EQ(engine->last_gpu_failure(), std::optional<std::string>("RAG_GPU_ENGINE_MISSING"));
}

TEST_F(LocalModels, CancellationEndsTheCallBeforeTheNextBatchAndLeavesTheEngineUsable) {
  auto engine = load(model("probe"));
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> cancel{true};
  auto before = engine->embed_batch(words(3), cancel);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), (EngineError{"RAG_EMBEDDING_CANCELLED", false}));
  EXPECT_FALSE(engine->has_batch_session());  // nothing ran

  // Set while the first of three batches runs (its session is being made): the second never
  // starts.
  std::atomic<bool> during{false};
  FakeDevice device{model("probe") / "probe.onnx", &during};
  auto counted = load(model("probe"), EmbeddingDevice::Cpu, device.factory());
  auto cut = counted->embed_batch(words(33), during);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), (EngineError{"RAG_EMBEDDING_CANCELLED", false}));
  EXPECT_EQ(device.creations().size(), 1u);

  std::atomic<bool> clear{false};
  device.cancel_on_create = nullptr;
  auto after = counted->embed_batch(words(33), clear);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 33u);
}

TEST_F(LocalModels, EmptyListGivesEmptyResultWithoutWork) {
  auto engine = load(model("probe"));
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> cancelled{true};
  auto none = engine->embed_batch({}, cancelled);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(engine->has_batch_session());
}

TEST_F(LocalModels, QueriesGetThePrefixVerbatimAndRunBesideTheBatches) {
  lorvex::testing::TempDir tmp;
  for (const char* prefix : {"query: ", ""}) {
    const fs::path folder = tmp / (std::string("prefix-") + (*prefix ? "set" : "empty"));
    fs::copy(model("hidden-mean"), folder, fs::copy_options::recursive);
    auto manifest = nlohmann::json::parse(lorvex::testing::read_file(folder / "manifest.json"));
    manifest["queryPrefix"] = prefix;
    std::ofstream(folder / "manifest.json", std::ios::trunc) << manifest.dump();

    auto engine = load(folder);
    ASSERT_NE(engine, nullptr);
    std::atomic<bool> cancel{false};
    auto query = engine->embed_query("hello world");
    ASSERT_TRUE(query.has_value()) << query.error().code;
    auto as_passage =
        engine->embed_batch(std::vector<std::string>{std::string(prefix) + "hello world"}, cancel);
    ASSERT_TRUE(as_passage.has_value());
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR((*query)[k], (*as_passage)[0][k], 1e-6);
    expect_unit(*query);
  }
  auto with_prefix = load(model("hidden-mean"));
  std::atomic<bool> cancel{false};
  auto plain = with_prefix->embed_batch(std::vector<std::string>{"hello world"}, cancel);
  auto query = with_prefix->embed_query("hello world");
  EXPECT_GT(std::abs((*plain)[0][0] - (*query)[0]), 1e-4);

  // The query path never touches the GPU or the batch session.
  FakeDevice broken{model("probe") / "probe-broken.onnx"};
  auto engine = load(model("probe"), EmbeddingDevice::Gpu, broken.factory());
  auto q = engine->embed_query("hello");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(probe_of(*q).batch, 1);
  EXPECT_TRUE(broken.creations().empty());
  EXPECT_EQ(engine->last_gpu_failure(), std::nullopt);
}

TEST_F(LocalModels, BadModelOutputsGiveTheirCodes) {
  struct Case {
    const char* folder;
    EngineError error;
  };
  const Case cases[] = {
      {"wide", {"RAG_EMBEDDING_DIM_MISMATCH", false}},  // width 8, manifest 16
      {"pooled", {"RAG_EMBEDDING_FAILED", true}},       // rank 2 output
      {"zero", {"RAG_EMBEDDING_FAILED", false}},        // zero vectors
  };
  for (const auto& c : cases) {
    auto engine = load(model(c.folder));
    ASSERT_NE(engine, nullptr) << c.folder;
    std::atomic<bool> cancel{false};
    auto batch = engine->embed_batch(words(3), cancel);
    ASSERT_FALSE(batch.has_value()) << c.folder;
    EXPECT_EQ(batch.error(), c.error) << c.folder;
    auto query = engine->embed_query("hello");
    ASSERT_FALSE(query.has_value()) << c.folder;
    EXPECT_EQ(query.error(), c.error) << c.folder;
  }
}

TEST_F(LocalModels, ConcurrentCallersGetTheSameVectorsAsOneCaller) {
  auto engine = load(model("hidden-mean"));
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> texts;
  const char* vocab[] = {"hello", "world", "lorvex", "knowledge", "base", "search", "中", "文"};
  for (int i = 0; i < 50; ++i) {
    std::string t;
    for (int w = 0; w <= i % 9; ++w) t += std::string(vocab[(i * 7 + w) % 8]) + " ";
    texts.push_back(t);
  }
  std::atomic<bool> cancel{false};
  auto reference = engine->embed_batch(texts, cancel);
  auto reference_query = engine->embed_query(texts[7]);
  ASSERT_TRUE(reference.has_value());
  ASSERT_TRUE(reference_query.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        if (t % 2 == 0) {
          auto got = engine->embed_batch(texts, cancel);
          if (!got || *got != *reference) ++mismatches;
        } else {
          auto got = engine->embed_query(texts[7]);
          if (!got || *got != *reference_query) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace lorvex::embedding
