// The performance profile text: strict reading, the written form, and the rules that decide
// whether a stored profile still describes this machine.
#include "infra/engine/performance_profile.h"

#include <gtest/gtest.h>

namespace lorvex::engine {
namespace {

// Checks that a profile survives being written and read, that malformed text is refused as a
// whole, and that a stored profile is used only on matching hardware. The helpers here build one
// machine and one fully populated profile. The tests serialize that profile, alter single parts of
// the text or the struct, and see whether the result is still accepted. Expected texts depend on
// the exact helper values, so changing a value means updating the strings that quote it.
HardwareFacts facts() {
  return HardwareFacts{"linux", "x86_64", "AMD Ryzen 7", 8, 16, 16384, true};
}

Profile full_profile() {
  Profile p;
  p.version = 1;
  p.facts = facts();
  p.rerank =
      RerankBench{"cpu", "int8", "ort=2.0.0-rc.13|directml", 12.5, 180, 4, 1700000000, false};
  p.last_failure = "RAG_PROFILE_TIMEOUT";
  p.chat = ChatBench{"abc", "ort", 4, 256, 900.0, 700.25, 1690000000, true};
  LlamaBench l;
  l.runtime = "b11633";
  l.model_sha = "sha";
  l.device = "CUDA0|GPU";
  l.n_ubatch = 512;
  // Differs from the chat record's 4 threads, so the text "threads":4, matches only the chat
  // record in the edits below.
  l.threads = 6;
  l.prefill_tps = 1500.5;
  l.decode_tps = 40.0;
  l.cpu_prefill_tps = 300.0;
  l.cpu_decode_tps = 12.0;
  l.devices = {{"CUDA0|GPU", "CUDA0|GPU", "GPU", 1500.5, 40.0, "usable"}};
  // One second later than the rerank time, which keeps the two testedAt texts distinct for the
  // edits below. The unset cpu_reason is what produces the null expected in the written form.
  l.tested_at = 1700000001;
  p.llama = l;
  return p;
}

// The written form of facts(), character for character; the two must change together.
const std::string kFacts =
    R"({"os":"linux","arch":"x86_64","cpuBrand":"AMD Ryzen 7","physicalCores":8,)"
    R"("logicalCores":16,"totalMemoryMb":16384,"hasAvx2":true})";

TEST(PerformanceProfile, WrittenCompactInRecordOrder) {
  Profile p;
  p.version = 1;
  p.facts = facts();
  // Comparing the full string pins down the key order, the lack of spaces and the explicit nulls
  // for the four absent parts.
  EXPECT_EQ(serialize_performance_profile(p),
            R"({"version":1,"facts":)" + kFacts +
                R"(,"rerank":null,"lastFailure":null,"chat":null,"llama":null})");
  const Profile full = full_profile();
  const std::string text = serialize_performance_profile(full);
  EXPECT_NE(text.find(R"("llama":{"runtime":"b11633","modelSha":"sha","device":"CUDA0|GPU",)"
                      R"("cpuReason":null,"nUbatch":512,"threads":6,"prefillTps":1500.5,)"),
            std::string::npos)
      << text;
  // Fractions such as 1500.5, 700.25 and 12.5 are exact in binary, so the round trip can be
  // compared for plain equality.
  EXPECT_EQ(read_performance_profile(text), full);
  std::string slot = "old";
  write_hardware_profile(slot, full);
  EXPECT_EQ(slot, text);
  write_hardware_profile(slot, std::nullopt);
  EXPECT_EQ(slot, "");
  // A non-finite number is written as null (and then no longer reads).
  Profile odd = full;
  odd.rerank->ms_per_pair_ref = std::numeric_limits<double>::infinity();
  EXPECT_NE(serialize_performance_profile(odd).find(R"("msPerPairRef":null)"), std::string::npos);
  // The single null in the rerank record fails Reader::number, and that rejects the entire
  // profile, not just the rerank part.
  EXPECT_FALSE(read_performance_profile(serialize_performance_profile(odd)).has_value());
}

TEST(PerformanceProfile, StrictReading) {
  EXPECT_FALSE(read_performance_profile("").has_value());
  EXPECT_FALSE(read_performance_profile(R"({"version":1})").has_value());
  const auto bare = read_performance_profile(R"({"version":1,"facts":)" + kFacts + "}");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->rerank || bare->chat || bare->llama || bare->last_failure);
  // Shows that key order and surrounding whitespace do not matter, and that reading accepts a
  // version other than 1; judging the version is left to the machine match.
  EXPECT_EQ(read_performance_profile(R"( {"facts":)" + kFacts +
                                     R"(,"version":2} )"
                                     "\n")
                ->version,
            2u);
  // In turn: below zero, a fraction, one above the uint32_t maximum of 4294967295, a quoted
  // number, and null for a required integer.
  for (const std::string version : {"-1", "1.5", "4294967296", R"("1")", "null"}) {
    EXPECT_FALSE(
        read_performance_profile(R"({"version":)" + version + R"(,"facts":)" + kFacts + "}")
            .has_value())
        << version;
  }
  const std::string base = serialize_performance_profile(full_profile());
  // Replaces the first occurrence only, so a pattern must be specific enough to hit the intended
  // record. The base text is copied and stays intact between edits.
  auto edit = [&](std::string from, std::string to) {
    std::string s = base;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return read_performance_profile(s);
  };
  // Optional parts: a device entry without "card", "cpuReason" missing, null or a text.
  EXPECT_EQ(edit(R"("card":"CUDA0|GPU",)", "")->llama->devices[0].card, "");
  EXPECT_FALSE(edit(R"("cpuReason":null,)", "")->llama->cpu_reason.has_value());
  EXPECT_EQ(edit(R"("cpuReason":null)", R"("cpuReason":"gpu_slower")")->llama->cpu_reason,
            "gpu_slower");
  // An integer where a float belongs reads as that number.
  EXPECT_EQ(edit(R"("prefillTps":1500.5,"decodeTps":40,"cpuPrefillTps")",
                 R"("prefillTps":12,"decodeTps":40,"cpuPrefillTps")")
                ->llama->prefill_tps,
            12.0);
  // Unknown keys are ignored at any level.
  EXPECT_TRUE(edit(R"("version":1,)", R"("version":1,"newer":{"x":[1]},)").has_value());
  EXPECT_TRUE(edit(R"("hasAvx2":true)", R"("hasAvx2":true,"gpus":2)").has_value());
  // Everything else breaks the whole text.
  EXPECT_FALSE(edit(R"("name":"GPU",)", "").has_value());
  EXPECT_FALSE(edit(R"("version":1,)", R"("version":1,"version":1,)").has_value());
  EXPECT_FALSE(edit(R"("threads":4,)", R"("threads":"4",)").has_value());
  // Whole in value, but the decimal point makes it a floating-point number, which an integer
  // member refuses.
  EXPECT_FALSE(edit(R"("threads":4,)", R"("threads":4.0,)").has_value());
  // Null stands for absence only in optional members; testedAt is required, so null breaks the
  // rerank record and with it the profile.
  EXPECT_FALSE(edit(R"("testedAt":1700000000)", R"("testedAt":null)").has_value());
  EXPECT_FALSE(edit(R"("lastFailure":"RAG_PROFILE_TIMEOUT")", R"("lastFailure":5)").has_value());
  EXPECT_FALSE(read_performance_profile(base + "x").has_value());
  // The array is valid JSON, but the top level has to be an object.
  EXPECT_FALSE(read_performance_profile("[" + base + "]").has_value());
}

TEST(PerformanceProfile, MatchingThisMachine) {
  const HardwareFacts now = facts();
  const Profile stored = full_profile();
  EXPECT_EQ(stored_profile_for_machine(stored, now), stored);
  Profile foreign = stored;
  foreign.facts.cpu_brand = "AMD Ryzen 9";  // one character
  EXPECT_FALSE(stored_profile_for_machine(foreign, now).has_value());
  // A readable version 2 is foreign: its records are not carried.
  Profile v2 = stored;
  v2.version = 2;
  // Going through text shows that version 2 is readable, so the refusals below come from the
  // matching rules and not from a parse failure. The facts are unchanged, so the version alone
  // makes it foreign.
  const auto read_v2 = read_performance_profile(serialize_performance_profile(v2));
  ASSERT_TRUE(read_v2.has_value());
  EXPECT_FALSE(stored_profile_for_machine(read_v2, now).has_value());
  EXPECT_FALSE(profile::cached_llama_bench(&*read_v2, now).has_value());
  EXPECT_EQ(profile::cached_chat_bench(&stored, now), stored.chat);
  // 16,384 MiB stored: 16,200 rounds to the same 16 GiB (valid); 15,000 is a facts refresh.
  const profile::RerankSetup setup{"int8", "ort=2.0.0-rc.13|directml", "cpu", 4};
  HardwareFacts less = now;
  less.total_memory_mb = 16200;
  EXPECT_EQ(profile::rerank_profile_status(stored, less, setup, false), 0);
  // 15000 / 1024 is about 14.6 and rounds to 15, no longer the stored 16, whereas 16200 / 1024 is
  // about 15.8 and still rounds to 16.
  less.total_memory_mb = 15000;
  EXPECT_EQ(profile::rerank_profile_status(stored, less, setup, false), 1);
}

}  // namespace
}  // namespace lorvex::engine
