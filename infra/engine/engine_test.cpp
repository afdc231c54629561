// Engine folders, GPU adapters from a fake /sys tree, benchmark records and the resource plan.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/base/sha256.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/engine_dirs.h"
#include "infra/engine/gpu_adapters.h"
#include "infra/engine/resource_plan.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::engine {
namespace {

namespace fs = std::filesystem;
using catalog::EnginePackageKind;
using testing::TempDir;

// The identity fields hold the text of the matching sysfs files, "0x" prefix included.
struct FakeCard {
  std::string name;
  std::string vendor, device, sub_vendor, sub_device, revision;
  std::string vram;  // empty: no file
};

// Lays out one card as the kernel does, one value per file with a closing newline. An empty vram
// writes no file, which is how a card without a memory figure is played.
void write_card(const TempDir& root, const FakeCard& c) {
  std::string base = "class/drm/" + c.name + "/device/";
  root.write(base + "vendor", c.vendor + "\n");
  root.write(base + "device", c.device + "\n");
  root.write(base + "subsystem_vendor", c.sub_vendor + "\n");
  root.write(base + "subsystem_device", c.sub_device + "\n");
  root.write(base + "revision", c.revision + "\n");
  if (!c.vram.empty()) root.write(base + "mem_info_vram_total", c.vram + "\n");
}

TEST(GpuAdapters, IdsVendorsKindsAndRepeatedCards) {
  TempDir root;
  // 8 << 30 is 8589934592 bytes, which the listing must report as 8192 MB.
  const std::string gib8 = std::to_string(8ULL << 30);
  // card0 and card1 are alike in every identity field, so only a suffix can keep their ids apart.
  write_card(root, {"card0", "0x10de", "0x2684", "0x1043", "0x889e", "0xa1", gib8});
  write_card(root, {"card1", "0x10de", "0x2684", "0x1043", "0x889e", "0xa1", gib8});
  write_card(root,
             {"card2", "0x8086", "0x9a49", "0x1028", "0x0a21", "0x01", std::to_string(2ULL << 30)});
  write_card(root, {"card3", "0x1ae0", "0x0001", "0x0000", "0x0000", "0x00", ""});
  write_card(root, {"card4", "0x1414", "0x008c", "0x0000", "0x0000", "0x00", ""});  // software
  root.write("class/drm/card0-HDMI-A-1/status", "connected\n");                     // a connector
  root.write("class/drm/card5/dev", "226:5\n");                                     // not PCI

  // Four entries are expected from five cards: card4 is left out as a software adapter, and
  // neither the connector nor card5, which has no PCI identity files, may appear.
  auto adapters = list_gpu_adapters_at(root.path(), false);
  ASSERT_EQ(adapters.size(), 4u);
  // The third part joins the subsystem device and the subsystem vendor, in that order: 889e, then
  // 1043.
  EXPECT_EQ(adapters[0].id, "10de:2684:889e1043:a1");
  EXPECT_EQ(adapters[1].id, "10de:2684:889e1043:a1#2");
  EXPECT_EQ(adapters[0].vendor, "NVIDIA");
  EXPECT_EQ(adapters[0].kind, GpuAdapterKind::discrete);
  EXPECT_EQ(adapters[0].dedicated_mb, 8192u);
  EXPECT_EQ(adapters[1].adapter_index, 1u);
  EXPECT_EQ(adapters[2].vendor, "Intel");
  // This card reports 2 GiB and is still integrated, so memory size alone does not decide the
  // kind.
  EXPECT_EQ(adapters[2].kind, GpuAdapterKind::integrated);  // Intel, not Arc
  // A vendor without a known name is shown as its number, with upper-case hex digits.
  EXPECT_EQ(adapters[3].vendor, "0x1AE0");
  // card3 has no memory file, and that counts as little memory, not as an error.
  EXPECT_EQ(adapters[3].kind, GpuAdapterKind::integrated);  // under 1 GiB
  EXPECT_EQ(adapters[3].adapter_index, 3u);

  // -1 is the answer for an empty id, while an id that matches no card gives nothing. Callers have
  // to keep these two apart.
  EXPECT_EQ(find_gpu_adapter_at(root.path(), ""), -1);
  EXPECT_EQ(find_gpu_adapter_at(root.path(), "10de:2684:889e1043:a1#2"), 1);
  // Ids are compared exactly: the upper-case "10DE" does not find the card listed as "10de".
  EXPECT_EQ(find_gpu_adapter_at(root.path(), "10DE:2684:889e1043:a1"), std::nullopt);
  // The id follows the same pattern for card4, but a card left out of the list cannot be found
  // either.
  EXPECT_EQ(find_gpu_adapter_at(root.path(), "1414:008c:00000000:00"), std::nullopt);

  TempDir empty;
  EXPECT_TRUE(list_gpu_adapters_at(empty.path(), true).empty());
  // An empty id gives -1 even when there is no card at all.
  EXPECT_EQ(find_gpu_adapter_at(empty.path(), ""), -1);
}

TEST(GpuAdapters, VendorNames) {
  EXPECT_EQ(gpu_vendor_name(0x1002), "AMD");
  EXPECT_EQ(gpu_vendor_name(0x1022), "AMD");
  EXPECT_EQ(gpu_vendor_name(0x5143), "Qualcomm");
  // Short numbers are padded to four digits, so 0xabc becomes 0x0ABC.
  EXPECT_EQ(gpu_vendor_name(0xabc), "0x0ABC");
  EXPECT_EQ(gpu_adapter_kind_name(GpuAdapterKind::system), "system");
}

// Gives each test its own app home. The order of the members matters: home_env_ reads the path of
// home_ when it is built, and it is destroyed first, so the variable never outlasts the folder it
// names.
class AppHome : public ::testing::Test {
 protected:
  TempDir home_;
  lorvex::testing::ScopedEnv home_env_{"LORVEX_HOME", home_.path().string()};
};

TEST_F(AppHome, EngineFoldersFollowTheAppHome) {
  EXPECT_EQ(engine_dir(false), home_.path() / "engines" / "ort");
  EXPECT_EQ(engine_dir(true), home_.path() / "engines" / "llama");
  // The CUDA kind has no marker file, so the answer does not depend on what lies beside the test
  // program.
  EXPECT_FALSE(installed_engine_dir(EnginePackageKind::llama_cuda12).has_value());
  EXPECT_FALSE(directml_available());
}

// All three variables are cleared together, because a value left in one of them could still yield
// an app home on the machine that runs the test.
TEST(EngineFolders, NoAppHome) {
  const lorvex::testing::ScopedEnvs no_home{
      {"LORVEX_HOME", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  EXPECT_FALSE(engine_dir(false).has_value());
  EXPECT_FALSE(installed_engine_dir(EnginePackageKind::llama_cuda12).has_value());
}

// The catalogue text is cached for the life of a process, so this runs in a fresh child.
TEST_F(AppHome, InstalledPackageNeedsAMatchingStamp) {
  // In this style the child runs the test program anew instead of continuing a fork, so it starts
  // without a catalogue text cached by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same digest goes into the catalogue and the stamp, since the two have to agree for the
  // package to count as installed.
  const std::string digest(64, 'a');
  home_.write("engines.json",
              R"({"schema": 1, "packages": [{"id": "ort", "platform": "linux-x86_64",
                  "version": "1.30.0", "baseUrl": "https://files.example.com/engines/ort",
                  "manifestSha256": ")" +
                  digest + R"(", "totalBytes": 5}]})");
  // Five bytes, to agree with totalBytes above and with the size given in the stamp below.
  home_.write("engines/ort/libonnxruntime.so.1", "12345");
  // Returns a message instead of using EXPECT macros, because it runs in the child, whose only
  // verdict to the parent is its exit code. The steps build on each other: no stamp, then a
  // matching one, then a changed file. The first and last also need the folder of the test program
  // to hold no ONNX Runtime library, or the fallback would answer.
  auto body = [&]() -> std::string {
    if (installed_engine_dir(EnginePackageKind::ort)) return "installed without a stamp";
    home_.write("engines/ort/.ort.installed.json",
                R"({"version":"1.30.0","manifestSha256":")" + digest +
                    R"(","files":[{"name":"libonnxruntime.so.1","size":5}]})");
    if (installed_engine_dir(EnginePackageKind::ort) != home_.path() / "engines" / "ort") {
      return "a matching stamp does not count as installed";
    }
    // Four bytes against the five in the stamp: the stamp itself still matches, so only the check
    // of the file size can refuse the package.
    home_.write("engines/ort/libonnxruntime.so.1", "1234");  // damaged: size differs
    if (installed_engine_dir(EnginePackageKind::ort)) return "a resized file still counts";
    return {};
  };
  // The exit code carries the result; the empty pattern asks nothing of the error output.
  EXPECT_EXIT(
      {
        std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The override is state of the whole process, so the test must end with it cleared; otherwise
// later tests would look in a folder that is already gone.
TEST(ExecutableDir, IsTheFolderOfTheRunningProgramUnlessOverridden) {
  EXPECT_EQ(executable_dir(), fs::read_symlink("/proc/self/exe").parent_path());
  TempDir other;
  set_executable_dir_override(other.path());
  EXPECT_EQ(executable_dir(), other.path());
  set_executable_dir_override(std::nullopt);
  EXPECT_EQ(executable_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

// The program's folder is a stand-in here: other test processes run from the real one at the
// same time, and a library put there would count as installed for them.
TEST_F(AppHome, LibraryBesideTheProgramCountsForTheBasicKinds) {
  TempDir program;
  set_executable_dir_override(program.path());
  // Checked before any file is written, so that the later answers can only come from the two
  // libraries placed below.
  EXPECT_FALSE(installed_engine_dir(EnginePackageKind::ort).has_value());
  program.write("libonnxruntime.so.1", "x");
  // Only the last core library is written; the other two are not needed for the folder to count.
  program.write(std::string(kLlamaCoreLibraries[2]), "x");
  EXPECT_EQ(installed_engine_dir(EnginePackageKind::ort), program.path());
  // The DirectML kind shares the ONNX Runtime engine folder but has no marker, so the library that
  // serves the plain kind does not count for it.
  EXPECT_FALSE(installed_engine_dir(EnginePackageKind::ort_directml).has_value());
  EXPECT_EQ(installed_engine_dir(EnginePackageKind::llama), program.path());
  EXPECT_FALSE(installed_engine_dir(EnginePackageKind::llama_cuda12).has_value());
  // EXPECT failures do not leave the test, so this reset is reached even when a check above has
  // failed.
  set_executable_dir_override(std::nullopt);
}

// Builds one valid record. The extra text is placed right before the closing brace and must begin
// with a comma, which lets a test add a member or repeat one. maxDiff is left out, so the plain
// record also shows that it is optional.
std::string record(std::string_view extra_fields, std::string_view model = "embedding") {
  return "{\"key\":\"" + ort_version_label() + "\",\"model\":\"" + std::string(model) +
         "\",\"modelId\":\"m\",\"deviceId\":\"d\",\"deviceName\":\"GPU\",\"weights\":\"fp32\"," +
         "\"enabled\":true,\"reason\":\"\",\"cpuCps\":10,\"gpuCps\":20,\"minCosine\":1," +
         "\"testedAt\":1700000000" + std::string(extra_fields) + "}";
}

TEST(BenchmarkRecords, StrictReadingRules) {
  EXPECT_EQ(ort_version_label(), "ort=2.0.0-rc.13|directml");
  // All three ids are "m", the model id in record(), so no record is dropped for its model and an
  // empty result can only mean a refused text.
  const ResolvedModelIds ids{"m", "m", "m"};
  EXPECT_TRUE(read_gpu_benchmarks("", ids).empty());
  EXPECT_TRUE(read_gpu_benchmarks("[]", ids).empty());
  EXPECT_EQ(read_gpu_benchmarks("[" + record("") + "]", ids).size(), 1u);
  // Each text breaks one rule and is otherwise well formed. The replacements count characters: 10
  // for the digits of the time, which become 1.5, and 15 for the whole deviceId member with its
  // comma.
  const std::vector<std::string> invalid = {
      "   ",
      "[" + record("") + "] x",
      "[" + record(",\"model\":\"chat\"") + "]",  // a key given twice
      "[" + record(",\"maxDiff\":null") + "]",    // null refused
      "[" + record("", "Embedding") + "]",        // unknown role
      "[" + record("").replace(record("").find("1700000000"), 10, "1.5") + "]",  // fraction
      "[" + record("").replace(record("").find("\"deviceId\":\"d\","), 15, "") + "]",
      "{}",
  };
  for (const auto& text : invalid) {
    EXPECT_FALSE(parse_benchmark_records(text).has_value()) << text;
    // The lenient reader must turn the same refusal into an empty list.
    EXPECT_TRUE(read_gpu_benchmarks(text, ids).empty()) << text;
  }
  // Unknown keys are ignored; a missing model reads as an embedding record without model id.
  auto parsed = parse_benchmark_records("[" + record(",\"extra\":null") + "]");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at(0).tested_at, 1700000000);
  // Leaves out model, modelId and maxDiff. The key "k" is accepted because parsing does not
  // compare labels; that is left to read_gpu_benchmarks. The negative time is valid too.
  std::string bare = R"([{"key":"k","deviceId":"","deviceName":"","weights":"fp32","enabled":false,
      "reason":"","cpuCps":1,"gpuCps":1,"minCosine":0.5,"testedAt":-3}])";
  parsed = parse_benchmark_records(bare);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at(0).model, BenchmarkModelKind::embedding);
  EXPECT_EQ(parsed->at(0).model_id, "");
}

TEST(BenchmarkRecords, KeepsValidRecordsAndJudgesAgain) {
  // The chat id is empty on purpose, as for a role that did not resolve.
  const ResolvedModelIds ids{"emb", "rr", ""};
  // Doubled braces are the format library's way to write literal ones. The CPU rate is fixed at
  // 10, so a GPU rate of 15 or more passes the speed check.
  auto make = [](std::string_view key, std::string_view model, std::string_view id,
                 std::string_view weights, bool enabled, std::string_view reason, double gpu,
                 double cosine, double diff) {
    return fmt::format(
        R"({{"key":"{}","model":"{}","modelId":"{}","deviceId":"d","deviceName":"n",)"
        R"("weights":"{}","enabled":{},"reason":"{}","cpuCps":10,"gpuCps":{},"minCosine":{},)"
        R"("maxDiff":{},"testedAt":1}})",
        key, model, id, weights, enabled ? "true" : "false", reason, gpu, cosine, diff);
  };
  const std::string label = ort_version_label();
  // Of the seven records the first four are kept. The last three fall out for an older label,
  // another model id, and a chat record whose empty id must not match the unresolved role.
  std::string text =
      "[" +
      make(label, "embedding", "emb", "INT8", false, "consistency_below_threshold", 20, 0.995, 0) +
      "," +
      make(label, "embedding", "emb", "INT8", false, "consistency_below_threshold", 12, 0.995, 0) +
      "," + make(label, "reranker", "rr", "fp32", false, "speedup_below_threshold", 40, 1, 0) +
      "," +
      make(label, "reranker", "rr", "fp32", false, "score_drift_above_threshold", 40, 1, 0.005) +
      "," + make("ort=1.0|directml", "embedding", "emb", "fp32", true, "", 40, 1, 0) + "," +
      make(label, "embedding", "other", "fp32", true, "", 40, 1, 0) + "," +
      make(label, "chat", "", "fp32", true, "", 40, 1, 0) + "]";
  auto kept = read_gpu_benchmarks(text, ids);
  ASSERT_EQ(kept.size(), 4u);
  // Cosine 0.995 clears the int8 limit of 0.99 and 20 clears 15, so the old failure is lifted.
  EXPECT_TRUE(kept[0].enabled);
  EXPECT_EQ(kept[0].reason, "");
  EXPECT_FALSE(kept[1].enabled);  // the judge now says speedup, but the stored reason stays
  EXPECT_EQ(kept[1].reason, "consistency_below_threshold");
  // Rates of 10 and 40 would pass today, which shows that the stored reason, not the numbers,
  // decides whether a judge runs.
  EXPECT_FALSE(kept[2].enabled);  // speed-up failures are never judged again
  // A difference of 0.005 is within 0.01, and 40 is well above 15.
  EXPECT_TRUE(kept[3].enabled);
}

TEST(BenchmarkJudges, Thresholds) {
  // Both values sit exactly on their limits, so this fixes that the limits are inclusive.
  EXPECT_EQ(judge_embedding_gpu_benchmark(10, 15, 0.999F, "fp32"), std::nullopt);
  EXPECT_EQ(judge_embedding_gpu_benchmark(10, 14.9, 1.0F, "fp32"), "speedup_below_threshold");
  // Without a positive CPU rate there is no ratio, and the result is a refusal instead of a
  // division by zero.
  EXPECT_EQ(judge_embedding_gpu_benchmark(0, 15, 1.0F, "fp32"), "speedup_below_threshold");
  EXPECT_EQ(judge_embedding_gpu_benchmark(10, 20, 0.995F, "fp16"), "consistency_below_threshold");
  EXPECT_EQ(judge_embedding_gpu_benchmark(10, 20, 0.995F, "Int8"), std::nullopt);
  EXPECT_EQ(judge_embedding_gpu_benchmark(10, 20, NAN, "int8"), "consistency_below_threshold");
  // 0.15 lies between the two drift limits, 0.01 and 0.2, so only the weight name decides this
  // pair.
  EXPECT_EQ(judge_rerank_gpu_benchmark(10, 20, 0.15F, "int8"), std::nullopt);
  EXPECT_EQ(judge_rerank_gpu_benchmark(10, 20, 0.15F, "fp32"), "score_drift_above_threshold");
  EXPECT_EQ(judge_rerank_gpu_benchmark(10, 20, INFINITY, "int8"), "score_drift_above_threshold");
}

TEST(ResourcePlan, MemoryBudgetAndThreadCounts) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t available_mb, total_mb, budget;
  };
  // The same 6000 MB of free memory gives 1536 on a 16384 MB machine but 1500 on one with 8192 MB,
  // so the total counts as well as the free part.
  for (const Case& c : {Case{6000, 16384, 1536}, Case{2000, 16384, 1000}, Case{6000, 8192, 1500},
                        Case{1000, 2048, 256}}) {
    EXPECT_EQ(automatic_memory_budget_mb(c.available_mb * MiB, c.total_mb * MiB), c.budget);
  }
  struct Threads {
    std::uint64_t cores, index, max, session;
  };
  config::PerformanceConfig perf;
  // In these rows the index threads are half the cores, rounded down, from 1 up to 8: 3 cores give
  // 1 and 32 give 8. The maximum is the core count up to 8, and a session gets half of that
  // maximum, at least 1.
  for (const Threads& t : {Threads{1, 1, 1, 1}, Threads{3, 1, 3, 1}, Threads{6, 3, 6, 3},
                           Threads{12, 6, 8, 4}, Threads{32, 8, 8, 4}}) {
    // The facts take total memory before available memory, the reverse of
    // automatic_memory_budget_mb above. Logical processors are twice the cores, so a plan built on
    // the wrong count would show.
    MachineFacts f{16384 * MiB, 6000 * MiB, t.cores, t.cores * 2};
    auto p = plan_from_facts(f, perf, EmbeddingDevice::Cpu);
    EXPECT_EQ(p.cores, t.cores);
    EXPECT_EQ(p.index_threads, t.index) << t.cores;
    EXPECT_EQ(p.max_threads, t.max) << t.cores;
    EXPECT_EQ(p.session_threads, t.session) << t.cores;
    EXPECT_EQ(p.available_mb, 6000u);
    EXPECT_EQ(p.total_mb, 16384u);
  }
  // Unknown physical cores: half the logical processors, at least one.
  EXPECT_EQ(plan_from_facts({0, 0, 0, 8}, perf, EmbeddingDevice::Cpu).cores, 4u);
  EXPECT_EQ(plan_from_facts({0, 0, 0, 1}, perf, EmbeddingDevice::Cpu).cores, 1u);
  // Unknown memory gives a budget of 0, not the 256 expected above for a small machine.
  EXPECT_EQ(plan_from_facts({0, 0, 0, 1}, perf, EmbeddingDevice::Cpu).memory_budget_mb, 0u);
  // Explicit settings win over the automatic values: 12 index threads stay although there are 4
  // cores, and 4000 exceeds the automatic results above. The other two counts still follow the
  // cores.
  perf.index_threads = 12;
  perf.memory_budget_mb = 4000;
  auto p = plan_from_facts({64ULL << 30, 60ULL << 30, 4, 8}, perf, EmbeddingDevice::Cpu);
  EXPECT_EQ(p.index_threads, 12u);
  EXPECT_EQ(p.max_threads, 4u);
  EXPECT_EQ(p.session_threads, 2u);
  EXPECT_EQ(p.memory_budget_mb, 4000u);

  // The real machine differs from run to run, so only non-zero results are asked for.
  auto real = measure_machine();
  EXPECT_GT(real.total_bytes, 0u);
  EXPECT_GT(real.logical_processors, 0u);
}

TEST(ResourcePlan, DeviceChoiceRules) {
  const ResolvedModelIds ids{"emb", "rr", ""};
  // Picks the model id that belongs to the role, so that these records survive the id check and
  // the device rules alone decide the outcome.
  auto rec = [&](std::string_view model, std::string_view device, bool enabled,
                 std::string_view reason) {
    return fmt::format(
        R"({{"key":"{}","model":"{}","modelId":"{}","deviceId":"{}","deviceName":"n",)"
        R"("weights":"fp32","enabled":{},"reason":"{}","cpuCps":10,"gpuCps":40,)"
        R"("minCosine":1,"testedAt":1}})",
        ort_version_label(), model, model == "embedding" ? "emb" : "rr", device,
        enabled ? "true" : "false", reason);
  };
  config::PerformanceConfig perf;
  // The first flag stands for the engine and the second for the adapter, as the two reason codes
  // below show.
  const DeviceFacts none{false, false};
  const DeviceFacts found{true, true};
  perf.accelerator = "cpu";
  EXPECT_EQ(choose_embedding_device_with(perf, ids, none).device, EmbeddingDevice::Cpu);
  perf.accelerator = "auto";
  // With both absent the engine is reported, so it is checked before the device.
  EXPECT_EQ(choose_embedding_device_with(perf, ids, none),
            (EmbeddingDeviceChoice{EmbeddingDevice::Disabled, "RAG_GPU_ENGINE_MISSING"}));
  perf.accelerator = "gpu";
  EXPECT_EQ(choose_embedding_device_with(perf, ids, {true, false}),
            (EmbeddingDeviceChoice{EmbeddingDevice::Disabled, "RAG_GPU_DEVICE_MISSING"}));
  // An explicit "gpu" needs no benchmark record, whereas the automatic setting below reports
  // Untested with the same facts.
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found).device, EmbeddingDevice::Gpu);
  perf.accelerator = "GPU";  // not exactly "gpu": automatic
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found).device, EmbeddingDevice::Untested);
  perf.gpu_device_id = "dev";
  // Two records match the same role and device, and the first one decides: the failure is reported
  // although an enabled record follows it.
  perf.gpu_benchmark_cache = "[" + rec("embedding", "dev", false, "speedup_below_threshold") + "," +
                             rec("embedding", "dev", true, "") + "]";
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found),
            (EmbeddingDeviceChoice{EmbeddingDevice::Disabled, "speedup_below_threshold"}));
  perf.gpu_benchmark_cache = "[" + rec("reranker", "dev", true, "") + "]";
  // A result for the reranker says nothing about the embedding model, so the device still counts
  // as untested.
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found).device, EmbeddingDevice::Untested);
  perf.gpu_benchmark_cache = "[" + rec("embedding", "dev", true, "") + "]";
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found).device, EmbeddingDevice::Gpu);
  perf.gpu_device_id = "";  // an empty id matches only records with an empty device id
  EXPECT_EQ(choose_embedding_device_with(perf, ids, found).device, EmbeddingDevice::Untested);

  // This platform has no DirectML: the real choice is the CPU path.
  perf.accelerator = "auto";
  // Uses the facts of the real platform instead of given ones.
  EXPECT_EQ(choose_embedding_device(perf, ids).reason, "RAG_GPU_ENGINE_MISSING");
  perf.accelerator = "cpu";
  EXPECT_EQ(choose_embedding_device(perf, ids).device, EmbeddingDevice::Cpu);
}

TEST_F(AppHome, IndexMemoryBudgetAndPrecision) {
  config::GlobalConfig cfg;
  cfg.performance.memory_budget_mb = 700;
  // Precision names are matched exactly: "F32" is not recognised and falls back to Auto, while
  // "f32" further down is accepted.
  cfg.performance.vector_precision = "F32";
  EXPECT_EQ(index_memory_budget(cfg), std::pair(std::uint64_t{700}, VectorPrecision::Auto));
  cfg.performance.vector_precision = "sq8";
  EXPECT_EQ(index_memory_budget(cfg).second, VectorPrecision::Sq8);
  // Zero asks for the automatic budget, which depends on the memory free at the moment; hence the
  // checks for a range instead of one value.
  cfg.performance.memory_budget_mb = 0;
  cfg.performance.vector_precision = "f32";
  auto [budget, precision] = index_memory_budget(cfg);
  auto facts = measure_machine();
  EXPECT_LE(budget, 1536u);
  EXPECT_GT(budget, 0u);
  EXPECT_EQ(precision, VectorPrecision::F32);
  (void)facts;
  auto plan = plan_embedding_resources(cfg);
  EXPECT_EQ(plan.device, EmbeddingDevice::Disabled);  // no DirectML here
  EXPECT_GE(plan.cores, 1u);
}

}  // namespace
}  // namespace lorvex::engine

namespace lorvex::engine {
namespace {

// The catalogue is cached per process, so this reads it in a fresh child with an empty app home.
TEST_F(AppHome, ResolvedModelIdsFallBackToTheRerankRole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The configured name does not resolve, so the reranker id has to come from the registry's role,
  // through the loop in resolved_model_ids. The other two ids must be filled as well, since one
  // role's failure may not affect the rest.
  EXPECT_EXIT(
      {
        config::GlobalConfig cfg;
        cfg.rerank.model = "no-such-reranker";
        ResolvedModelIds ids = resolved_model_ids(cfg);
        bool ok = ids.reranker == "gte-multilingual-reranker-base" && !ids.embedding.empty() &&
                  !ids.chat.empty();
        if (!ok) {
          // The parent sees only an exit code, so the ids are printed to show which role went
          // wrong.
          std::fprintf(stderr, "ids: %s | %s | %s\n", ids.embedding.c_str(), ids.reranker.c_str(),
                       ids.chat.c_str());
        }
        lorvex::testing::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lorvex::engine
