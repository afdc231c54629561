/*
 * Pins how a stored benchmark profile is compared with the present machine and then turned into
 * runtime choices. The tests start from one matching pair, the facts of machine() and the benches
 * of measured(), and change one input at a time, so a failure points at the rule that moved.
 * Staleness and cache tests decide whether a bench still applies. The later tests cover what is
 * derived from it, and what takes its place when the profile is null, has no usable value or is
 * overridden by a setting.
 */
#include "core/profile/profile_checks.h"

#include <gtest/gtest.h>

namespace lorvex::profile {
namespace {

HardwareFacts machine() { return {"linux", "x86_64", "Ryzen 7", 8, 16, 16300, true}; }

// Builds a new profile on each call, so a test can edit its copy freely. Its values match
// machine() and the setups used below; changing one here shifts expectations in several tests.
Profile measured() {
  Profile p;
  p.version = 1;
  p.facts = machine();
  // Differs from machine() on purpose: 15900 / 1024 is about 15.5 and 16300 / 1024 about 15.9, and
  // both must count as 16 GiB. Small differences in reported memory therefore leave the profile
  // valid.
  p.facts.total_memory_mb = 15900;
  p.rerank = RerankBench{"cpu", "bge-m3", "1.20", 50, 256, 4, 1767225600, false};  // 2026-01-01
  p.chat = ChatBench{"sha", "1.20", 6, 256, 100, 80, 0, false};
  LlamaBench l;
  l.runtime = "b1";
  l.model_sha = "m1";
  l.device = "vulkan0";
  l.cpu_reason = "gpu slower";
  l.n_ubatch = 256;
  l.threads = 6;
  // cardB appears twice and before cardA, yet the staleness test expects this to equal the list
  // cardA, cardB. That covers both the ordering and the removal of duplicates.
  l.devices = {{"k1", "cardB", "B", 1, 1, "ok"},
               {"k2", "cardA", "A", 1, 1, "ok"},
               {"k3", "cardB", "B2", 1, 1, "ok"}};
  p.llama = l;
  return p;
}

TEST(RerankProfileStatus, Levels) {
  const RerankSetup setup{"bge-m3", "1.20", "cpu", 4};
  Profile p = measured();
  EXPECT_EQ(rerank_profile_status(p, machine(), setup, false), 0);  // 15900 and 16300 are 16 GiB

  struct Case {
    const char* what;
    void (*change)(Profile&, HardwareFacts&, RerankSetup&);
    bool low_conf_flag;
    int status;
  };
  // Status 1 stands for lesser hardware changes, 2 for a rerank bench that is absent, mismatched
  // or of rejected confidence, and 3 for a different version, CPU brand or physical core count.
  // 15300 MB is about 14.9 GiB, so it no longer counts as 16.
  const Case cases[] = {
      {"memory 15300",
       [](Profile& p, HardwareFacts&, RerankSetup&) { p.facts.total_memory_mb = 15300; }, false, 1},
      {"logical cores", [](Profile&, HardwareFacts& f, RerankSetup&) { f.logical_cores = 8; },
       false, 1},
      {"avx2", [](Profile&, HardwareFacts& f, RerankSetup&) { f.has_avx2 = false; }, false, 1},
      {"weights", [](Profile&, HardwareFacts&, RerankSetup& s) { s.weights = "other"; }, false, 2},
      {"threads", [](Profile&, HardwareFacts&, RerankSetup& s) { s.threads = 2; }, false, 2},
      {"no rerank", [](Profile& p, HardwareFacts&, RerankSetup&) { p.rerank.reset(); }, false, 2},
      {"low confidence",
       [](Profile& p, HardwareFacts&, RerankSetup&) { p.rerank->low_confidence = true; }, true, 2},
      {"low confidence ignored",
       [](Profile& p, HardwareFacts&, RerankSetup&) { p.rerank->low_confidence = true; }, false, 0},
      {"physical cores",
       [](Profile& p, HardwareFacts&, RerankSetup&) {
         // Two faults at once: the missing bench alone would give 2, so expecting 3 proves that
         // the most serious status wins.
         p.facts.physical_cores = 4;
         p.rerank.reset();
       },
       false, 3},
      {"version", [](Profile& p, HardwareFacts&, RerankSetup&) { p.version = 2; }, false, 3},
      {"cpu brand", [](Profile&, HardwareFacts& f, RerankSetup&) { f.cpu_brand = "Xeon"; }, false,
       3},
  };
  // Each case changes fresh copies, so no change leaks into the next row.
  for (const auto& c : cases) {
    Profile prof = measured();
    HardwareFacts facts = machine();
    RerankSetup s = setup;
    c.change(prof, facts, s);
    EXPECT_EQ(rerank_profile_status(prof, facts, s, c.low_conf_flag), c.status) << c.what;
  }
}

TEST(LlamaProfileStale, CardsModelAndConfidence) {
  Profile p = measured();
  LlamaSetup setup{"m1", "b1", {"cardA", "cardB"}};
  EXPECT_FALSE(llama_profile_stale(p, machine(), setup, true));
  // Same cards in the other order: the setup's list is compared in sequence, so callers must pass
  // it sorted.
  LlamaSetup other_cards{"m1", "b1", {"cardB", "cardA"}};
  EXPECT_TRUE(llama_profile_stale(p, machine(), other_cards, false));
  LlamaSetup other_model{"m2", "b1", {"cardA", "cardB"}};
  EXPECT_TRUE(llama_profile_stale(p, machine(), other_model, false));
  // Low confidence makes the bench stale only when the last argument asks for it.
  p.llama->low_confidence = true;
  EXPECT_FALSE(llama_profile_stale(p, machine(), setup, false));
  EXPECT_TRUE(llama_profile_stale(p, machine(), setup, true));
  p.llama.reset();
  EXPECT_TRUE(llama_profile_stale(p, machine(), setup, false));
  // A list that is merely a prefix of the other must not count as equal.
  std::vector<std::string> a = {"x"}, b = {"x", "y"};
  EXPECT_FALSE(same_card_list(a, b));
  EXPECT_TRUE(same_card_list(b, b));
}

TEST(CachedBench, SameMachineOnly) {
  Profile p = measured();
  // Succeeds although the memory figures differ (15900 against 16300), so cached benches tolerate
  // that gap too.
  ASSERT_TRUE(cached_chat_bench(&p, machine()).has_value());
  EXPECT_EQ(cached_llama_bench(&p, machine())->devices.size(), 3u);
  HardwareFacts other = machine();
  other.arch = "aarch64";
  EXPECT_FALSE(cached_chat_bench(&p, other).has_value());
  EXPECT_FALSE(cached_llama_bench(nullptr, machine()).has_value());
}

TEST(ResolveLlamaDevice, ProfileRequestAndUntested) {
  Profile p = measured();
  auto from_profile = resolve_llama_device(&p, "", 3);
  EXPECT_EQ(from_profile.device, "vulkan0");
  EXPECT_EQ(from_profile.note, "gpu slower");
  EXPECT_EQ(from_profile.n_ubatch, 256u);
  EXPECT_EQ(from_profile.threads, 6u);
  EXPECT_EQ(from_profile.source, ChoiceSource::Profile);
  // Asking for a device other than the measured vulkan0 keeps the profile's 6 threads but drops
  // its note and its n_ubatch of 256, which belong to vulkan0; 512 is used instead.
  auto cpu = resolve_llama_device(&p, "cpu", 3);
  EXPECT_EQ(cpu.device, "cpu");
  EXPECT_FALSE(cpu.note.has_value());
  EXPECT_EQ(cpu.n_ubatch, 512u);
  EXPECT_EQ(cpu.threads, 6u);
  EXPECT_EQ(cpu.source, ChoiceSource::Requested);
  EXPECT_EQ(resolve_llama_device(&p, "vulkan0", 3).n_ubatch, 256u);
  EXPECT_EQ(resolve_llama_device(&p, "cuda0", 3).n_ubatch, 512u);
  // Without a profile the third argument supplies the thread count, and the device stays empty.
  auto untested = resolve_llama_device(nullptr, "", 3);
  EXPECT_EQ(untested.device, "");
  EXPECT_EQ(untested.note, "untested");
  EXPECT_EQ(untested.threads, 3u);
  EXPECT_EQ(untested.source, ChoiceSource::Untested);
  auto requested = resolve_llama_device(nullptr, "cpu", 3);
  EXPECT_EQ(requested.device, "cpu");
  EXPECT_EQ(requested.source, ChoiceSource::Requested);
}

// Candidates rise without duplicates. With (8, 6) nothing exceeds 6, while a second argument of 0
// does not push the result below 1.
TEST(LlamaThreadCandidates, Cases) {
  EXPECT_EQ(llama_thread_candidates(8, 16), (std::vector<std::uint32_t>{4, 8, 12}));
  EXPECT_EQ(llama_thread_candidates(8, 6), (std::vector<std::uint32_t>{4, 6}));
  EXPECT_EQ(llama_thread_candidates(1, 0), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(llama_thread_candidates(0, 4), (std::vector<std::uint32_t>{0, 1}));
}

TEST(RagRuntimeSettings, RerankAndChat) {
  Profile p = measured();
  PerformanceInputs perf;
  RerankInputs on{true, false}, on_auto{true, true}, off{false, false};
  struct RerankCase {
    double ms;
    RerankInputs rr;
    bool active;
    bool automatic;
    std::uint32_t candidates;
  };
  // The counts fit 1000 / ms held between 6 and 20: 100 gives 10, 10 would give 100 but stops at
  // 20, and 250 would give 4 but is raised to 6. With on_auto the slow 250 switches reranking off
  // instead. Zero or negative timings are ignored, and the core count decides: 8 cores give 14.
  const RerankCase cases[] = {
      {50, on, true, false, 20},      {100, on, true, false, 10}, {10, on, true, false, 20},
      {250, on_auto, false, true, 0}, {250, on, true, false, 6},  {50, off, false, false, 0},
      {0, on, true, true, 14},        {-1, on, true, true, 14},
  };
  for (const auto& c : cases) {
    Profile q = p;
    q.rerank->ms_per_pair_ref = c.ms;
    auto s = rag_runtime_settings(8, 16, &q, perf, c.rr);
    EXPECT_EQ(s.rerank_active, c.active) << c.ms;
    EXPECT_EQ(s.rerank_automatic, c.automatic) << c.ms;
    EXPECT_EQ(s.rerank_candidates, c.candidates) << c.ms;
  }
  EXPECT_EQ(rag_runtime_settings(4, 8, nullptr, perf, on).rerank_candidates, 6u);
  EXPECT_EQ(rag_runtime_settings(6, 8, nullptr, perf, on).rerank_candidates, 10u);
  EXPECT_FALSE(rag_runtime_settings(2, 4, nullptr, perf, on_auto).rerank_active);
  EXPECT_EQ(rag_runtime_settings(2, 4, nullptr, perf, on).rerank_candidates, 6u);

  struct ChatCase {
    std::uint32_t logical;
    std::uint32_t threads_setting;
    std::uint32_t chunk_setting;
    std::uint32_t threads;
    std::uint32_t chunk;
    ChatValuesSource source;
  };
  // Default threads fit logical / 2 - 1 held between 1 and 8: 12 gives 5 and 64 stops at 8. A
  // setting of 9 is cut to the 4 logical cores, and chunk settings are held between 16 and 2048.
  const ChatCase chats[] = {
      {2, 0, 0, 1, 128, ChatValuesSource::Defaults},
      {12, 0, 0, 5, 128, ChatValuesSource::Defaults},
      {64, 0, 0, 8, 128, ChatValuesSource::Defaults},
      {4, 9, 5, 4, 16, ChatValuesSource::Settings},
      {4, 0, 4096, 1, 2048, ChatValuesSource::Settings},
  };
  for (const auto& c : chats) {
    PerformanceInputs pi;
    pi.chat_threads = c.threads_setting;
    pi.chat_prefill_chunk = c.chunk_setting;
    auto s = rag_runtime_settings(2, c.logical, nullptr, pi, off);
    EXPECT_EQ(s.chat_threads, c.threads) << c.logical;
    EXPECT_EQ(s.chat_prefill_chunk, c.chunk) << c.logical;
    EXPECT_EQ(s.chat_source, c.source) << c.logical;
    // Follows the thread setting alone: the last row sets only the chunk, so its source is
    // Settings while this flag stays false.
    EXPECT_EQ(s.chat_threads_set, c.threads_setting != 0);
  }
  auto from_profile = rag_runtime_settings(8, 16, &p, perf, off);
  EXPECT_EQ(from_profile.chat_threads, 6u);
  EXPECT_EQ(from_profile.chat_prefill_chunk, 256u);
  EXPECT_EQ(from_profile.chat_source, ChatValuesSource::Profile);
  // True even with reranking off, because it depends only on the second RerankInputs flag being
  // false.
  EXPECT_TRUE(from_profile.rerank_kept_when_slow);

  PerformanceInputs flags;
  flags.index_threads = 2;
  flags.vector_precision = "int8";
  auto f = rag_runtime_settings(8, 16, nullptr, flags, on_auto);
  EXPECT_TRUE(f.index_threads_set);
  EXPECT_FALSE(f.memory_budget_set);
  EXPECT_TRUE(f.vector_precision_set);
  EXPECT_FALSE(f.accelerator_set);
  EXPECT_FALSE(f.rerank_kept_when_slow);
  EXPECT_TRUE(rag_runtime_settings(8, 16, nullptr, flags, on).rerank_kept_when_slow);
}

}  // namespace
}  // namespace lorvex::profile
