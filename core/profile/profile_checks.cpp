/*
 * Decides whether stored measurements still fit the current hardware and setup, and combines them
 * with explicit settings and built-in defaults. same_machine gates the two staleness checks and
 * the cached getters. resolve_llama_device and rag_runtime_settings use whatever profile they are
 * given, so matching it to the machine first is up to the caller. Nothing is stored or changed
 * here.
 */
#include "core/profile/profile_checks.h"

#include <algorithm>
#include <cmath>

namespace lorvex::profile {
namespace {

// Rounds to the nearest GiB so that small shifts in reported memory do not count as drift: 16000
// and 16384 MB both give 16.
std::uint64_t whole_gib(std::uint64_t mb) { return (mb + 512) / 1024; }

}  // namespace

bool same_machine(const Profile& p, const HardwareFacts& f) {
  return p.version == 1 && p.facts.os == f.os && p.facts.arch == f.arch &&
         p.facts.cpu_brand == f.cpu_brand && p.facts.physical_cores == f.physical_cores;
}

int rerank_profile_status(const Profile& profile, const HardwareFacts& current,
                          const RerankSetup& setup, bool low_confidence_is_stale) {
  // The checks run from the severest status to the mildest and the first hit decides, so another
  // CPU with changed weights reports 3, not 2.
  if (!same_machine(profile, current)) return 3;
  if (!profile.rerank) return 2;
  const RerankBench& r = *profile.rerank;
  if (r.weights != setup.weights || r.rerank_threads != setup.threads ||
      r.ort_version != setup.runtime_version || r.device != setup.device ||
      (low_confidence_is_stale && r.low_confidence))
    return 2;
  if (whole_gib(profile.facts.total_memory_mb) != whole_gib(current.total_memory_mb) ||
      profile.facts.logical_cores != current.logical_cores ||
      profile.facts.has_avx2 != current.has_avx2)
    return 1;
  return 0;
}

bool same_card_list(std::span<const std::string> a, std::span<const std::string> b) {
  // The four-iterator form also compares lengths, so a mere prefix is not equal. Order matters
  // too.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool llama_profile_stale(const Profile& profile, const HardwareFacts& current,
                         const LlamaSetup& setup, bool low_confidence_is_stale) {
  if (!same_machine(profile, current) || !profile.llama) return true;
  const LlamaBench& l = *profile.llama;
  if (l.model_sha != setup.model_sha || l.runtime != setup.runtime) return true;
  std::vector<std::string> cards;
  for (const auto& d : l.devices) cards.push_back(d.card);
  // Several devices may share a card, so B, A, B is reduced to A, B. setup.cards must be sorted
  // and free of duplicates as well, or the profile counts as stale.
  std::sort(cards.begin(), cards.end());
  cards.erase(std::unique(cards.begin(), cards.end()), cards.end());
  if (!same_card_list(cards, setup.cards)) return true;
  return low_confidence_is_stale && l.low_confidence;
}

std::optional<ChatBench> cached_chat_bench(const Profile* profile, const HardwareFacts& current) {
  // Nothing is returned both for a foreign machine and for a missing measurement. Model and
  // confidence are not looked at here.
  if (!profile || !same_machine(*profile, current)) return std::nullopt;
  return profile->chat;
}

std::optional<LlamaBench> cached_llama_bench(const Profile* profile, const HardwareFacts& current) {
  if (!profile || !same_machine(*profile, current)) return std::nullopt;
  return profile->llama;
}

LlamaDeviceChoice resolve_llama_device(const Profile* profile, const std::string& requested,
                                       std::uint32_t default_threads) {
  LlamaDeviceChoice c;
  if (profile && profile->llama) {
    const LlamaBench& l = *profile->llama;
    // The measured thread count applies even when another device was requested.
    c.threads = l.threads;
    if (requested.empty()) {
      c.device = l.device;
      c.note = l.cpu_reason;
      c.n_ubatch = l.n_ubatch;
      c.source = ChoiceSource::Profile;
    } else {
      c.device = requested;
      // The measured batch size belongs to the measured device, so it is reused only if that same
      // non-CPU device is requested.
      c.n_ubatch = (requested != "cpu" && requested == l.device) ? l.n_ubatch : 512;
      c.source = ChoiceSource::Requested;
    }
    return c;
  }
  c.threads = default_threads;
  c.n_ubatch = 512;
  if (requested.empty()) {
    // The device stays empty here; the note and source tell the caller that nothing was measured
    // or chosen.
    c.note = "untested";
    c.source = ChoiceSource::Untested;
  } else {
    c.device = requested;
    c.source = ChoiceSource::Requested;
  }
  return c;
}

std::vector<std::uint32_t> llama_thread_candidates(std::uint32_t n, std::uint32_t limit) {
  std::uint32_t l = limit == 0 ? 1 : limit;
  std::vector<std::uint32_t> out;
  std::uint32_t a = std::max<std::uint32_t>(1, n / 2);
  std::uint32_t b = std::max<std::uint32_t>(1, n);
  // The sum is formed in 64 bits so that a large n cannot wrap before the cap applies. With n 8, a
  // limit of 12 gives 4, 8, 12, and a limit of 6 gives 4, 6.
  std::uint32_t c = std::min<std::uint64_t>(l, std::uint64_t{n} + n / 2);
  if (a <= l) out.push_back(a);
  if (b <= l) out.push_back(b);
  out.push_back(c);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RuntimeSettings rag_runtime_settings(std::uint32_t physical_cores, std::uint32_t logical_cores,
                                     const Profile* profile, const PerformanceInputs& performance,
                                     const RerankInputs& rerank) {
  RuntimeSettings s;
  std::uint32_t p = physical_cores, c = logical_cores;
  // The candidate count used without a usable measurement: 4 physical cores give 6, 6 give 10 and
  // 8 give 14.
  std::uint32_t d = p < 5 ? 6 : p < 8 ? 10 : 14;
  if (!rerank.enabled) {
    s.rerank_active = false;
    s.rerank_candidates = 0;
  } else if (profile && profile->rerank && std::isfinite(profile->rerank->ms_per_pair_ref) &&
             profile->rerank->ms_per_pair_ref > 0) {
    // Pairs scored in one second become the candidate count: 80 ms gives 12, while 200 ms gives 5
    // and counts as slow. The cap of 20 is applied before the cast, so a tiny time cannot overflow
    // it.
    double per_second = std::floor(1000.0 / profile->rerank->ms_per_pair_ref);
    if (per_second >= 6) {
      s.rerank_active = true;
      s.rerank_candidates = static_cast<std::uint32_t>(std::min(per_second, 20.0));
    } else if (rerank.auto_disable) {
      // Reranking stays off through the initial values; the flag records that the speed rule
      // decided this, not the enabled setting.
      s.rerank_automatic = true;
    } else {
      s.rerank_active = true;
      s.rerank_candidates = 6;
    }
  } else {
    s.rerank_automatic = true;
    // With no usable timing the core count stands in for speed, and two cores or fewer are treated
    // like a slow measurement.
    if (p > 2) {
      s.rerank_active = true;
      s.rerank_candidates = d;
    } else if (!rerank.auto_disable) {
      s.rerank_active = true;
      s.rerank_candidates = 6;
    }
  }

  bool profile_chat = profile && profile->chat;
  // An explicit setting wins over the profile, and the profile over the default. By default 8
  // logical cores give 3 threads and 20 give 8; the case below 4 keeps c / 2 - 1 from reaching 0
  // or wrapping.
  if (performance.chat_threads != 0)
    s.chat_threads = std::min(performance.chat_threads, std::max<std::uint32_t>(1, c));
  else if (profile_chat)
    s.chat_threads = profile->chat->threads;
  else
    s.chat_threads = c < 4 ? 1 : std::min<std::uint32_t>(c / 2 - 1, 8);

  // Only the explicit setting is clamped, so 8 becomes 16; a profile value is taken as stored.
  if (performance.chat_prefill_chunk != 0)
    s.chat_prefill_chunk = std::clamp<std::uint32_t>(performance.chat_prefill_chunk, 16, 2048);
  else if (profile_chat)
    s.chat_prefill_chunk = profile->chat->prefill_chunk;
  else
    s.chat_prefill_chunk = 128;

  // One explicit value is enough to report Settings, even if the other came from the profile or
  // the default.
  if (performance.chat_threads != 0 || performance.chat_prefill_chunk != 0)
    s.chat_source = ChatValuesSource::Settings;
  else if (profile_chat)
    s.chat_source = ChatValuesSource::Profile;

  // Zero and "auto" mean not set.
  s.index_threads_set = performance.index_threads != 0;
  s.memory_budget_set = performance.memory_budget_mb != 0;
  s.vector_precision_set = performance.vector_precision != "auto";
  s.accelerator_set = performance.accelerator != "auto";
  s.chat_threads_set = performance.chat_threads != 0;
  s.chat_prefill_chunk_set = performance.chat_prefill_chunk != 0;
  s.rerank_kept_when_slow = rerank.enabled ? !rerank.auto_disable : true;
  return s;
}

}  // namespace lorvex::profile
