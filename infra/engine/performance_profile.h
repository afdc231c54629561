// The performance profile: what was measured on this machine - the hardware facts at the time,
// the local rerank model's speed, the local llama engine's tuning, an older chat measurement
// record and the last failed measurement. It has no file of its own: it is one compact JSON text
// in `config.toml` (`performance.hardware_profile`); an empty text means no profile.
//
// Reading is all or nothing: a text that is empty, not one JSON object, has a key twice, a value
// of the wrong type, an integer outside its width, a fraction where an integer belongs, a quoted
// number, or a missing required key reads as no profile; nothing is repaired. Writing is compact
// with the keys in the record order, absent records as null, non-finite numbers as null. Nothing
// is cached: the text is parsed on every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::engine {

struct HardwareFacts {
  std::string os;
  std::string arch;
  std::string cpu_brand;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::uint64_t total_memory_mb = 0;
  bool has_avx2 = false;
  bool operator==(const HardwareFacts&) const = default;
};

struct RerankBench {
  double ms_per_pair_ref = 0;
  std::uint32_t ref_tokens_per_pair = 0;
  std::string device;   // "cpu", "gpu:<adapter id>" or "gpu:default"
  std::string weights;  // "fp32", "fp16" or "int8"
  std::uint32_t rerank_threads = 0;
  std::string ort_version;
  std::int64_t tested_at = 0;
  bool low_confidence = false;
  bool operator==(const RerankBench&) const = default;
};

struct ChatBench {
  std::uint32_t threads = 0;
  std::uint32_t prefill_chunk = 0;
  double default_ms = 0;
  double best_ms = 0;
  std::string model_sha;
  std::string ort_version;
  std::int64_t tested_at = 0;
  bool low_confidence = false;
  bool operator==(const ChatBench&) const = default;
};

struct LlamaDeviceBench {
  std::string key;
  std::string card;  // missing reads as empty
  std::string name;
  double prefill_tps = 0;
  double decode_tps = 0;
  std::string verdict;  // "usable", "slower", "mismatch" or "load_failed"
  bool operator==(const LlamaDeviceBench&) const = default;
};

struct LlamaBench {
  std::string runtime;
  std::string model_sha;
  std::string device;  // empty when the CPU was chosen
  std::optional<std::string> cpu_reason;
  std::uint32_t n_ubatch = 0;
  std::uint32_t threads = 0;
  double prefill_tps = 0;
  double decode_tps = 0;
  double cpu_prefill_tps = 0;
  double cpu_decode_tps = 0;
  std::vector<LlamaDeviceBench> devices;
  std::int64_t tested_at = 0;
  bool low_confidence = false;
  bool operator==(const LlamaBench&) const = default;
};

struct Profile {
  std::uint32_t version = 1;
  HardwareFacts facts;
  std::optional<RerankBench> rerank;
  std::optional<std::string> last_failure;
  std::optional<ChatBench> chat;
  std::optional<LlamaBench> llama;
  bool operator==(const Profile&) const = default;
};

// The profile of a `hardware_profile` text, or nothing when it is empty or unreadable.
std::optional<Profile> read_performance_profile(std::string_view text);
std::string serialize_performance_profile(const Profile& profile);
// Replaces the configuration's text with the profile (the empty text for none); saves nothing.
void write_hardware_profile(std::string& hardware_profile, const std::optional<Profile>& profile);

// Version 1 and the same "os", "arch", "cpuBrand" and "physicalCores".
bool profile_matches_machine(const Profile& profile, const HardwareFacts& facts);
std::optional<Profile> stored_profile_for_machine(const std::optional<Profile>& stored,
                                                  const HardwareFacts& facts);
std::optional<ChatBench> carry_chat_bench(const std::optional<Profile>& stored,
                                          const HardwareFacts& facts);
std::optional<LlamaBench> carry_llama_bench(const std::optional<Profile>& stored,
                                            const HardwareFacts& facts);

// The settings of the next rerank run, compared with the stored rerank record.
struct RerankSettings {
  std::string weights;
  std::uint32_t threads = 0;
  std::string ort_version;
  std::string device;
};

enum class RerankBenchStatus : std::uint8_t { foreign, measure_again, refresh_facts, valid };

RerankBenchStatus rerank_bench_status(const std::optional<Profile>& stored,
                                      const HardwareFacts& facts, const RerankSettings& settings,
                                      bool retest_unreliable);

}  // namespace lorvex::engine
