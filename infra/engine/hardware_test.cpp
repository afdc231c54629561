// Hardware facts, the rerank benchmark, the tier classification, the GPU benchmark cache text,
// and the profile stored in config.toml and read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/hardware_tier.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::engine {
namespace {

using namespace std::chrono_literals;

// Feeds fixed texts, records and scripted timings to the hardware code and compares exact results,
// with values placed on both sides of the limits. In most benchmark cases time moves only when the
// fake scoring call or the fake sleep adds to it, so half a minute of waiting passes at once. The
// real machine is read in two places, the last part of the first test and the facts of the stored
// profile. Small builders make adapters and records that differ in just the fields a test cares
// about.
TEST(HardwareFacts, ProbeTextsAndDerivedFacts) {
  const std::string cpuinfo =
      "processor\t: 0\nmodel name\t:   AMD Ryzen 9 7950X  \nflags\t: avx2\n\n"
      "processor\t: 1\nmodel name\t: other\n\n";
  const std::string meminfo = "MemTotal:       16252928 kB\nMemAvailable:    8126464 kB\n";
  HardwareProbe p = probe_hardware_from(cpuinfo, meminfo, 0);
  EXPECT_EQ(p.cpu_brand, "AMD Ryzen 9 7950X");
  EXPECT_EQ(p.logical_cores, 2u);
  // 16252928 KiB / 1024 is 15872, and the available 8126464 KiB give 7936 the same way.
  EXPECT_EQ(p.total_memory_mb, 15872u);
  EXPECT_EQ(p.available_memory_mb, 7936u);

  HardwareFacts f = build_hardware_facts(p);
  EXPECT_EQ(f.os, "linux");         // the real system, never a fixed foreign name
  EXPECT_EQ(f.physical_cores, 1u);  // unknown: half the logical cores
  // Changing one field at a time walks the fallback: 12 / 2 is 6, 1 / 2 is 0 and is raised to 1,
  // and a known count of 8 wins over a single logical core.
  p.logical_cores = 12;
  EXPECT_EQ(build_hardware_facts(p).physical_cores, 6u);
  p.logical_cores = 1;
  EXPECT_EQ(build_hardware_facts(p).physical_cores, 1u);
  p.physical_cores = 8;
  EXPECT_EQ(build_hardware_facts(p).physical_cores, 8u);

  // Nothing listed and a failed memory query read as zero and empty.
  HardwareProbe empty = probe_hardware_from("", "", 0);
  EXPECT_EQ(empty.cpu_brand, "");
  EXPECT_EQ(build_hardware_facts(empty).total_memory_mb, 0u);

  // The real machine: something is listed.
  HardwareProbe real = probe_hardware();
  // These hold only where /proc/cpuinfo lists its processors under "processor" and /proc/meminfo
  // can be read.
  EXPECT_GT(real.logical_cores, 0u);
  EXPECT_GT(real.total_memory_mb, 0u);
  EXPECT_EQ(real.arch, "x86_64");
}

TEST(HardwareFacts, RerankKeyAndOverrides) {
  config::GlobalConfig c;
  // "FP32" shows that the match depends on letter case; the last three rows all fall back to
  // "int8".
  for (auto [weights, expected] : std::vector<std::pair<std::string, std::string>>{
           {"fp32", "fp32"}, {"fp16", "fp16"}, {"FP32", "int8"}, {"", "int8"}, {"int4", "int8"}}) {
    c.embedding.local.weights = weights;
    EXPECT_EQ(rerank_bench_key(c, false, 4).weights, expected) << weights;
  }
  // Runs before an adapter id is configured, so the GPU case must give "gpu:default"; the id set
  // below then replaces that ending.
  EXPECT_EQ(rerank_bench_key(c, false, 4).device, "cpu");
  EXPECT_EQ(rerank_bench_key(c, true, 4).device, "gpu:default");
  c.performance.gpu_device_id = "10de:2684:0:a1";
  EXPECT_EQ(rerank_bench_key(c, true, 4).device, "gpu:10de:2684:0:a1");
  // A thread count above 32 bits is held at the maximum instead of wrapping to 0.
  EXPECT_EQ(rerank_bench_key(c, true, 1ULL << 40).threads, 4294967295u);
  EXPECT_EQ(rerank_bench_key(c, true, 4).ort_version, ort_binding_version());
  EXPECT_EQ(ort_version_label(), "ort=" + ort_binding_version() + "|directml");

  // One value differs from "auto" in letter case and the other by a trailing space, and only the
  // first may count as automatic.
  c.performance.vector_precision = "AUTO";
  c.performance.accelerator = "auto ";
  c.performance.chat_threads = 6;
  c.rerank.enabled = false;
  PerformanceOverrides o = performance_overrides(c);
  EXPECT_TRUE(o.vector_precision_auto);
  EXPECT_FALSE(o.accelerator_auto);
  EXPECT_EQ(o.chat_threads, 6u);
  EXPECT_FALSE(o.rerank_enabled);
  // Not set by this test, so it rests on the default of the configuration.
  EXPECT_TRUE(o.rerank_auto_disable);
}

TEST(RerankBenchmark, ReferenceDocuments) {
  auto docs = rerank_reference_documents();
  ASSERT_EQ(docs.size(), 8u);
  // Document d starts with phrase d because the phrase index (3 * k + d) % 8 equals d for k = 0.
  static constexpr std::string_view first_phrases[] = {"年假申请",   "数据库连接",    "开具增值税",
                                                       "订单退款",   "The quarterly", "Reset your",
                                                       "服务器内存", "文档修订"};
  for (std::size_t d = 0; d < 8; ++d) {
    std::size_t chars = 0;
    // Counts characters by their lead bytes, independent of the private helper that did the
    // cutting. A document cut inside a character would not be told apart by its byte size.
    for (char c : docs[d]) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(chars, 500u) << d;
    EXPECT_TRUE(docs[d].starts_with(first_phrases[d])) << d;
  }
  // 21 characters of three bytes each, the full-width comma included. Changing the query changes
  // the reference workload, and this catches it.
  EXPECT_EQ(kRerankBenchQuery.size(), 63u);
}

// A fake clock: the scoring call advances it by the scripted pass durations.
struct ScriptedPasses {
  // The current fake time. The lambdas below change it through `this`, so the object must outlive
  // the run and must not be copied or moved once they are made.
  std::chrono::steady_clock::time_point t{};
  // One duration for each expected scoring call. A call beyond the script throws from at() and
  // fails the test, so an empty list also states that no pass may run.
  std::vector<double> pass_ms;
  // Left empty, every pass reports 0 tokens.
  std::vector<std::uint64_t> tokens;
  std::size_t calls = 0;
  std::size_t sleeps = 0;

  RerankBenchControls controls(const std::atomic<bool>* cancel, std::function<bool()> busy) {
    RerankBenchControls c;
    c.cancel = cancel;
    c.busy = std::move(busy);
    c.clock.now = [this] { return t; };
    c.clock.sleep = [this](std::chrono::milliseconds d) {
      // Pins the waiting step, on which the sleep count of the timeout case depends.
      EXPECT_EQ(d, 50ms);
      ++sleeps;
      t += d;
    };
    return c;
  }
  RerankScoreFn score() {
    return
        [this](std::string_view query,
               const std::vector<std::string>& docs) -> std::expected<RerankScoring, std::string> {
          EXPECT_EQ(query, kRerankBenchQuery);
          EXPECT_EQ(docs.size(), 8u);
          const std::size_t i = calls++;
          // Advancing the clock inside the call makes the benchmark see exactly this duration
          // between its two readings, up to the clock's tick.
          t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double, std::milli>(pass_ms.at(i)));
          return RerankScoring{std::vector<float>(8, 0.5f), tokens.empty() ? 0 : tokens.at(i)};
        };
  }
};

TEST(RerankBenchmark, MedianConfidenceAndShortCut) {
  {
    // The first 50 ms are the warm-up and do not count. The timed passes sort to 100, 110, 140, so
    // the median gives 110 / 8 = 13.75, the spread 40 / 110 is above 0.25, and the last pass's
    // 2000 tokens give 250.
    ScriptedPasses s{.pass_ms = {50, 100, 140, 110}, .tokens = {0, 0, 0, 2000}};
    auto out = run_rerank_benchmark(s.score(), s.controls(nullptr, {}));
    ASSERT_TRUE(std::holds_alternative<RerankBenchMeasured>(out));
    const auto m = std::get<RerankBenchMeasured>(out);
    EXPECT_NEAR(m.ms_per_pair_ref, 13.75, 1e-6);
    EXPECT_TRUE(m.low_confidence);
    EXPECT_EQ(m.ref_tokens_per_pair, 250u);
  }
  {
    // The same median with a spread of 20 / 110 = 0.18, which stays within the limit.
    ScriptedPasses s{.pass_ms = {50, 100, 120, 110}};
    auto m =
        std::get<RerankBenchMeasured>(run_rerank_benchmark(s.score(), s.controls(nullptr, {})));
    EXPECT_NEAR(m.ms_per_pair_ref, 13.75, 1e-6);
    EXPECT_FALSE(m.low_confidence);
  }
  {  // 8000 ms exactly goes on; 8000.1 ms stops after the warm-up.
    // The four passes add up to 8030 ms, well inside the 30 seconds, so the call count depends on
    // the warm-up limit alone.
    ScriptedPasses s{.pass_ms = {8000, 10, 10, 10}};
    run_rerank_benchmark(s.score(), s.controls(nullptr, {}));
    EXPECT_EQ(s.calls, 4u);
    // The script has a single entry, so a timed pass after the slow warm-up would throw. 80 tokens
    // over 8 documents give 10.
    ScriptedPasses slow{.pass_ms = {8000.1}, .tokens = {80}};
    auto m = std::get<RerankBenchMeasured>(
        run_rerank_benchmark(slow.score(), slow.controls(nullptr, {})));
    EXPECT_EQ(slow.calls, 1u);
    EXPECT_TRUE(m.low_confidence);
    EXPECT_EQ(m.ref_tokens_per_pair, 10u);
  }
}

TEST(RerankBenchmark, CancelBusyTimeoutAndEngineFailure) {
  // Set before the run starts, which must return without scoring once.
  std::atomic<bool> cancel{true};
  ScriptedPasses s{.pass_ms = {}};
  EXPECT_TRUE(std::holds_alternative<RerankBenchCancelled>(
      run_rerank_benchmark(s.score(), s.controls(&cancel, {}))));
  EXPECT_EQ(s.calls, 0u);

  ScriptedPasses busy{.pass_ms = {}};
  auto out = run_rerank_benchmark(busy.score(), busy.controls(nullptr, [] { return true; }));
  ASSERT_TRUE(std::holds_alternative<RerankBenchFailed>(out));
  EXPECT_EQ(std::get<RerankBenchFailed>(out).code, "RAG_PROFILE_TIMEOUT");
  // The limit is tested with >= at the top of the loop: after 600 sleeps exactly 30000 ms have
  // passed and no further sleep follows.
  EXPECT_EQ(busy.sleeps, 600u);  // 30 s in 50 ms steps
  EXPECT_EQ(busy.calls, 0u);

  std::atomic<bool> later{false};
  ScriptedPasses waiting{.pass_ms = {}};
  int polls = 0;
  auto cancelled = run_rerank_benchmark(waiting.score(), waiting.controls(&later, [&] {
    // The third poll sets the flag and still answers busy, so the run can end only by noticing the
    // cancellation after its sleep, long before the timeout.
    if (++polls == 3) later = true;
    return true;
  }));
  EXPECT_TRUE(std::holds_alternative<RerankBenchCancelled>(cancelled));

  RerankScoreFn failing =
      [](std::string_view,
         const std::vector<std::string>&) -> std::expected<RerankScoring, std::string> {
    return std::unexpected(std::string("RAG_RERANK_FAILED"));
  };
  // Default controls have no cancel flag, no busy check and the real clock. The warm-up fails at
  // once, and its code must come through unchanged.
  auto failed = run_rerank_benchmark(failing, {});
  EXPECT_EQ(std::get<RerankBenchFailed>(failed).code, "RAG_RERANK_FAILED");
}

TEST(PerformanceProfileInConfig, WrittenToConfigTomlAndReadBack) {
  config::ScopedAppHome home;
  Profile p;
  p.version = 1;
  // The same facts are passed to stored_profile_for_machine below, which must then return the
  // whole profile.
  p.facts = build_hardware_facts(probe_hardware());
  config::GlobalConfig c;
  // Built from a default configuration without a GPU and with 4 threads, which is where the "cpu"
  // and 4 expected after loading come from.
  const RerankBenchKey key = rerank_bench_key(c, false, 4);
  apply_rerank_outcome(p, RerankBenchMeasured{13.75, 250, false}, key, 1700000000);
  LlamaBench l;
  l.runtime = "b11633";
  l.model_sha = "abc";
  l.cpu_reason = "no_gpu";
  l.n_ubatch = 512;
  l.threads = 2;
  // This speed, 55.25 and 13.75 are exact in binary, so comparing whole profiles does not depend
  // on how decimals are rounded in the text.
  l.prefill_tps = 1234.5;
  l.decode_tps = 55.25;
  l.tested_at = 1700000100;
  p.llama = l;
  // The profile is kept as text in a configuration field, so it must be written there before the
  // configuration is saved.
  write_hardware_profile(c.performance.hardware_profile, p);
  ASSERT_TRUE(config::save_global_config(c).has_value());

  auto loaded = config::load_global_config();
  ASSERT_TRUE(loaded.has_value());
  auto back = read_performance_profile(loaded->performance.hardware_profile);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->rerank->device, "cpu");
  EXPECT_EQ(back->rerank->rerank_threads, 4u);
  EXPECT_EQ(stored_profile_for_machine(back, p.facts), p);

  // A failed benchmark drops the rerank section and records its code; cancelled changes nothing.
  apply_rerank_outcome(p, RerankBenchCancelled{}, key, 1);
  // The measurement from before the cancelled outcome has to survive, even though a new test time
  // was passed with it.
  EXPECT_TRUE(p.rerank.has_value());
  apply_rerank_outcome(p, RerankBenchFailed{"RAG_PROFILE_TIMEOUT"}, key, 1);
  EXPECT_FALSE(p.rerank.has_value());
  EXPECT_EQ(p.last_failure, "RAG_PROFILE_TIMEOUT");

  // No profile stores the empty text.
  write_hardware_profile(c.performance.hardware_profile, std::nullopt);
  EXPECT_EQ(c.performance.hardware_profile, "");
}

// Other fields keep their defaults; in particular the adapter stays selectable and its vendor and
// driver stay empty.
GpuAdapter adapter(std::string id, std::string name, std::uint64_t mb, bool integrated) {
  GpuAdapter a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.dedicated_mb = mb;
  a.kind = integrated ? GpuAdapterKind::integrated : GpuAdapterKind::discrete;
  return a;
}

TEST(HardwareTier, Classification) {
  struct Case {
    std::uint64_t gpu_mb;
    bool has_gpu;
    std::uint64_t memory_mb;
    std::uint64_t cores;
    std::string tier;
  };
  // Rows sit in pairs around the limits: 12000 and 11999 MB of GPU memory, 2000 and 1999 MB, 8 and
  // 6 cores without a GPU, and 15872 and 15871 MB of system memory.
  const std::vector<Case> cases = {
      {12000, true, 8192, 4, "flagship"}, {11999, true, 32768, 4, "medium"},
      {1999, true, 8192, 4, "low"},       {2000, true, 8192, 4, "medium"},
      {0, false, 32768, 8, "high"},       {0, false, 65536, 6, "medium"},
      {0, false, 16384, 0, "low"},        {0, false, 15872, 4, "medium"},
      {0, false, 15871, 4, "low"},
  };
  for (const Case& c : cases) {
    HardwareProbe p;
    p.cpu_brand = "CPU X";
    p.total_memory_mb = c.memory_mb;
    p.physical_cores = c.cores;
    std::vector<GpuAdapter> list;
    // Without a GPU the list stays empty, so the 0 in gpu_mb is not seen by the classifier.
    if (c.has_gpu) list.push_back(adapter("a", "Card", c.gpu_mb, false));
    auto r = classify_hardware_tier(p, list);
    EXPECT_EQ(r.recommended_tier, c.tier) << c.gpu_mb << " " << c.memory_mb << " " << c.cores;
    EXPECT_EQ(r.is_discrete_gpu, c.has_gpu);
    // Stops the test here when the size is wrong, since the lines below index the tiers.
    ASSERT_EQ(r.tiers.size(), 4u);
    EXPECT_EQ(r.tiers[0].tier, "low");
    EXPECT_FALSE(r.tiers[0].rerank_model_id.has_value());
    EXPECT_EQ(r.tiers[3].estimated_download_mb, 4300u);
  }

  HardwareProbe p;
  p.total_memory_mb = 16384;
  p.physical_cores = 8;
  // Equal memory on purpose: the description must name the later of the two.
  std::vector<GpuAdapter> two = {adapter("a", "First", 8192, false),
                                 adapter("b", "Second", 8192, false)};
  EXPECT_EQ(classify_hardware_tier(p, two).device_desc, "Second (8192 MB 显存) · 16 GB 内存");
  // Relies on the brand still being empty, so the core count stands in for it; the brand set next
  // takes over the description. 16384 MB shows as 16 GB.
  EXPECT_EQ(classify_hardware_tier(p, {}).device_desc, "8 核 CPU · 16 GB 内存");
  p.cpu_brand = "Ryzen";
  EXPECT_EQ(classify_hardware_tier(p, {}).device_desc, "Ryzen · 16 GB 内存");
  // An integrated adapter does not count as a discrete GPU, so the tier follows from 16384 MB and
  // 8 cores, yet its name is still what the description shows.
  std::vector<GpuAdapter> igpu = {adapter("i", "Radeon 780M", 0, true)};
  auto r = classify_hardware_tier(p, igpu);
  EXPECT_EQ(r.recommended_tier, "medium");
  EXPECT_FALSE(r.is_discrete_gpu);
  EXPECT_EQ(r.device_desc, "Radeon 780M · 16 GB 内存");
}

TEST(HardwareTier, NameTokens) {
  // The maker's name is left out and the rest is lower-cased.
  EXPECT_EQ(gpu_name_tokens("NVIDIA GeForce RTX 4090"),
            (std::vector<std::string>{"geforce", "rtx", "4090"}));
  // "Graphics" is left out as well, and brackets split words, so "(TM)" leaves the token "tm".
  EXPECT_EQ(gpu_name_tokens("AMD Radeon(TM) Graphics"), (std::vector<std::string>{"radeon", "tm"}));
  // A single letter is kept, and lower-casing reaches beyond ASCII: "Ärc" becomes "ärc".
  EXPECT_EQ(gpu_name_tokens("Intel(R) Arc(TM) A770 Ärc"),
            (std::vector<std::string>{"r", "arc", "tm", "a770", "ärc"}));
  EXPECT_TRUE(gpu_name_tokens("").empty());
}

BenchmarkRecord record(BenchmarkModelKind kind, std::string model_id, std::string weights) {
  BenchmarkRecord r;
  // Uses the label of the running runtime, so these records pass the key check when pruned; a test
  // that needs a mismatch overwrites the key.
  r.key = ort_version_label();
  r.model = kind;
  r.model_id = std::move(model_id);
  r.device_id = "10de:1:2:3";
  r.device_name = "Card";
  r.weights = std::move(weights);
  r.enabled = true;
  r.cpu_cps = 10;
  r.gpu_cps = 30.5;
  r.min_cosine = 0.999f;
  r.tested_at = 1700000000;
  return r;
}

TEST(GpuBenchmarkCache, SerializeAndPrune) {
  EXPECT_EQ(serialize_gpu_benchmarks({}), "[]");
  BenchmarkRecord one = record(BenchmarkModelKind::embedding, "emb", "fp16");
  // Compares the exact text, so field order and number form matter: 10 has no decimal part, and
  // the float 0.999 is not written with the extra digits of a double. The empty reason and the
  // zero maxDiff are the defaults the builder leaves alone.
  EXPECT_EQ(serialize_gpu_benchmarks({one}),
            R"([{"key":")" + ort_version_label() +
                R"(","model":"embedding","modelId":"emb","deviceId":"10de:1:2:3","deviceName":)"
                R"("Card","weights":"fp16","enabled":true,"reason":"","cpuCps":10,"gpuCps":30.5,)"
                R"("minCosine":0.999,"maxDiff":0,"testedAt":1700000000}])");
  auto parsed = parse_benchmark_records(serialize_gpu_benchmarks({one}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at(0).model_id, "emb");

  // Names the model ids of the three records below, so none of them can be dropped for an unknown
  // model.
  const ResolvedModelIds ids{"emb", "rr", "chat"};
  config::PerformanceConfig perf;
  perf.gpu_benchmark_cache =
      serialize_gpu_benchmarks({one, record(BenchmarkModelKind::chat, "chat", "fp16"),
                                record(BenchmarkModelKind::reranker, "rr", "int8")});
  // Three matching records with the same test time against a limit of 2: the first listed one goes
  // and the other two keep their order.
  prune_gpu_benchmarks(perf, ids, 2);
  auto kept = parse_benchmark_records(perf.gpu_benchmark_cache);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(0).model, BenchmarkModelKind::chat);
  EXPECT_EQ(kept->at(1).model, BenchmarkModelKind::reranker);

  BenchmarkRecord foreign = one;
  // Differs from the kept records in its key alone. The limit of 1 would leave room for it, so its
  // removal comes from the key.
  foreign.key = "ort=0.1|directml";
  perf.gpu_benchmark_cache = serialize_gpu_benchmarks({foreign});
  prune_gpu_benchmarks(perf, ids, 1);
  // An empty result is stored as the empty text, not as the "[]" that serializing an empty list
  // gives.
  EXPECT_EQ(perf.gpu_benchmark_cache, "");
  // Pruning a cache that is already empty, with a limit of 0, must leave it empty.
  prune_gpu_benchmarks(perf, ids, 0);
  EXPECT_EQ(perf.gpu_benchmark_cache, "");
}

}  // namespace
}  // namespace lorvex::engine
