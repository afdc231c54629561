// Tier classification and GPU name tokens.
#include "infra/engine/hardware_tier.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "core/text/char_class.h"

namespace lorvex::engine {
namespace {

// Picks one of four model suites from memory size, core count and graphics adapters, and
// separately breaks an adapter name into comparable words. Classification first looks for the
// largest non-integrated adapter and lets its dedicated memory lead. Without one, it judges by
// system memory and cores, and an integrated adapter only supplies the description. The functions
// share no state, so they can be called in any order.
bool adapter_is_integrated(const GpuAdapter& a) { return a.kind == GpuAdapterKind::integrated; }

// The adapter with the most dedicated memory among those `keep` accepts; the later wins a tie.
const GpuAdapter* largest_adapter(std::span<const GpuAdapter> adapters, bool discrete_only) {
  // Stays null when the span is empty or the filter rejects every entry. Otherwise it points into
  // the caller's span, so it is valid only as long as that storage.
  const GpuAdapter* best = nullptr;
  for (const GpuAdapter& a : adapters) {
    if (discrete_only && adapter_is_integrated(a)) continue;
    if (best == nullptr || a.dedicated_mb >= best->dedicated_mb) best = &a;
  }
  return best;
}

}  // namespace

std::vector<HardwareTierOption> hardware_tier_options() {
  // Values are positional and must follow the member order of HardwareTierOption. A suite without
  // a reranker pairs nullopt with false. The high and flagship rows differ only in tier id and
  // label.
  return {
      {"low", "gui.onboarding.tier_low", "bge-small-zh-v1.5", std::nullopt, false,
       "qwen3.5-0.8b-gguf", "Qwen3.5-0.8B", 580},
      {"medium", "gui.onboarding.tier_medium", "bge-small-zh-v1.5",
       "gte-multilingual-reranker-base", true, "qwen3.5-2b-rag-finetune-v2-gguf", "Qwen3.5-2B",
       2950},
      {"high", "gui.onboarding.tier_high", "gte-multilingual-base",
       "gte-multilingual-reranker-base", true, "qwen3.5-4b-gguf", "Qwen3.5-4B", 4300},
      {"flagship", "gui.onboarding.tier_flagship", "gte-multilingual-base",
       "gte-multilingual-reranker-base", true, "qwen3.5-4b-gguf", "Qwen3.5-4B", 4300},
  };
}

HardwareTierResult classify_hardware_tier(const HardwareProbe& probe,
                                          std::span<const GpuAdapter> adapters) {
  HardwareTierResult r;
  // Rounds to the nearest GB, because machines often report slightly less than their nominal size:
  // 16200 MB gives 16712 / 1024 = 16, where plain division would give 15 and miss the 16 GB
  // thresholds.
  const std::uint64_t memory_gb = (probe.total_memory_mb + 512) / 1024;
  const GpuAdapter* deciding = largest_adapter(adapters, true);
  if (deciding != nullptr) {
    r.is_discrete_gpu = true;
    // A card of 12000 MB or more decides alone, whatever the system memory. Below that, either
    // 2000 MB on the card or 16 GB of system memory is enough for medium: a 1024 MB card with 16
    // GB qualifies, with 8 GB it is low.
    if (deciding->dedicated_mb >= 12000) {
      r.recommended_tier = "flagship";
    } else if (deciding->dedicated_mb >= 2000 || memory_gb >= 16) {
      r.recommended_tier = "medium";
    } else {
      r.recommended_tier = "low";
    }
  } else {
    const std::uint64_t cores = probe.physical_cores;
    // Both conditions must hold: 32 GB with 6 cores falls through to medium, and 64 GB with 2
    // cores ends at low.
    if (memory_gb >= 32 && cores >= 8) {
      r.recommended_tier = "high";
    } else if (memory_gb >= 16 && cores >= 4) {
      r.recommended_tier = "medium";
    } else {
      r.recommended_tier = "low";
    }
    // The tier is already settled here; this second search, now admitting integrated adapters,
    // only finds a name for the description.
    deciding = largest_adapter(adapters, false);
  }
  if (deciding != nullptr && !adapter_is_integrated(*deciding) && deciding->dedicated_mb > 0) {
    r.device_desc = fmt::format("{} ({} MB 显存) · {} GB 内存", deciding->name,
                                deciding->dedicated_mb, memory_gb);
  } else if (deciding != nullptr) {
    r.device_desc = fmt::format("{} · {} GB 内存", deciding->name, memory_gb);
  } else if (!probe.cpu_brand.empty()) {
    r.device_desc = fmt::format("{} · {} GB 内存", probe.cpu_brand, memory_gb);
  } else {
    r.device_desc = fmt::format("{} 核 CPU · {} GB 内存", probe.physical_cores, memory_gb);
  }
  r.tiers = hardware_tier_options();
  return r;
}

std::vector<std::string> gpu_name_tokens(std::string_view name) {
  static constexpr std::string_view kDropped[] = {"amd",    "inc",      "corp",       "intel",
                                                  "nvidia", "graphics", "corporation"};
  const std::string lower = helpers::unicode_lower(name);
  std::vector<std::string> tokens;
  std::string current;
  // Ends the current word. Empty words from neighbouring separators are skipped, and only a whole
  // word is compared with the dropped list, so "incline" survives although it starts with "inc".
  const auto flush = [&] {
    if (!current.empty() &&
        std::find(std::begin(kDropped), std::end(kDropped), current) == std::end(kDropped)) {
      tokens.push_back(current);
    }
    current.clear();
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t begin = pos;
    // next_char moves pos past the character it decodes, so the bytes from begin to pos are that
    // whole character, even when it takes several UTF-8 bytes.
    const char32_t c = text::next_char(lower, pos);
    if (text::is_alphanumeric(c)) {
      current.append(lower, begin, pos - begin);
    } else {
      flush();
    }
  }
  // A name ending in a letter or digit has no separator after it, so its last word is still
  // pending. "Foo-Bar 12GB" yields foo, bar and, through this call, 12gb.
  flush();
  return tokens;
}

}  // namespace lorvex::engine
