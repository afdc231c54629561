// ONNX Runtime through our own binding, with tiny models the tests build themselves
// (testdata/models/make_onnx_models.py, Debian's python3-onnx): sessions on the CPU, outputs
// checked against numpy's, the error codes of a missing library, a failed start-up, a corrupt
// model and missing inputs, and loading whole model folders.
//
// The runtime start-up is once per process, so the scenarios that need another start-up run in
// a fresh child process (a "threadsafe" death test re-executes this program for one test).
#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/engine/engine_dirs.h"
#include "infra/onnx/batch_order.h"
#include "infra/onnx/local_model.h"
#include "infra/onnx/model_manifest.h"
#include "infra/onnx/onnx_runtime.h"
#include "infra/onnx/onnx_session.h"
#include "testing/fresh_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// The runtime keeps a small allocation of its own that it never frees (it is made while the
// process-wide environment is created, and that environment deliberately lives until exit).
// It is the library's, not ours; everything we allocate is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace lorvex::onnx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The models, built once per test program into a folder of its own.
class Models : public ::testing::Test {
 protected:
  // Building the models starts a Python process, so it happens once for the whole suite. The tests
  // share the folder and must not change it; those that delete or edit files work on copies.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path script = testing::source_dir() / "testdata/models/make_onnx_models.py";
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir_->path().string() +
                      "' > /dev/null 2>&1";
    // Only an exit status of 0 counts as built. The script's output is discarded, so any failure
    // shows up just as skipped tests.
    built_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Runs before each test and skips it, rather than failing, on a machine without the Python
  // package or the runtime library.
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "python3-onnx is not available to build the test models";
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) {
      GTEST_SKIP()
          << "ORT_DYLIB_PATH does not name the ONNX Runtime library (source scripts/env.sh)";
    }
    library_ = lib;
  }
  static fs::path model(std::string_view id) { return dir_->path() / id; }
  static nlohmann::json expected() {
    return nlohmann::json::parse(testing::read_file(dir_->path() / "expected.json"));
  }
  static inline TempDir* dir_ = nullptr;
  static inline bool built_ = false;
  fs::path library_;
};

// Joins the rows in order, the layout a tensor expects: [[2, 5], [3, 0]] becomes {2, 5, 3, 0}.
std::vector<std::int64_t> flat(const nlohmann::json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) {
    for (const auto& v : r) out.push_back(v.get<std::int64_t>());
  }
  return out;
}

TEST_F(Models, CpuSessionRunsTheEmbeddingAndRerankModels) {
  // A thread count of 0 is passed on purpose; the session must report 1 below.
  auto session = create_onnx_session(model("tiny-embed") / "tiny-embed.onnx", 0, false, 0);
  ASSERT_TRUE(session.has_value()) << session.error().code;
  EXPECT_EQ(session->intra_op_threads(), 1u);
  EXPECT_EQ(session->input_names(),
            (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"sentence_embedding"}));
  for (const auto& in : session->inputs()) {
    EXPECT_EQ(in.onnx_type, kOrtTypeTensor) << in.name;
    EXPECT_EQ(in.element_type, kOrtTensorInt64) << in.name;
  }
  EXPECT_EQ(session->outputs()[0].onnx_type, kOrtTypeTensor);
  EXPECT_EQ(session->outputs()[0].element_type, kOrtTensorFloat);

  // The reference values were computed by the script that wrote the models, so they do not depend
  // on the runtime under test.
  auto exp = expected();
  auto ids = flat(exp["ids"]);
  auto mask = flat(exp["mask"]);
  std::vector<std::int64_t> types(ids.size(), 0);
  // The ids hold two rows of equal length, so the second dimension is half the total: 10 ids would
  // give {2, 5}.
  const std::vector<std::int64_t> shape = {2, static_cast<std::int64_t>(ids.size() / 2)};
  std::vector<Int64Input> inputs = {
      {"input_ids", shape, ids}, {"attention_mask", shape, mask}, {"token_type_ids", shape, types}};
  const std::vector<std::string> outs = {"sentence_embedding"};
  auto result = session->run(inputs, outs);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].shape, (std::vector<std::int64_t>{2, 8}));
  std::vector<float> want;
  for (const auto& row : exp["embedding"]) {
    for (const auto& v : row) want.push_back(v.get<float>());
  }
  ASSERT_EQ((*result)[0].data.size(), want.size());
  // Both sides compute in floating point and may round differently, so the values are compared
  // within a tolerance.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*result)[0].data[i], want[i], 1e-5);

  auto rerank = create_onnx_session(model("tiny-rerank") / "tiny-rerank.onnx", 2, false, 0);
  ASSERT_TRUE(rerank.has_value());
  EXPECT_EQ(rerank->intra_op_threads(), 2u);
  // The rerank model is given two inputs only. The same ids and mask serve again, and each row
  // yields one score, hence the shape {2, 1}.
  std::vector<Int64Input> pair_inputs = {{"input_ids", shape, ids},
                                         {"attention_mask", shape, mask}};
  const std::vector<std::string> logits = {"logits"};
  auto scores = rerank->run(pair_inputs, logits);
  ASSERT_TRUE(scores.has_value()) << scores.error();
  EXPECT_EQ((*scores)[0].shape, (std::vector<std::int64_t>{2, 1}));
  EXPECT_NEAR((*scores)[0].data[0], exp["logits"][0][0].get<float>(), 1e-5);
  EXPECT_NEAR((*scores)[0].data[1], exp["logits"][1][0].get<float>(), 1e-5);

  // A wrong input name, a wrong output name and a shape that does not fit are run errors.
  std::vector<Int64Input> wrong = {{"input_idz", shape, ids}, {"attention_mask", shape, mask}};
  // A name the model lacks passes our own checks and is refused by the runtime, which shows that
  // its errors come back as a result.
  EXPECT_FALSE(rerank->run(wrong, logits).has_value());
  const std::vector<std::string> no_such = {"no_such_output"};
  EXPECT_FALSE(rerank->run(pair_inputs, no_such).has_value());
  std::vector<Int64Input> misfit = {{"input_ids", {2, 2}, ids}, {"attention_mask", shape, mask}};
  // This one never reaches the runtime: {2, 2} promises 4 elements, `ids` holds another number,
  // and `run_values` compares the two first.
  EXPECT_FALSE(rerank->run(misfit, logits).has_value());
}

TEST_F(Models, SessionErrorCodes) {
  // The lambda is generic because sessions and input names come in different result types. A
  // success reads "ok", so a failed comparison still prints something useful.
  auto code = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().code; };
  EXPECT_EQ(code(create_onnx_session(model("corrupt") / "corrupt.onnx", 1, false, 0)),
            "RAG_MODEL_LOAD_FAILED");
  // A folder in place of a weights file is a load failure, like a corrupt or a missing file.
  EXPECT_EQ(code(create_onnx_session(model("tiny-embed"), 1, false, 0)), "RAG_MODEL_LOAD_FAILED");
  EXPECT_EQ(code(create_onnx_session(model("missing") / "missing.onnx", 1, false, 0)),
            "RAG_MODEL_LOAD_FAILED");
  // No DirectML on this platform: refused before the model is looked at.
  EXPECT_EQ(code(create_onnx_session(model("missing") / "missing.onnx", 1, true, 0)),
            "RAG_GPU_ENGINE_MISSING");
  // The same code with a good weights file shows that the refusal depends on the device alone.
  EXPECT_EQ(code(create_onnx_session(model("tiny-embed") / "tiny-embed.onnx", 1, true, 0)),
            "RAG_GPU_ENGINE_MISSING");

  auto no_mask = create_onnx_session(model("no-mask") / "no-mask.onnx", 1, false, 0);
  // The session itself must succeed: a missing "attention_mask" is no problem for the runtime and
  // is found only by `onnx_input_names`.
  ASSERT_TRUE(no_mask.has_value());
  EXPECT_EQ(code(onnx_input_names(*no_mask)), "RAG_MODEL_LOAD_FAILED");
  auto two = create_onnx_session(model("tiny-embed-2") / "tiny-embed-2.onnx", 1, false, 0);
  ASSERT_TRUE(two.has_value());
  auto names = onnx_input_names(*two);
  ASSERT_TRUE(names.has_value());
  // "token_type_ids" is optional, so a model without it is accepted and the field stays empty.
  EXPECT_FALSE(names->token_type_ids.has_value());
}

// Threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  // The folder has one entry per thread, and the iterator leaves out "." and "..", so the number
  // of entries is the number of threads.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(Models, IntraOpThreadCountReachesTheRuntime) {
  const fs::path weights = model("tiny-embed") / "tiny-embed.onnx";
  // A fresh process keeps threads of other tests out of the count. The lambda returns a reason, or
  // an empty text on success.
  EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    // This session comes before the first count, so threads that belong to the start-up are
    // already in the baseline. All three sessions stay alive to the end; one destroyed early would
    // take its threads out of the later counts.
    auto first = create_onnx_session(weights, 1, false, 0);  // starts the runtime
    if (!first) return "first session failed";
    std::size_t before = thread_count();
    auto one = create_onnx_session(weights, 1, false, 0);
    if (!one) return "single-thread session failed";
    std::size_t with_one = thread_count();
    auto four = create_onnx_session(weights, 4, false, 0);
    if (!four) return "four-thread session failed";
    std::size_t with_four = thread_count();
    // One intra-op thread runs on the caller; four add three pool threads. The inter-op count
    // of 1 adds none (sequential execution).
    if (with_one != before) return "a one-thread session started threads";
    // The caller's thread does a share of the work, so 4 threads mean 4 - 1 = 3 new ones.
    if (with_four != with_one + 3) {
      return "a four-thread session started " + std::to_string(with_four - with_one);
    }
    return {};
  });
}

TEST_F(Models, MissingLibraryIsNotInstalledAndSilent) {
  const fs::path folder = model("tiny-embed");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything is gathered into `ok` and turned into the exit code, because the parent sees only
  // that code and the child's error stream. The last matcher checks the silence: the lookup fails
  // before the place where a start-up failure would be printed.
  EXPECT_EXIT(
      {
        lorvex::testing::ScopedEnv ort("ORT_DYLIB_PATH", (folder / "no-such-library.so").string());
        bool ok = !find_onnxruntime_library();
        auto r = create_onnx_session(folder / "tiny-embed.onnx", 1, false, 0);
        ok = ok && !r && r.error().code == "RAG_ENGINE_NOT_INSTALLED";
        ort.set(folder.string());  // a folder does not count either
        ok = ok && !find_onnxruntime_library();
        lorvex::testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("ONNX Runtime")));
}

TEST_F(Models, DevelopmentFolderBesideTheProgram) {
  TempDir home;
  const fs::path weights = model("tiny-embed") / "tiny-embed.onnx";
  const fs::path library = library_;
  // A stand-in for the program's folder: the real one is shared with the other test processes.
  TempDir build;
  EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    // The search is relative to the program's folder, so the override makes it look inside the
    // temporary folder.
    engine::set_executable_dir_override(build.path() / "onnx");
    // The ".." is kept on purpose. The lookup joins its candidates without normalising them, and
    // paths compare by their text, so a tidied path would not equal the one found.
    const fs::path dev = build.path() / "onnx" / ".." / "lorvex";
    const fs::path target = dev / "libonnxruntime.so.1";
    // This folder has to exist first, since a path through "onnx/.." cannot be resolved without
    // it.
    fs::create_directories(build.path() / "onnx");
    fs::create_directories(dev);
    fs::copy_file(library, target);
    // No engine package installed in that home.
    const lorvex::testing::ScopedEnvs env(
        {{"ORT_DYLIB_PATH", std::nullopt}, {"LORVEX_HOME", home.path().string()}});
    auto found = find_onnxruntime_library();
    bool session = found && create_onnx_session(weights, 1, false, 0).has_value();
    // The files are removed before the results are judged, so a failure leaves nothing behind
    // either. Linux keeps the library usable once it is mapped, even with its file gone.
    fs::remove(target);
    fs::remove(dev);
    if (found != target) return "the development folder was not searched";
    if (!session) return "no session from the development folder";
    return {};
  });
}

TEST_F(Models, FailedStartUpIsRememberedAndReportedEachTime) {
  // Because the file exists, the lookup succeeds and the failure happens in the start-up. A path
  // to nothing would end earlier, with the code for an engine that is not installed.
  const fs::path fake = model("corrupt") / "corrupt.onnx";  // a file, but not a library
  const std::string real = library_.string();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text appears twice because each failed creation prints the remembered reason. The
  // second one still names corrupt.onnx although the variable then points to the real library,
  // which proves that no second start-up took place.
  EXPECT_EXIT(
      {
        lorvex::testing::ScopedEnv ort("ORT_DYLIB_PATH", fake.string());
        auto a = create_onnx_session(model("tiny-embed") / "tiny-embed.onnx", 1, false, 0);
        // The real library now, but the outcome is remembered: no second start-up.
        ort.set(real);
        auto b = create_onnx_session(model("tiny-embed") / "tiny-embed.onnx", 1, false, 0);
        bool ok = !a && a.error().code == "RAG_MODEL_LOAD_FAILED" && !b &&
                  b.error().code == "RAG_MODEL_LOAD_FAILED" && !initialize_onnx_runtime();
        lorvex::testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "Lorvex: ONNX Runtime 不可用: .*corrupt.onnx: cannot load the library(.|\n)*"
      "Lorvex: ONNX Runtime 不可用: .*corrupt.onnx: cannot load the library");
}

// The binding is loaded directly here, past the once-only start-up, so several libraries can be
// tried in one process.
TEST_F(Models, BindingReasons) {
  Dl_info info{};
  // `dladdr` tells which loaded library holds `printf`. That gives a genuine shared library on any
  // system without a fixed path, so loading succeeds and only the missing export is reported.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::printf), &info), 0);
  auto not_ort = OrtBinding::load(info.dli_fname);  // the C library: no OrtGetApiBase
  ASSERT_FALSE(not_ort.has_value());
  EXPECT_EQ(not_ort.error(), "the library does not export OrtGetApiBase");
  auto missing = OrtBinding::load(model("none.so"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot load the library")) << missing.error();
  auto real = OrtBinding::load(library_);
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_FALSE(real->version().empty());
}

TEST_F(Models, InstalledEnginePackageIsFoundWhenTheVariableIsEmpty) {
  TempDir home;
  // The real library is copied into the temporary home, because the test goes on to create a
  // session from it.
  const auto lib_bytes = testing::read_file(library_);
  home.write("engines/ort/libonnxruntime.so.1", lib_bytes);
  const std::string digest(64, 'b');
  home.write("engines.json",
             R"({"schema": 1, "packages": [{"id": "ort", "platform": "linux-x86_64",
                 "version": "1.30.0", "baseUrl": "https://files.example.com/engines/ort",
                 "manifestSha256": ")" +
                 digest + R"(", "totalBytes": 1}]})");
  // The version and digest repeat those of the engine list, and the size is the true length of the
  // copied library, so list, record and file agree.
  home.write("engines/ort/.ort.installed.json",
             R"({"version":"1.30.0","manifestSha256":")" + digest +
                 R"(","files":[{"name":"libonnxruntime.so.1","size":)" +
                 std::to_string(lib_bytes.size()) + "}]}");
  const fs::path weights = model("tiny-embed") / "tiny-embed.onnx";
  EXPECT_IN_FRESH_PROCESS([&]() -> std::string {
    // The variable is set but empty, which must count as not set. Otherwise the search would stop
    // there and never reach the installed package.
    const lorvex::testing::ScopedEnvs env(
        {{"LORVEX_HOME", home.path().string()}, {"ORT_DYLIB_PATH", ""}});
    auto found = find_onnxruntime_library();
    if (found != home.path() / "engines/ort/libonnxruntime.so.1") return "package not found";
    if (!create_onnx_session(weights, 1, false, 0)) return "no session from the package";
    return {};
  });
}

TEST_F(Models, LoadsModelFoldersAndChoosesTheWeights) {
  // The two thread counts differ so that the checks can tell them apart: `run_threads` has to be
  // 3, the index count, and not the session's 1.
  engine::EmbeddingResourcePlan plan;
  plan.session_threads = 1;
  plan.index_threads = 3;
  plan.device = engine::EmbeddingDevice::Cpu;
  // The folder has no fp16 weights. The load must fall back to fp32, and both the space id and the
  // weights path below have to name what was really loaded, not what was asked for.
  auto fp16 = load_onnx_model(model("tiny-embed"), WeightVariant::fp16, "", plan);
  ASSERT_TRUE(fp16.has_value()) << fp16.error().code;
  const LocalOnnxModel& m = **fp16;
  // The parts are the model id, "@" and the revision, then "d" and the dimensions, the pooling, a
  // tag for the query prefix and the variant. A change in one of them gives another space.
  EXPECT_EQ(m.space.space_id, "tiny-embed@1|d8|mean|bgeq1|fp32");
  EXPECT_EQ(m.space.model_id, "tiny-embed");
  EXPECT_EQ(m.space.dimensions, 8u);
  EXPECT_EQ(m.weights_path, model("tiny-embed") / "tiny-embed.onnx");
  EXPECT_EQ(m.query_prefix, "query: ");
  EXPECT_EQ(m.pooling, "mean");
  EXPECT_EQ(m.inputs.token_type_ids, "token_type_ids");
  EXPECT_EQ(m.run_threads, 3u);
  EXPECT_EQ(m.adapter_index, -1);
  EXPECT_FALSE(m.gpu_enabled);
  EXPECT_FALSE(m.gpu_session.has_value());

  auto int8 =
      load_onnx_model(model("tiny-embed"), WeightVariant::int8, "ffff:0000:00000000:00", plan);
  ASSERT_TRUE(int8.has_value());
  EXPECT_EQ((*int8)->space.space_id, "tiny-embed@1|d8|mean|bgeq1|int8");
  EXPECT_EQ((*int8)->adapter_index, -1);  // an adapter that is not present

  // Encode with the model's tokenizer and run both variants: the int8 file negates the table.
  auto batch = m.tokenizer->encode(std::string_view("hello worlds"), true);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->ids, (std::vector<std::int64_t>{2, 5, 6, 25, 3}));
  // A batch of one: the five ids checked above give the shape {1, 5}.
  const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(batch->ids.size())};
  std::vector<Int64Input> in = {{"input_ids", shape, batch->ids},
                                {"attention_mask", shape, batch->attention_mask},
                                {"token_type_ids", shape, batch->type_ids}};
  const std::vector<std::string> out = {"sentence_embedding"};
  auto a = m.cpu_session.run(in, out);
  auto b = (*int8)->cpu_session.run(in, out);
  ASSERT_TRUE(a && b);
  double norm = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Opposite signs in all eight places show that the second model really ran the int8 file;
    // loading the fp32 weights twice would give equal values.
    EXPECT_NEAR((*a)[0].data[i], -(*b)[0].data[i], 1e-6);
    norm += (*a)[0].data[i] * (*a)[0].data[i];
  }
  // The squares add up to 1, so the model's output is already a vector of unit length.
  EXPECT_NEAR(norm, 1.0, 1e-5);

  // Here int8 is asked for and missing, and again fp32 is used. With no query prefix in the
  // manifest, the tag in the id is "none".
  auto cls = load_onnx_model(model("tiny-embed-2"), WeightVariant::int8, "", plan);
  ASSERT_TRUE(cls.has_value());
  EXPECT_EQ((*cls)->space.space_id, "tiny-embed-2@1|d8|cls|none|fp32");
  EXPECT_FALSE((*cls)->inputs.token_type_ids.has_value());

  auto code = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().code; };
  // The three folders fail at different stages: the input names, the weights file and the
  // manifest. Only the last gives the integrity code.
  EXPECT_EQ(code(load_onnx_model(model("no-mask"), WeightVariant::fp32, "", plan)),
            "RAG_MODEL_LOAD_FAILED");
  EXPECT_EQ(code(load_onnx_model(model("corrupt"), WeightVariant::fp32, "", plan)),
            "RAG_MODEL_LOAD_FAILED");
  EXPECT_EQ(code(load_onnx_model(model("nothing-here"), WeightVariant::fp32, "", plan)),
            "RAG_MODEL_INTEGRITY_FAILURE");
}

TEST_F(Models, WeightsListedButAbsentOrNoWeightsAtAll) {
  TempDir dir;
  // The test deletes files, so it works on a copy and leaves the shared models intact.
  fs::copy(model("tiny-embed"), dir.path() / "m", fs::copy_options::recursive);
  fs::remove(dir.path() / "m" / "tiny-embed.onnx");
  engine::EmbeddingResourcePlan plan;
  // The manifest still lists the deleted fp32 file. The load must fail rather than turn to the
  // int8 weights, which are still in the folder: the fallback follows the manifest and not the
  // disk.
  auto r = load_onnx_model(dir.path() / "m", WeightVariant::fp32, "", plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "RAG_MODEL_LOAD_FAILED");

  fs::remove(dir.path() / "m" / "tokenizer.json");
  // The int8 weights are present, so the missing tokenizer is the only thing left to fail.
  r = load_onnx_model(dir.path() / "m", WeightVariant::int8, "", plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "RAG_MODEL_LOAD_FAILED");  // tokenizer missing
}

TEST_F(Models, TokenizerCacheSharesByContentAndLength) {
  TempDir dir;
  auto text = testing::read_file(model("tiny-embed") / "tokenizer.json");
  auto doc = nlohmann::json::parse(text);
  // One copy is indented and the next is compact, so the texts differ in white space as well.
  // Sharing must depend on the parsed content and not on the bytes of the file.
  dir.write("a/tokenizer.json", doc.dump(2));
  doc["padding"] = nullptr;  // differs only in padding
  dir.write("b/tokenizer.json", doc.dump());
  // The edits add up: this document has the null padding too, but the extra vocabulary entry alone
  // must give it a tokenizer of its own.
  doc["model"]["vocab"]["extra"] = 99;
  dir.write("c/tokenizer.json", doc.dump());
  dir.write("d/tokenizer.json", "{ not json");

  auto a = load_tokenizer(dir.path() / "a", 16);
  auto b = load_tokenizer(dir.path() / "b", 16);
  auto a8 = load_tokenizer(dir.path() / "a", 8);
  auto c = load_tokenizer(dir.path() / "c", 16);
  ASSERT_TRUE(a && b && a8 && c);
  // All four are still held here, so equal addresses mean one shared object and different
  // addresses mean separate ones.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), a8->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(load_tokenizer(dir.path() / "d", 16).error().code, "RAG_MODEL_LOAD_FAILED");
  EXPECT_EQ(load_tokenizer(dir.path() / "none", 16).error().code, "RAG_MODEL_LOAD_FAILED");

  // The system's padding and truncation replace the file's: right padding with id 0, batches
  // padded to their longest, truncation at the given length.
  std::vector<std::string_view> texts = {"hello", "hello world lorvex knowledge base search"};
  // The longer text is cut to 8 ids and then sets the length of the batch. The short one has 3
  // ids, so it gets 5 zeros on the right, and its mask marks just the first 3 as real.
  auto batch = (*a8)->encode_batch(texts, true);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[1].ids.size(), 8u);
  EXPECT_EQ((*batch)[0].ids, (std::vector<std::int64_t>{2, 5, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*batch)[0].attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0, 0, 0, 0, 0}));

  // A tokenizer no model holds any more is built again.
  const auto* old = a->get();
  // Both holders must let go, because `a` and `b` share one tokenizer. The new one may well land
  // at the old address, so the test does not compare the two and only checks that there is one.
  a->reset();
  b->reset();
  auto again = load_tokenizer(dir.path() / "a", 16);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->get() != nullptr);
  (void)old;
}

TEST(Manifest, ValidationRules) {
  const std::string h(64, 'a');
  // `fields` goes in without outer commas, and an empty `files` stands for a valid list of one
  // weight file and the tokenizer, so a case spells out only what it changes.
  auto manifest = [&](std::string fields, std::string files = "") {
    if (files.empty()) {
      files = R"([{"name":"m.onnx","size":1,"sha256":")" + h +
              R"("},{"name":"tokenizer.json","size":2,"sha256":")" + h + R"("}])";
    }
    // "schema" has to stay first, because some cases overwrite its digit by position: the brace is
    // at 0, the quoted name at 1 to 8, the colon at 9 and the digit at 10.
    return R"({"schema":1,"modelId":"m","revision":"1","queryPrefix":"",)" + fields +
           R"(,"files":)" + files + "}";
  };
  const std::string emb = R"("pooling":"mean","dimensions":8,"maxSeq":16)";
  // The name goes into the JSON text as it is, so a backslash must be escaped for JSON as well as
  // for C++: four in the source become two in the text and one in the parsed name.
  auto file = [&](std::string name, std::string digest = "") {
    return R"({"name":")" + name + R"(","size":1,"sha256":")" + (digest.empty() ? h : digest) +
           R"("})";
  };
  const std::string tok = file("tokenizer.json");
  struct Case {
    std::string text;
    bool ok;
  };
  // Most cases change one thing in a valid manifest, so a wrong result points at one rule. Limits
  // are tried from both sides where that tells something: a name of 128 bytes passes and one of
  // 129 does not. The digests fail once for a capital letter and once for having 63 digits.
  const std::vector<Case> cases = {
      {manifest(emb), true},
      {manifest(emb + R"(,"task":"")"), true},
      {manifest(emb + R"(,"task":"embed")"), false},
      {manifest(R"("pooling":"CLS","dimensions":8,"maxSeq":16)"), false},
      {manifest(R"("pooling":"mean","dimensions":0,"maxSeq":16)"), false},
      {manifest(R"("pooling":"mean","dimensions":8,"maxSeq":0)"), false},
      {manifest(R"("task":"rerank","pooling":"none","dimensions":1,"maxSeq":8)"), true},
      {manifest(R"("task":"rerank","pooling":"mean","dimensions":1,"maxSeq":8)"), false},
      {manifest(R"("task":"rerank","pooling":"none","dimensions":2,"maxSeq":8)"), false},
      {manifest(emb + R"(,"unknown":[1,2])"), true},
      {manifest(emb + R"(,"modelId":"m")"), false},  // given twice
      {manifest(emb).replace(10, 1, "2"), false},    // schema 2
      {manifest(emb).replace(10, 1, "-1"), false},
      {manifest(emb) + " x", false},
      {manifest(emb, "[" + file("m.int8.onnx") + "," + tok + "]"), true},
      {manifest(emb, "[" + file("other.onnx") + "," + tok + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "]"), false},  // no tokenizer
      {manifest(emb, "[]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + tok + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + file("tokenizer.json", "A" + h.substr(1)) + "]"),
       false},
      {manifest(emb, "[" + file("m.onnx") + "," + file("tokenizer.json", h.substr(1)) + "]"),
       false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file("a/b") + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file("a\\\\b") + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file("c:d") + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file("..") + "]"), false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file(std::string(129, 'n')) + "]"),
       false},
      {manifest(emb, "[" + file("m.onnx") + "," + tok + "," + file(std::string(128, 'n')) + "]"),
       true},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    auto m = parse_model_manifest(c.text);
    // The text is printed on failure, as the cases have no names.
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      EXPECT_EQ(m.error().code, "RAG_MODEL_INTEGRITY_FAILURE");
    }
  }
  // The int8 file is listed before the fp32 one, yet the result below starts with fp32: the order
  // is fixed and does not follow the manifest.
  auto m = parse_model_manifest(
      manifest(emb, "[" + file("m.int8.onnx") + "," + tok + "," + file("m.onnx") + "]"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(available_weight_variants(*m),
            (std::vector<WeightVariant>{WeightVariant::fp32, WeightVariant::int8}));
  // The name is built from the id alone, so it is given even for a variant this manifest does not
  // list.
  EXPECT_EQ(weight_file_name(*m, WeightVariant::fp16), "m.fp16.onnx");
  EXPECT_EQ(weight_variant_from_setting("fp16"), WeightVariant::fp16);
  // The setting is matched with its case, so "FP32" falls through to int8.
  EXPECT_EQ(weight_variant_from_setting("FP32"), WeightVariant::int8);
}

TEST(Manifest, SizeLimitOnDisk) {
  TempDir dir;
  const std::string h(64, 'a');
  std::string body =
      R"({"schema":1,"modelId":"m","revision":"1","queryPrefix":"","pooling":"mean",)"
      R"("dimensions":8,"maxSeq":16,"files":[{"name":"m.onnx","size":1,"sha256":")" +
      h + R"("},{"name":"tokenizer.json","size":2,"sha256":")" + h + R"("}]})";
  // JSON allows white space after the document, so spaces can fill the file to exactly 1048576
  // bytes without changing its meaning. One more space puts it over the limit.
  std::string exact = body + std::string(kManifestMaxBytes - body.size(), ' ');
  dir.write("ok/manifest.json", exact);
  dir.write("big/manifest.json", exact + " ");
  EXPECT_TRUE(read_model_manifest(dir.path() / "ok").has_value());
  EXPECT_EQ(read_model_manifest(dir.path() / "big").error().code, "RAG_MODEL_INTEGRITY_FAILURE");
  EXPECT_EQ(read_model_manifest(dir.path() / "none").error().code, "RAG_MODEL_INTEGRITY_FAILURE");
}

TEST(BatchOrder, StableAndUnstableOrders) {
  using V = std::vector<std::size_t>;
  const std::vector<std::uint64_t> keys = {5, 3, 5, 1};
  // The result holds positions, not keys: key 1 is at position 3, key 3 at 1, and the two 5s at 0
  // and 2 keep that order.
  EXPECT_EQ(order_by_length_stable(keys), (V{3, 1, 0, 2}));
  auto unstable = order_by_length(keys);
  ASSERT_EQ(unstable.size(), 4u);
  EXPECT_EQ(unstable[0], 3u);
  EXPECT_EQ(unstable[1], 1u);
  // The unstable order may put the equal keys either way round, so both are accepted.
  EXPECT_TRUE((unstable[2] == 0 && unstable[3] == 2) || (unstable[2] == 2 && unstable[3] == 0));
  EXPECT_TRUE(order_by_length({}).empty());
  EXPECT_EQ(order_by_length_stable(std::vector<std::uint64_t>{7}), (V{0}));
  EXPECT_EQ(order_by_length_stable(std::vector<std::uint64_t>{1, 2, 3}), (V{0, 1, 2}));
  EXPECT_EQ(order_by_length(std::vector<std::uint64_t>{3, 2, 1}), (V{2, 1, 0}));

  // Many equal keys: the stable order keeps positions ascending within a key; both orders are
  // permutations sorted by key.
  std::vector<std::uint64_t> many(1000);
  // 7919 leaves 4 when divided by 5, so the keys run 0, 4, 3, 2, 1 and repeat. Each of the five
  // values occurs 200 times, which gives long runs of ties.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i * 7919) % 5;
  auto s = order_by_length_stable(many);
  auto u = order_by_length(many);
  for (std::size_t i = 1; i < many.size(); ++i) {
    EXPECT_LE(many[s[i - 1]], many[s[i]]);
    if (many[s[i - 1]] == many[s[i]]) {
      EXPECT_LT(s[i - 1], s[i]);
    }
    EXPECT_LE(many[u[i - 1]], many[u[i]]);
  }
  auto sorted = u;
  std::sort(sorted.begin(), sorted.end());
  // Once sorted, the positions must be 0 to 999, so none is missing and none occurs twice.
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
}

TEST(OnnxSpaces, SpaceIdText) {
  // The id depends on these fields and the variant alone, so the manifest needs no files and
  // nothing is loaded.
  Manifest m;
  m.model_id = "bge-small-zh-v1.5";
  m.revision = "1";
  m.dimensions = 512;
  m.pooling = "cls";
  m.query_prefix = "为这个句子生成表示以用于检索相关文章：";
  // This prefix gives the same tag as "query: " did in the folder test, so the tag does not spell
  // out the prefix text.
  EXPECT_EQ(local_embedding_space(m, WeightVariant::int8).space_id,
            "bge-small-zh-v1.5@1|d512|cls|bgeq1|int8");
  // Clearing the prefix changes its tag to "none", so vectors made with and without a prefix
  // belong to different spaces.
  m.query_prefix.clear();
  EXPECT_EQ(local_embedding_space(m, WeightVariant::fp16).space_id,
            "bge-small-zh-v1.5@1|d512|cls|none|fp16");
}

}  // namespace
}  // namespace lorvex::onnx
