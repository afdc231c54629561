// The hardware probe, the rerank setup key, the overrides snapshot and the rerank benchmark.
#include "infra/engine/hardware_facts.h"

#include <sys/utsname.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <sstream>
#include <thread>

#include "core/helpers/unicode_text.h"
#include "infra/common/file_io.h"
#include "infra/engine/benchmark_records.h"
#include "infra/engine/resource_plan.h"

namespace lorvex::engine {
namespace {

// Turns the /proc texts into a probe, the probe into facts with the gaps filled, and the
// configuration into a setup key and an overrides snapshot. The benchmark times a scoring callback
// over eight fixed documents: an untimed wait for the busy check, a warm-up pass, then three
// passes whose median gives the cost per document. Its outcome goes with the setup key into a
// profile, so a stored measurement carries the device, weights, threads and runtime it was taken
// with. Counts that may exceed 32 bits are capped on the way, not wrapped.
std::uint64_t meminfo_field_kib(std::string_view meminfo, std::string_view key) {
  std::istringstream lines{std::string(meminfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must follow the key directly, so "Active" does not match the line "Active(anon):".
    // The size test comes first so that the index stays inside the line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream fields(line.substr(key.size() + 1));
      std::uint64_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
  return 0;
}

// Saturates: 1 << 40 becomes 4294967295, where a plain cast would give 0.
std::uint32_t cap_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4294967295ULL));
}

// The eight phrases the reference documents are built from.
constexpr std::string_view kRerankPhrases[8] = {
    "年假申请需要提前在系统中提交审批",
    "数据库连接失败时应先检查网络与账号权限",
    "开具增值税发票需要准备企业税号与开票信息",
    "订单退款通常在三到五个工作日内原路返回",
    "The quarterly report summarizes revenue and operating costs",
    "Reset your password from the account security page",
    "服务器内存使用率持续升高可能存在内存泄漏",
    "文档修订后需要重新生成检索索引以保持结果一致",
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "年假" with its 6 bytes
// counts as 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The first `limit` characters of a valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the character after the last one wanted, so a multi-byte
      // character is never split. A text with no more than `limit` characters is returned whole.
      if (seen == limit) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

double elapsed_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// The name is built on the first call and kept in a static string, so the returned view stays
// valid for later callers.
std::string_view current_os_name() {
  // The kernel's own name, lower-cased ("linux"), so the facts describe the running system.
  static const std::string name = [] {
    struct utsname u {};
    if (uname(&u) != 0) return std::string("linux");
    return helpers::ascii_lower(u.sysname);
  }();
  return name;
}

HardwareProbe probe_hardware_from(std::string_view cpuinfo, std::string_view meminfo,
                                  std::uint64_t physical_cores) {
  HardwareProbe p;
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  bool brand_taken = false;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    // The blank lines between processor blocks have no colon and end here.
    if (colon == std::string::npos) continue;
    const std::string_view key = helpers::trim_white_space(std::string_view(line).substr(0, colon));
    const std::string_view value =
        helpers::trim_white_space(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      ++p.logical_cores;
    } else if (key == "model name" && !brand_taken) {
      // The flag, not an empty brand, marks the first "model name" as taken, so a later processor
      // cannot replace it even when the first value was blank.
      p.cpu_brand = std::string(value);
      brand_taken = true;
    }
  }
  p.physical_cores = physical_cores;
  // The file gives KiB: 16252928 * 1024 >> 20 is 15872 MB. A missing field stays 0.
  p.total_memory_mb = (meminfo_field_kib(meminfo, "MemTotal") * 1024) >> 20;
  p.available_memory_mb = (meminfo_field_kib(meminfo, "MemAvailable") * 1024) >> 20;
  return p;
}

// A /proc file that cannot be read is parsed as an empty text and leaves zeros behind. On other
// processor families has_avx2 keeps its default of false.
HardwareProbe probe_hardware() {
  HardwareProbe p = probe_hardware_from(common::read_file("/proc/cpuinfo").value_or(std::string()),
                                        common::read_file("/proc/meminfo").value_or(std::string()),
                                        measure_machine().physical_cores);
#if defined(__x86_64__) || defined(__i386__)
  // The compiler's run-time check looks at the processor and at the system's saved AVX state.
  __builtin_cpu_init();
  p.has_avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
  return p;
}

HardwareFacts build_hardware_facts(const HardwareProbe& probe) {
  HardwareFacts f;
  f.os = std::string(current_os_name());
  f.arch = probe.arch;
  f.cpu_brand = probe.cpu_brand;
  f.logical_cores = cap_u32(probe.logical_cores);
  // An unknown count of 0 is replaced by half the logical cores and at least 1: 12 gives 6, and 1
  // gives 1. It reads f.logical_cores, which must be set before this line.
  f.physical_cores = probe.physical_cores != 0 ? cap_u32(probe.physical_cores)
                                               : std::max<std::uint32_t>(f.logical_cores / 2, 1);
  f.total_memory_mb = probe.total_memory_mb;
  f.has_avx2 = probe.has_avx2;
  return f;
}

std::string rerank_device_label(bool uses_gpu, std::string_view gpu_device_id) {
  if (!uses_gpu) return "cpu";
  if (gpu_device_id.empty()) return "gpu:default";
  return "gpu:" + std::string(gpu_device_id);
}

RerankBenchKey rerank_bench_key(const config::GlobalConfig& config, bool uses_gpu,
                                std::uint64_t threads) {
  RerankBenchKey key;
  const std::string& w = config.embedding.local.weights;
  // The comparison is exact, so "FP32", "int4" and the empty text all share the "int8" key.
  key.weights = (w == "fp32" || w == "fp16") ? w : "int8";
  key.ort_version = ort_binding_version();
  key.device = rerank_device_label(uses_gpu, config.performance.gpu_device_id);
  key.threads = cap_u32(threads);
  return key;
}

PerformanceOverrides performance_overrides(const config::GlobalConfig& config) {
  PerformanceOverrides o;
  o.index_threads = config.performance.index_threads;
  o.memory_budget_mb = config.performance.memory_budget_mb;
  o.chat_threads = config.performance.chat_threads;
  o.chat_prefill_chunk = config.performance.chat_prefill_chunk;
  // Letter case is ignored but spaces are not trimmed: "AUTO" counts as automatic, "auto " does
  // not.
  o.vector_precision_auto = helpers::ascii_iequals(config.performance.vector_precision, "auto");
  o.accelerator_auto = helpers::ascii_iequals(config.performance.accelerator, "auto");
  o.rerank_enabled = config.rerank.enabled;
  o.rerank_auto_disable = config.rerank.auto_disable;
  return o;
}

std::vector<std::string> rerank_reference_documents() {
  std::vector<std::string> docs;
  docs.reserve(8);
  for (std::size_t d = 0; d < 8; ++d) {
    std::string text;
    std::size_t chars = 0;
    for (std::size_t k = 0; chars < 500; ++k) {
      // Step 3 has no common factor with 8, so a document goes through all eight phrases before
      // one repeats: document 0 takes 0, 3, 6, 1, 4, 7, 2, 5. Document d opens with phrase d, so
      // no two start alike.
      const std::string_view phrase = kRerankPhrases[(3 * k + d) % 8];
      text += phrase;
      text += "；";
      // The added 1 is the separator, one character of three bytes. The loop may overshoot 500,
      // and first_chars then trims to exactly that length.
      chars += char_count(phrase) + 1;
    }
    docs.push_back(first_chars(text, 500));
  }
  return docs;
}

RerankBenchOutcome run_rerank_benchmark(const RerankScoreFn& score,
                                        const RerankBenchControls& controls) {
  // Relaxed order is enough because the flag carries no other data with it. A null pointer means
  // the run cannot be cancelled.
  const auto cancelled = [&] {
    return controls.cancel != nullptr && controls.cancel->load(std::memory_order_relaxed);
  };
  const auto now = [&] { return controls.clock.now(); };
  // Taken before the documents are built and the warm-up runs, so the 30 seconds cover passes as
  // well as waiting.
  const auto start = now();
  if (cancelled()) return RerankBenchCancelled{};
  const std::vector<std::string> docs = rerank_reference_documents();

  // Waits for the busy check to clear; nothing when a pass may start.
  const auto wait_turn = [&]() -> std::optional<RerankBenchOutcome> {
    for (;;) {
      // Checked before the busy test, so a run past its limit fails even when the engine is idle.
      // A pass already under way is not interrupted.
      if (now() - start >= std::chrono::seconds(30)) {
        return RerankBenchFailed{std::string(kRagProfileTimeout)};
      }
      if (!controls.busy || !controls.busy()) return std::nullopt;
      if (controls.clock.sleep) {
        controls.clock.sleep(std::chrono::milliseconds(50));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (cancelled()) return RerankBenchCancelled{};
    }
  };
  struct Pass {
    double ms = 0;
    std::uint64_t tokens = 0;
  };
  // The clock is read right before and after the scoring call, so waiting never counts towards the
  // time of a pass.
  const auto run_pass = [&]() -> std::expected<Pass, std::string> {
    const auto t0 = now();
    auto scored = score(kRerankBenchQuery, docs);
    const auto t1 = now();
    if (!scored) return std::unexpected(scored.error());
    return Pass{elapsed_ms(t1 - t0), scored->tokens};
  };

  if (auto stop = wait_turn()) return *stop;
  auto warm = run_pass();
  if (!warm) return RerankBenchFailed{warm.error()};
  // Exactly 8000 ms still goes on to the timed passes. Above that the warm-up itself becomes the
  // result, divided by the 8 documents and marked as low confidence.
  if (warm->ms > 8000.0) {
    return RerankBenchMeasured{warm->ms / 8, cap_u32(warm->tokens / 8), true};
  }
  double times[3] = {0, 0, 0};
  std::uint64_t last_tokens = 0;
  for (double& t : times) {
    // wait_turn looks at the flag only after a sleep, so without this check a run that is never
    // busy could not be cancelled between passes.
    if (cancelled()) return RerankBenchCancelled{};
    if (auto stop = wait_turn()) return *stop;
    auto pass = run_pass();
    if (!pass) return RerankBenchFailed{pass.error()};
    t = pass->ms;
    last_tokens = pass->tokens;
  }
  // strong_order is a total order over doubles, NaN included, which std::sort needs of its
  // comparison.
  std::sort(std::begin(times), std::end(times),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const double median = times[1];
  // Times of 100, 110 and 140 ms give 40 / 110 = 0.36, which is low confidence; 100, 110 and 120
  // give 0.18, which is not. A median of 0 skips the division.
  const bool low = median > 0 && (times[2] - times[0]) / median > 0.25;
  return RerankBenchMeasured{median / 8, cap_u32(last_tokens / 8), low};
}

void apply_rerank_outcome(Profile& profile, const RerankBenchOutcome& outcome,
                          const RerankBenchKey& key, std::int64_t tested_at) {
  // Must come before the version is set, or a cancelled run would already have changed the
  // profile.
  if (std::holds_alternative<RerankBenchCancelled>(outcome)) return;
  profile.version = 1;
  if (const auto* failed = std::get_if<RerankBenchFailed>(&outcome)) {
    // The older measurement is dropped too, so after a failure the profile holds a failure code
    // and no speed.
    profile.rerank.reset();
    profile.last_failure = failed->code;
    return;
  }
  const auto& m = std::get<RerankBenchMeasured>(outcome);
  RerankBench bench;
  bench.ms_per_pair_ref = m.ms_per_pair_ref;
  bench.ref_tokens_per_pair = m.ref_tokens_per_pair;
  // Setup fields come from the key, which the caller must have built for the same configuration
  // that was measured.
  bench.device = key.device;
  bench.weights = key.weights;
  bench.rerank_threads = key.threads;
  bench.ort_version = key.ort_version;
  bench.tested_at = tested_at;
  bench.low_confidence = m.low_confidence;
  profile.rerank = bench;
  profile.last_failure.reset();
}

}  // namespace lorvex::engine
