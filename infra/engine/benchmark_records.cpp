// Reading and re-judging GPU benchmark records.
#include "infra/engine/benchmark_records.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/chat_models.h"
#include "infra/catalog/json_reading.h"
#include "infra/catalog/model_registry.h"
#include "infra/common/json_text.h"

namespace lorvex::engine {
namespace {

// The version of the binding layer the records name. Records carry it so that a change of the
// binding makes the probe measure again; it is the label the desktop program has always
// written, so records in existing configuration files stay valid.
constexpr std::string_view kBindingVersion = "2.0.0-rc.13";

// Accepts only when the ratio can be trusted: a zero or negative CPU rate gives no base to compare
// with, and a NaN in either rate makes its comparison false, so these cases get the reason code
// too. The bound is inclusive: with a CPU rate of 10, a GPU rate of 15 passes and 14.9 does not.
std::optional<std::string> speedup_verdict(double cpu_cps, double gpu_cps) {
  if (cpu_cps > 0 && gpu_cps >= kGpuMinSpeedup * cpu_cps) return std::nullopt;
  return "speedup_below_threshold";
}

// One bad member refuses the whole record, and parse_benchmark_records then refuses the whole
// text. The boolean given to the readers says whether the member must be present; an absent
// optional one leaves the default that was set before the call.
std::optional<BenchmarkRecord> read_record(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  BenchmarkRecord r;
  // Stays as it is when the record has no model member, so such a record counts as an embedding
  // one.
  std::string model = "embedding";
  double min_cosine = 0;
  double max_diff = 0;
  if (!common::read_text_member(o, "key", true, r.key) ||
      !common::read_text_member(o, "model", false, model) ||
      !common::read_text_member(o, "modelId", false, r.model_id) ||
      !common::read_text_member(o, "deviceId", true, r.device_id) ||
      !common::read_text_member(o, "deviceName", true, r.device_name) ||
      !common::read_text_member(o, "weights", true, r.weights) ||
      !common::read_text_member(o, "reason", true, r.reason) ||
      !common::read_number_member(o, "cpuCps", true, r.cpu_cps) ||
      !common::read_number_member(o, "gpuCps", true, r.gpu_cps) ||
      !common::read_number_member(o, "minCosine", true, min_cosine) ||
      !common::read_number_member(o, "maxDiff", false, max_diff)) {
    return std::nullopt;
  }
  if (model == "embedding") {
    r.model = BenchmarkModelKind::embedding;
  } else if (model == "reranker") {
    r.model = BenchmarkModelKind::reranker;
  } else if (model == "chat") {
    r.model = BenchmarkModelKind::chat;
  } else {
    // Role words must match exactly, so "Embedding" is refused and not read as the default role.
    return std::nullopt;
  }
  auto enabled = o.find("enabled");
  if (enabled == o.end() || !enabled->is_boolean()) return std::nullopt;
  r.enabled = enabled->get<bool>();
  auto tested = o.find("testedAt");
  if (tested == o.end() || !tested->is_number_integer()) return std::nullopt;
  // The JSON library holds non-negative integers as unsigned 64-bit values. Without this test
  // 9223372036854775808 would wrap to a negative time in the signed read below. Negative integers
  // such as -3 skip the test and are accepted.
  if (tested->is_number_unsigned() &&
      tested->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  r.tested_at = tested->get<std::int64_t>();
  // The acceptance thresholds are floats, so the stored doubles are narrowed before they meet
  // them; a stored 0.999 then equals 0.999F and is not refused over a rounding difference.
  r.min_cosine = static_cast<float>(min_cosine);
  r.max_diff = static_cast<float>(max_diff);
  return r;
}

// Returns a reference into ids, so the result must not outlive that object. Embedding leaves the
// switch and shares the final return.
const std::string& id_of(const ResolvedModelIds& ids, BenchmarkModelKind kind) {
  switch (kind) {
    case BenchmarkModelKind::reranker:
      return ids.reranker;
    case BenchmarkModelKind::chat:
      return ids.chat;
    case BenchmarkModelKind::embedding:
      break;
  }
  return ids.embedding;
}

}  // namespace

std::string ort_binding_version() { return std::string(kBindingVersion); }
std::string ort_version_label() { return "ort=" + std::string(kBindingVersion) + "|directml"; }

// Consistency is judged before speed, so a GPU that fails both gets the consistency code. That
// order matters later, because read_gpu_benchmarks chooses the records to judge again by their
// stored reason.
std::optional<std::string> judge_embedding_gpu_benchmark(double cpu_cps, double gpu_cps,
                                                         float min_cosine,
                                                         std::string_view weights) {
  // The weight name is compared without regard to case, so "INT8" also gets the lower limit: a
  // cosine of 0.995 passes for it but fails for "fp16".
  const float threshold =
      helpers::ascii_iequals(weights, "int8") ? kGpuMinCosineInt8 : kGpuMinCosine;
  // NaN needs its own test, since NaN < threshold is false and would let the result through to the
  // speed check.
  if (std::isnan(min_cosine) || min_cosine < threshold) return "consistency_below_threshold";
  return speedup_verdict(cpu_cps, gpu_cps);
}

std::optional<std::string> judge_rerank_gpu_benchmark(double cpu_cps, double gpu_cps,
                                                      float max_diff, std::string_view weights) {
  const float threshold =
      helpers::ascii_iequals(weights, "int8") ? kGpuMaxRerankDiffInt8 : kGpuMaxRerankDiff;
  // The finite test catches NaN, which is not greater than anything. A difference equal to the
  // threshold still passes.
  if (!std::isfinite(max_diff) || max_diff > threshold) return "score_drift_above_threshold";
  return speedup_verdict(cpu_cps, gpu_cps);
}

// The roles are resolved independently: a failed lookup leaves only its own id empty, and
// read_gpu_benchmarks then drops the records of that role.
ResolvedModelIds resolved_model_ids(const config::GlobalConfig& config) {
  ResolvedModelIds ids;
  if (auto e = catalog::resolve_embedding_model(config); e && *e) ids.embedding = (*e)->model_id;
  if (auto r = catalog::resolve_reranker_model(config.rerank.model); r && *r) {
    ids.reranker = (*r)->model_id;
  } else if (auto reg = catalog::embedding_model_registry(); reg && *reg) {
    // The configured reranker did not resolve, so the registry's own choice is used, but only if
    // its id is really among the listed rerank models; otherwise the id stays empty.
    for (const auto& m : (*reg)->rerank_models) {
      if (m && m->model_id == (*reg)->reranker) {
        ids.reranker = m->model_id;
        break;
      }
    }
  }
  if (auto c = catalog::chat_model_registry(); c && *c) ids.chat = (*c)->model_id;
  return ids;
}

std::optional<std::vector<BenchmarkRecord>> parse_benchmark_records(std::string_view text) {
  auto doc =
      catalog::parse_json_text(text, [](catalog::JsonPath, std::string_view) { return true; });
  // Only an array is accepted at the top level. "[]" gives an empty list, which callers can tell
  // apart from the nothing returned for a refused text.
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<BenchmarkRecord> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    auto r = read_record(item);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Empty and refused texts both give an empty list. Kept records stay in their stored order, and
// those already enabled pass through without a new judgement.
std::vector<BenchmarkRecord> read_gpu_benchmarks(std::string_view text,
                                                 const ResolvedModelIds& ids) {
  const std::string label = ort_version_label();
  if (text.empty()) return {};
  auto records = parse_benchmark_records(text);
  if (!records) return {};
  std::vector<BenchmarkRecord> out;
  for (auto& r : *records) {
    const std::string& id = id_of(ids, r.model);
    // An absent modelId reads as an empty string and would equal the id of an unresolved role,
    // hence the separate test for an empty id.
    if (r.key != label || id.empty() || r.model_id != id) continue;
    if (!r.enabled) {
      // The outer optional says whether a judge ran at all, the inner one holds its answer. Set
      // outside and empty inside means accepted now; empty outside means the stored verdict
      // stands, as for speed failures.
      std::optional<std::optional<std::string>> verdict;
      if (r.model == BenchmarkModelKind::embedding && r.reason == "consistency_below_threshold") {
        verdict = judge_embedding_gpu_benchmark(r.cpu_cps, r.gpu_cps, r.min_cosine, r.weights);
      } else if (r.model == BenchmarkModelKind::reranker &&
                 r.reason == "score_drift_above_threshold") {
        verdict = judge_rerank_gpu_benchmark(r.cpu_cps, r.gpu_cps, r.max_diff, r.weights);
      }
      // A new refusal changes nothing, even if its reason differs: INT8 with cosine 0.995 and
      // rates 10 and 12 now fails on speed, yet the record keeps its consistency code.
      if (verdict && !verdict->has_value()) {
        r.enabled = true;
        r.reason.clear();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lorvex::engine

namespace lorvex::engine {
namespace {

// These words must stay the same as those read_record accepts, or one written record would make
// the whole stored text unreadable.
std::string_view benchmark_kind_word(BenchmarkModelKind kind) {
  switch (kind) {
    case BenchmarkModelKind::reranker:
      return "reranker";
    case BenchmarkModelKind::chat:
      return "chat";
    case BenchmarkModelKind::embedding:
      break;
  }
  return "embedding";
}

}  // namespace

std::string serialize_gpu_benchmarks(const std::vector<BenchmarkRecord>& records) {
  using common::json_number;
  using common::json_quoted;
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BenchmarkRecord& r = records[i];
    if (i > 0) out += ',';
    out += R"({"key":)" + json_quoted(r.key) + R"(,"model":)" +
           json_quoted(benchmark_kind_word(r.model)) + R"(,"modelId":)" + json_quoted(r.model_id) +
           R"(,"deviceId":)" + json_quoted(r.device_id) + R"(,"deviceName":)" +
           json_quoted(r.device_name) + R"(,"weights":)" + json_quoted(r.weights) +
           R"(,"enabled":)" + (r.enabled ? "true" : "false") + R"(,"reason":)" +
           json_quoted(r.reason) + R"(,"cpuCps":)" + json_number(r.cpu_cps) + R"(,"gpuCps":)" +
           json_number(r.gpu_cps) + R"(,"minCosine":)" + json_number(r.min_cosine) +
           R"(,"maxDiff":)" + json_number(r.max_diff) + R"(,"testedAt":)" +
           std::to_string(r.tested_at) + "}";
  }
  return out + "]";
}

// Reading through read_gpu_benchmarks also drops records of another binding label or model id, and
// verdicts that were turned to enabled there are written back.
void prune_gpu_benchmarks(config::PerformanceConfig& performance, const ResolvedModelIds& ids,
                          std::uint8_t weight_variant) {
  static constexpr std::string_view kWeightNames[] = {"fp32", "fp16", "int8"};
  // The bound keeps the index inside the table of three names.
  const std::string_view wanted = weight_variant < 3 ? kWeightNames[weight_variant] : "";
  std::vector<BenchmarkRecord> kept;
  for (auto& r : read_gpu_benchmarks(performance.gpu_benchmark_cache, ids)) {
    if (r.model == BenchmarkModelKind::chat || r.weights == wanted) kept.push_back(std::move(r));
  }
  performance.gpu_benchmark_cache = kept.empty() ? std::string() : serialize_gpu_benchmarks(kept);
}

}  // namespace lorvex::engine
