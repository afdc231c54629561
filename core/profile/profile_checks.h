// Pure decisions over the stored performance profile: whether a stored rerank or llama
// measurement still applies to this machine and setup, which cached measurement may be reused,
// which device and thread counts the llama engine uses, and the effective rerank and chat
// settings. The profile is measured, read and written by the local engine; only version 1 is
// trusted, and "same machine" means equal os, arch, CPU brand and physical core count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvex::profile {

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
  std::string device;
  std::string weights;
  std::string ort_version;
  double ms_per_pair_ref = 0;
  std::uint32_t ref_tokens_per_pair = 0;
  std::uint32_t rerank_threads = 0;
  std::int64_t tested_at = 0;  // seconds since 1970-01-01 UTC
  bool low_confidence = false;
  bool operator==(const RerankBench&) const = default;
};

struct ChatBench {
  std::string model_sha;
  std::string ort_version;
  std::uint32_t threads = 0;
  std::uint32_t prefill_chunk = 0;
  double default_ms = 0;
  double best_ms = 0;
  std::int64_t tested_at = 0;
  bool low_confidence = false;
  bool operator==(const ChatBench&) const = default;
};

struct LlamaDeviceBench {
  std::string key;
  std::string card;
  std::string name;
  double prefill_tps = 0;
  double decode_tps = 0;
  std::string verdict;
  bool operator==(const LlamaDeviceBench&) const = default;
};

struct LlamaBench {
  std::string runtime;
  std::string model_sha;
  std::string device;
  std::optional<std::string> cpu_reason;
  std::uint32_t n_ubatch = 0;
  std::uint32_t threads = 0;
  double prefill_tps = 0;
  double decode_tps = 0;
  double cpu_prefill_tps = 0;
  double cpu_decode_tps = 0;
  bool low_confidence = false;
  std::vector<LlamaDeviceBench> devices;
  std::int64_t tested_at = 0;
  bool operator==(const LlamaBench&) const = default;
};

struct Profile {
  std::uint32_t version = 0;
  HardwareFacts facts;
  std::optional<RerankBench> rerank;
  std::optional<std::string> last_failure;  // the text of the last failed rerank measurement
  std::optional<ChatBench> chat;
  std::optional<LlamaBench> llama;
  bool operator==(const Profile&) const = default;
};

// Version 1 and the same os, arch, CPU brand and physical core count.
bool same_machine(const Profile& profile, const HardwareFacts& current);

struct RerankSetup {
  std::string weights;
  std::string runtime_version;
  std::string device;
  std::uint32_t threads = 0;
};

struct LlamaSetup {
  std::string model_sha;
  std::string runtime;
  std::vector<std::string> cards;
};

// 0 valid, 1 minor drift (memory, logical cores, AVX2), 2 setup changed or no measurement,
// 3 another machine or profile version.
int rerank_profile_status(const Profile& profile, const HardwareFacts& current,
                          const RerankSetup& setup, bool low_confidence_is_stale);
bool llama_profile_stale(const Profile& profile, const HardwareFacts& current,
                         const LlamaSetup& setup, bool low_confidence_is_stale);
bool same_card_list(std::span<const std::string> a, std::span<const std::string> b);
std::optional<ChatBench> cached_chat_bench(const Profile* profile, const HardwareFacts& current);
std::optional<LlamaBench> cached_llama_bench(const Profile* profile, const HardwareFacts& current);

enum class ChoiceSource : std::uint8_t { Untested = 0, Profile = 1, Requested = 2 };

struct LlamaDeviceChoice {
  std::string device;
  std::optional<std::string> note;
  std::uint32_t n_ubatch = 512;
  std::uint32_t threads = 0;
  ChoiceSource source = ChoiceSource::Untested;
};

LlamaDeviceChoice resolve_llama_device(const Profile* profile, const std::string& requested,
                                       std::uint32_t default_threads);
std::vector<std::uint32_t> llama_thread_candidates(std::uint32_t base, std::uint32_t limit);

// The settings `rag_runtime_settings` reads (from the performance and rerank sections).
struct PerformanceInputs {
  std::uint32_t index_threads = 0;
  std::uint32_t memory_budget_mb = 0;
  std::string vector_precision = "auto";
  std::string accelerator = "auto";
  std::uint32_t chat_threads = 0;
  std::uint32_t chat_prefill_chunk = 0;
};

struct RerankInputs {
  bool enabled = false;
  bool auto_disable = false;
};

enum class ChatValuesSource : std::uint8_t { Defaults = 0, Profile = 1, Settings = 2 };

struct RuntimeSettings {
  bool rerank_active = false;
  bool rerank_automatic = false;
  std::uint32_t rerank_candidates = 0;
  std::uint32_t chat_threads = 0;
  std::uint32_t chat_prefill_chunk = 0;
  ChatValuesSource chat_source = ChatValuesSource::Defaults;
  bool index_threads_set = false;
  bool memory_budget_set = false;
  bool vector_precision_set = false;
  bool accelerator_set = false;
  bool chat_threads_set = false;
  bool chat_prefill_chunk_set = false;
  // Inverse of auto_disable while reranking is enabled; true when it is off.
  bool rerank_kept_when_slow = false;
};

RuntimeSettings rag_runtime_settings(std::uint32_t physical_cores, std::uint32_t logical_cores,
                                     const Profile* profile, const PerformanceInputs& performance,
                                     const RerankInputs& rerank);

}  // namespace lorvex::profile
