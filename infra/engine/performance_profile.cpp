// The performance profile text: see performance_profile.h.
#include "infra/engine/performance_profile.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"

namespace lorvex::engine {
namespace {

using nlohmann::json;

// Typed members of one record; `ok` turns false at the first rule broken.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader. A value that is not an object
  // starts out failed, which lets callers construct a reader on anything, read the members in
  // sequence and check ok() once at the end.
  explicit Reader(const json& object) : object_(object), ok_(object.is_object()) {}
  bool ok() const { return ok_; }

  const json* find(const char* key) const {
    // After the first failure each lookup returns null, so the typed readers that follow fail too
    // and the record cannot recover. Null therefore means either a missing key or an earlier
    // failure. A key holding JSON null is still found here.
    if (!ok_) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Present and not null.
  const json* present(const char* key) const {
    const json* v = find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  std::string text(const char* key) {
    const json* v = find(key);
    if (v == nullptr || !v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  bool boolean(const char* key) {
    const json* v = find(key);
    if (v == nullptr || !v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  double number(const char* key) {
    const json* v = find(key);
    // Accepts integers as well as fractions, so 12 reads as 12.0. Null is refused, which is why a
    // non-finite value written as null makes its record unreadable.
    if (v == nullptr || !v->is_number()) return fail<double>();
    return v->get<double>();
  }
  template <typename T>
  T integer(const char* key) {
    const json* v = find(key);
    // The check is on how the number was parsed: 4 passes, while 4.0 is a floating-point value and
    // fails, even though it is whole.
    if (v == nullptr || !v->is_number_integer()) return fail<T>();
    // nlohmann::json's parser stores integers without a minus sign as unsigned. Comparing in 64
    // bits before the cast stops silent wrapping: for uint32_t, 4294967295 passes and 4294967296
    // fails.
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail<T>();
      return static_cast<T>(n);
    }
    const auto n = v->get<std::int64_t>();
    // For parsed text this path sees numbers written with a minus sign, so only the lower bound
    // matters. With an unsigned T the minimum is 0, and -1 fails instead of wrapping to a huge
    // value.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return fail<T>();
    return static_cast<T>(n);
  }
  // Missing or null reads as none; another type breaks the record.
  std::optional<std::string> optional_text(const char* key) {
    const json* v = present(key);
    // Also taken when the record has already failed, so an empty result alone does not show that
    // the key was absent; ok() still has to be checked.
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail<std::optional<std::string>>();
    return v->get<std::string>();
  }

  template <typename T>
  T fail() {
    ok_ = false;
    // The value-initialized result is only a placeholder that lets the caller carry on; the record
    // builders discard it when ok() is false.
    return T{};
  }

 private:
  const json& object_;
  bool ok_;
};

std::optional<HardwareFacts> read_facts(const json& v) {
  Reader r(v);
  HardwareFacts f;
  f.os = r.text("os");
  f.arch = r.text("arch");
  f.cpu_brand = r.text("cpuBrand");
  f.physical_cores = r.integer<std::uint32_t>("physicalCores");
  f.logical_cores = r.integer<std::uint32_t>("logicalCores");
  f.total_memory_mb = r.integer<std::uint64_t>("totalMemoryMb");
  f.has_avx2 = r.boolean("hasAvx2");
  // One check covers the seven reads above, because a failure sticks. Keys not asked for are not
  // looked at, so extra ones do no harm.
  if (!r.ok()) return std::nullopt;
  return f;
}

std::optional<RerankBench> read_rerank(const json& v) {
  Reader r(v);
  RerankBench b;
  b.ms_per_pair_ref = r.number("msPerPairRef");
  b.ref_tokens_per_pair = r.integer<std::uint32_t>("refTokensPerPair");
  b.device = r.text("device");
  b.weights = r.text("weights");
  b.rerank_threads = r.integer<std::uint32_t>("rerankThreads");
  b.ort_version = r.text("ortVersion");
  b.tested_at = r.integer<std::int64_t>("testedAt");
  b.low_confidence = r.boolean("lowConfidence");
  if (!r.ok()) return std::nullopt;
  return b;
}

std::optional<ChatBench> read_chat(const json& v) {
  Reader r(v);
  ChatBench b;
  b.threads = r.integer<std::uint32_t>("threads");
  b.prefill_chunk = r.integer<std::uint32_t>("prefillChunk");
  b.default_ms = r.number("defaultMs");
  b.best_ms = r.number("bestMs");
  b.model_sha = r.text("modelSha");
  b.ort_version = r.text("ortVersion");
  b.tested_at = r.integer<std::int64_t>("testedAt");
  b.low_confidence = r.boolean("lowConfidence");
  if (!r.ok()) return std::nullopt;
  return b;
}

std::optional<LlamaDeviceBench> read_device(const json& v) {
  Reader r(v);
  LlamaDeviceBench d;
  d.key = r.text("key");
  // The card key may be missing, in which case the member keeps its default. Once present it must
  // be a string: find also returns a null value, and text() then fails the record, unlike
  // optional_text.
  if (r.find("card") != nullptr) d.card = r.text("card");
  d.name = r.text("name");
  d.prefill_tps = r.number("prefillTps");
  d.decode_tps = r.number("decodeTps");
  d.verdict = r.text("verdict");
  if (!r.ok()) return std::nullopt;
  return d;
}

std::optional<LlamaBench> read_llama(const json& v) {
  Reader r(v);
  LlamaBench b;
  b.runtime = r.text("runtime");
  b.model_sha = r.text("modelSha");
  b.device = r.text("device");
  b.cpu_reason = r.optional_text("cpuReason");
  b.n_ubatch = r.integer<std::uint32_t>("nUbatch");
  b.threads = r.integer<std::uint32_t>("threads");
  b.prefill_tps = r.number("prefillTps");
  b.decode_tps = r.number("decodeTps");
  b.cpu_prefill_tps = r.number("cpuPrefillTps");
  b.cpu_decode_tps = r.number("cpuDecodeTps");
  const json* devices = r.find("devices");
  // An earlier failure also ends here, since find returns null once the reader has failed. An
  // empty array is accepted and leaves the device list empty.
  if (devices == nullptr || !devices->is_array()) return std::nullopt;
  for (const json& d : *devices) {
    auto device = read_device(d);
    // One unreadable device rejects the whole llama record, and through optional_record the whole
    // profile; entries are not skipped.
    if (!device) return std::nullopt;
    b.devices.push_back(std::move(*device));
  }
  b.tested_at = r.integer<std::int64_t>("testedAt");
  b.low_confidence = r.boolean("lowConfidence");
  if (!r.ok()) return std::nullopt;
  return b;
}

// An optional record: missing or null is none; anything else must read.
template <typename T, typename F>
bool optional_record(const Reader& r, const char* key, std::optional<T>& out, F read) {
  // A reader that has already failed yields null here too, and the function would then report
  // success. The caller must therefore check r.ok() before calling it.
  const json* v = r.present(key);
  if (v == nullptr) return true;
  // The record has its own reader, so a failure inside it shows up in the return value and not in
  // r.ok().
  out = read(*v);
  return out.has_value();
}

const char* boolean(bool value) { return value ? "true" : "false"; }

std::string facts_json(const HardwareFacts& f) {
  // Keys are spelled out by hand and must match those in read_facts. Key order fixes the written
  // text but does not matter for reading, which looks members up by name.
  return R"({"os":)" + common::json_quoted(f.os) + R"(,"arch":)" + common::json_quoted(f.arch) +
         R"(,"cpuBrand":)" + common::json_quoted(f.cpu_brand) + R"(,"physicalCores":)" +
         std::to_string(f.physical_cores) + R"(,"logicalCores":)" +
         std::to_string(f.logical_cores) + R"(,"totalMemoryMb":)" +
         std::to_string(f.total_memory_mb) + R"(,"hasAvx2":)" + boolean(f.has_avx2) + "}";
}

std::string rerank_json(const RerankBench& b) {
  return R"({"msPerPairRef":)" + common::json_number(b.ms_per_pair_ref) +
         R"(,"refTokensPerPair":)" + std::to_string(b.ref_tokens_per_pair) + R"(,"device":)" +
         common::json_quoted(b.device) + R"(,"weights":)" + common::json_quoted(b.weights) +
         R"(,"rerankThreads":)" + std::to_string(b.rerank_threads) + R"(,"ortVersion":)" +
         common::json_quoted(b.ort_version) + R"(,"testedAt":)" + std::to_string(b.tested_at) +
         R"(,"lowConfidence":)" + boolean(b.low_confidence) + "}";
}

std::string chat_json(const ChatBench& b) {
  return R"({"threads":)" + std::to_string(b.threads) + R"(,"prefillChunk":)" +
         std::to_string(b.prefill_chunk) + R"(,"defaultMs":)" + common::json_number(b.default_ms) +
         R"(,"bestMs":)" + common::json_number(b.best_ms) + R"(,"modelSha":)" +
         common::json_quoted(b.model_sha) + R"(,"ortVersion":)" +
         common::json_quoted(b.ort_version) + R"(,"testedAt":)" + std::to_string(b.tested_at) +
         R"(,"lowConfidence":)" + boolean(b.low_confidence) + "}";
}

std::string llama_json(const LlamaBench& b) {
  std::string devices = "[";
  for (std::size_t i = 0; i < b.devices.size(); ++i) {
    const LlamaDeviceBench& d = b.devices[i];
    // The comma goes before each entry except the first, so an empty list becomes "[]", which
    // read_llama accepts.
    if (i > 0) devices += ",";
    // The card is written even when empty, so an entry that was read without one gains "card":""
    // when saved again.
    devices += R"({"key":)" + common::json_quoted(d.key) + R"(,"card":)" +
               common::json_quoted(d.card) + R"(,"name":)" + common::json_quoted(d.name) +
               R"(,"prefillTps":)" + common::json_number(d.prefill_tps) + R"(,"decodeTps":)" +
               common::json_number(d.decode_tps) + R"(,"verdict":)" +
               common::json_quoted(d.verdict) + "}";
  }
  devices += "]";
  return R"({"runtime":)" + common::json_quoted(b.runtime) + R"(,"modelSha":)" +
         common::json_quoted(b.model_sha) + R"(,"device":)" + common::json_quoted(b.device) +
         R"(,"cpuReason":)" +
         (b.cpu_reason ? common::json_quoted(*b.cpu_reason) : std::string("null")) +
         R"(,"nUbatch":)" + std::to_string(b.n_ubatch) + R"(,"threads":)" +
         std::to_string(b.threads) + R"(,"prefillTps":)" + common::json_number(b.prefill_tps) +
         R"(,"decodeTps":)" + common::json_number(b.decode_tps) + R"(,"cpuPrefillTps":)" +
         common::json_number(b.cpu_prefill_tps) + R"(,"cpuDecodeTps":)" +
         common::json_number(b.cpu_decode_tps) + R"(,"devices":)" + devices + R"(,"testedAt":)" +
         std::to_string(b.tested_at) + R"(,"lowConfidence":)" + boolean(b.low_confidence) + "}";
}

template <typename T, typename F>
std::string optional_json(const std::optional<T>& value, F write) {
  // The writer runs only when there is a value. Absent records become null, which optional_record
  // and optional_text read back as none.
  return value ? write(*value) : std::string("null");
}

}  // namespace

std::optional<Profile> read_performance_profile(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Repeated keys have to be rejected during parsing, because a finished JSON object holds one
  // value per key and would no longer show the repeat.
  const auto doc = common::parse_json_no_repeats(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Reader r(*doc);
  Profile p;
  p.version = r.integer<std::uint32_t>("version");
  const json* facts = r.find("facts");
  // Only a missing key is caught here. Facts given as null or as another type are refused by
  // read_facts, whose reader requires an object.
  if (!r.ok() || facts == nullptr) return std::nullopt;
  auto read = read_facts(*facts);
  if (!read) return std::nullopt;
  p.facts = std::move(*read);
  p.last_failure = r.optional_text("lastFailure");
  // The r.ok() test must stay first: it catches a wrongly typed version or lastFailure before
  // optional_record could take the failed reader's null for an absent record.
  if (!r.ok() || !optional_record(r, "rerank", p.rerank, read_rerank) ||
      !optional_record(r, "chat", p.chat, read_chat) ||
      !optional_record(r, "llama", p.llama, read_llama)) {
    return std::nullopt;
  }
  return p;
}

std::string serialize_performance_profile(const Profile& p) {
  // The order is part of the stored text: lastFailure sits between rerank and chat. A new member
  // needs its key both here and in read_performance_profile, or it is lost on the next load.
  return R"({"version":)" + std::to_string(p.version) + R"(,"facts":)" + facts_json(p.facts) +
         R"(,"rerank":)" + optional_json(p.rerank, rerank_json) + R"(,"lastFailure":)" +
         optional_json(p.last_failure,
                       [](const std::string& t) { return common::json_quoted(t); }) +
         R"(,"chat":)" + optional_json(p.chat, chat_json) + R"(,"llama":)" +
         optional_json(p.llama, llama_json) + "}";
}

void write_hardware_profile(std::string& hardware_profile, const std::optional<Profile>& profile) {
  // The empty string written for no profile is what read_performance_profile turns back into
  // nullopt.
  hardware_profile = profile ? serialize_performance_profile(*profile) : std::string();
}

std::optional<Profile> stored_profile_for_machine(const std::optional<Profile>& stored,
                                                  const HardwareFacts& facts) {
  // Presence is tested first because same_machine receives the dereferenced profile.
  if (!stored || !profile::same_machine(*stored, facts)) return std::nullopt;
  return stored;
}

}  // namespace lorvex::engine
