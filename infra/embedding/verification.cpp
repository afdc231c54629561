// Model verification, the canary and the model download order. File metadata is read with
// lstat, so a symbolic link in place of a needed file is never trusted through the stamp (and
// `file_matches` judges what it points to only when the files are hashed).
#include "infra/embedding/verification.h"

#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/sha256.h"
#include "infra/common/app_home.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/download/download_request.h"
#include "infra/download/file_checks.h"
#include "infra/download/file_download.h"
#include "infra/download/small_file.h"
#include "infra/download/verified_stamp.h"

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

// One mebibyte. The same cap bounds the manifest on disk and the one fetched over the network, so
// a manifest that can be downloaded can also be verified afterwards.
constexpr std::uint64_t kManifestCap = 1048576;
// The query must score at least this much higher with the related text than with the unrelated
// one: 0.62 against 0.50 passes with 0.12, while 0.55 against 0.50 fails with 0.05.
constexpr float kCanaryMinMargin = 0.08f;
constexpr float kCanaryNormLow = 0.999f;
constexpr float kCanaryNormHigh = 1.001f;
// Lowest dot product accepted between two embeddings of the same query. It sits just under 1 to
// leave room for small floating-point differences between runs.
constexpr float kCanaryMinRepeat = 0.9999f;

// Used when the engine's model is the one in the registry's English role. The first entry of
// either table also serves as the repeat test, so neither table may be empty.
constexpr CanaryTriple kEnglish[] = {
    {"how to reset my password", "password reset steps", "best pizza recipe"},
    {"server cannot connect to the database", "how to troubleshoot a database connection failure",
     "how to cook braised pork"},
    {"what documents are needed to issue an invoice", "materials required for invoicing",
     "football match rules"},
    {"how long does an order refund take", "refunds usually arrive within a few days",
     "how to learn the piano"},
};
constexpr CanaryTriple kMixed[] = {
    {"如何申请年假", "年假申请流程是什么", "今天天气怎么样"},
    {"服务器无法连接数据库", "数据库连接失败怎么排查", "红烧肉的做法"},
    {"发票开具需要哪些资料", "开发票要准备什么材料", "足球比赛规则"},
    {"how to reset my password", "password reset steps", "best pizza recipe"},
    {"订单退款多久到账", "退款一般几天到账", "如何学习钢琴"},
};

using catalog::integrity_failure;
EngineError canary_failed() { return catalog::engine_error(kRagModelCanaryFailed); }

// Stops at the shorter vector, so unequal lengths are not reported here. For vectors of length 1
// the result is their cosine similarity.
float dot(const Vector& a, const Vector& b) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

bool unit_length(const Vector& v) {
  const float n = std::sqrt(dot(v, v));
  // A NaN component makes both comparisons false, so a broken vector fails the test instead of
  // slipping through.
  return n >= kCanaryNormLow && n <= kCanaryNormHigh;
}

std::expected<std::string, EngineError> english_role_model() {
  auto registry = catalog::embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->embed_en;
}

}  // namespace

// Keeps the manifest's order and drops only the weights of the other precisions. For a manifest
// with a tokenizer file and fp32 and int8 weights, asking for int8 returns the tokenizer file and
// the int8 weights.
std::vector<onnx::ManifestFile> files_for_precision(const onnx::Manifest& manifest,
                                                    onnx::WeightVariant precision) {
  const std::string weights[] = {onnx::weight_file_name(manifest, onnx::WeightVariant::fp32),
                                 onnx::weight_file_name(manifest, onnx::WeightVariant::fp16),
                                 onnx::weight_file_name(manifest, onnx::WeightVariant::int8)};
  const std::string wanted = onnx::weight_file_name(manifest, precision);
  std::vector<onnx::ManifestFile> out;
  for (const auto& f : manifest.files) {
    const bool is_weight = f.name == weights[0] || f.name == weights[1] || f.name == weights[2];
    if (!is_weight || f.name == wanted) out.push_back(f);
  }
  return out;
}

// A precision the manifest does not list falls back to the first one it does list. The result is
// empty only when no weights are listed, which both callers treat as an integrity failure.
// Verification and download share this choice, so they agree on the files needed.
std::optional<onnx::WeightVariant> choose_precision(const onnx::Manifest& manifest,
                                                    onnx::WeightVariant wanted) {
  const auto listed = onnx::available_weight_variants(manifest);
  if (std::find(listed.begin(), listed.end(), wanted) != listed.end()) return wanted;
  if (listed.empty()) return std::nullopt;
  return listed.front();
}

// The stamp is only a shortcut, so every failure here ends quietly; without a usable stamp,
// verify_model_files hashes the files again. The function itself hashes nothing, so callers must
// have established the content of the needed files first.
void write_model_stamp(const fs::path& folder, std::string_view manifest_sha256,
                       std::span<const onnx::ManifestFile> needed) {
  std::vector<VerifiedFileStamp> candidates;
  if (auto text = common::read_file(folder / kVerifiedStampName)) {
    auto old = parse_verified_stamp(*text);
    // Old entries count only under the same manifest digest, since another manifest may give the
    // same file name different content.
    if (old && old->schema == 1 && old->manifest_sha256 == manifest_sha256) {
      candidates = std::move(old->files);
    }
  }
  VerifiedStamp stamp;
  stamp.manifest_sha256 = std::string(manifest_sha256);
  for (const auto& entry : needed) {
    auto facts = download::regular_file_facts(folder / entry.name);
    // One needed file without facts abandons the whole stamp and leaves the old one in place.
    if (!facts) return;
    // The size comes from the manifest and the modification time from the disk. Verification later
    // compares both with the file as it is then.
    stamp.files.push_back({entry.name, entry.size, facts->modified_nanos});
  }
  // Marks where the new entries end. The loop below appends to the same list, and old entries need
  // comparing only with the new ones, which win when names are equal.
  const std::size_t fresh = stamp.files.size();
  for (const auto& c : candidates) {
    bool named = false;
    for (std::size_t i = 0; i < fresh; ++i) named |= stamp.files[i].name == c.name;
    if (named) continue;
    auto facts = download::regular_file_facts(folder / c.name);
    // An old entry survives only if its file is unchanged since it was stamped. That way, checking
    // int8 weights does not discard the record of fp32 weights checked earlier, and switching back
    // needs no new hashing.
    if (facts && facts->size == c.size && facts->modified_nanos == c.modified_nanos) {
      stamp.files.push_back(c);
    }
  }
  // Written beside the final name and then renamed, so a reader finds either the old stamp or the
  // complete new one, not a half-written file.
  const fs::path tmp = folder / ".verified.tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return;
    const std::string body = serialize_verified_stamp(stamp);
    const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result matters too, because buffered data may fail to reach the disk only at that point.
    if (std::fclose(f) != 0 || !ok) return;
  }
  std::error_code ec;
  fs::rename(tmp, folder / kVerifiedStampName, ec);
}

// Works from cheap to costly: manifest digest, then stamp, then hashing each needed file. "Absent"
// means that something is missing or belongs to another manifest; "error" means that the manifest
// with the expected digest is unusable or that a file's content is wrong.
ModelState verify_model_files(const fs::path& folder, std::string_view expected_manifest_sha256,
                              onnx::WeightVariant wanted) {
  const ModelState absent{ModelStateKind::absent, std::nullopt};
  const fs::path manifest_path = folder / "manifest.json";
  std::error_code ec;
  const auto manifest_size = fs::file_size(manifest_path, ec);
  // The size is tested before reading, so an oversized file is not loaded into memory.
  if (ec || manifest_size > kManifestCap) return absent;
  auto bytes = common::read_file(manifest_path);
  if (!bytes) return absent;
  const std::string digest = base::sha256_hex(*bytes);
  // A different digest is reported as absent, not as an error: the folder simply does not hold the
  // expected model, for example after the registry moved to another revision.
  if (digest != expected_manifest_sha256) return absent;
  auto manifest = onnx::parse_model_manifest(*bytes);
  if (!manifest) return ModelState{ModelStateKind::error, manifest.error()};
  auto precision = choose_precision(*manifest, wanted);
  if (!precision) return ModelState{ModelStateKind::error, integrity_failure()};
  const auto needed = files_for_precision(*manifest, *precision);

  if (auto text = common::read_file(folder / kVerifiedStampName)) {
    auto stamp = parse_verified_stamp(*text);
    // The stamp must name the digest just computed, so a stamp left over from another manifest
    // vouches for nothing.
    bool vouches = stamp && stamp->schema == 1 && stamp->manifest_sha256 == digest;
    for (std::size_t i = 0; vouches && i < needed.size(); ++i) {
      const auto& entry = needed[i];
      auto it = std::find_if(stamp->files.begin(), stamp->files.end(),
                             [&entry](const VerifiedFileStamp& s) { return s.name == entry.name; });
      auto facts = download::regular_file_facts(folder / entry.name);
      // The size on disk must equal both the manifest's and the stamp's, and the time must equal
      // the stamped one. A file that was merely touched fails the time test, and then all needed
      // files are hashed below.
      vouches = it != stamp->files.end() && facts && facts->size == entry.size &&
                facts->size == it->size && facts->modified_nanos == it->modified_nanos;
    }
    if (vouches) return ModelState{ModelStateKind::ready, std::nullopt};
  }

  for (const auto& entry : needed) {
    const fs::path path = folder / entry.name;
    // A link or directory in place of the file is missing, whatever it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return absent;
    switch (download::file_matches(path, entry.size, entry.sha256)) {
      case download::FileMatch::missing:
        return absent;
      case download::FileMatch::different:
        // Dropping the stamp makes later checks hash the files again. A failed removal is ignored,
        // as the error is returned either way.
        fs::remove(folder / kVerifiedStampName, ec);
        return ModelState{ModelStateKind::error, integrity_failure()};
      case download::FileMatch::matching:
        break;
    }
  }
  // Reached only after each needed file has matched its hash, so the next check can take the short
  // path.
  write_model_stamp(folder, digest, needed);
  return ModelState{ModelStateKind::ready, std::nullopt};
}

// A change of either the embedding space or the manifest gives a new key and so a new canary run.
// For "s" and "abc" the key is "s|abc|v1".
std::string canary_cache_key(std::string_view space_id, std::string_view manifest_sha256) {
  return std::string(space_id) + "|" + std::string(manifest_sha256) + "|v1";
}

std::span<const CanaryTriple> canary_triples(bool english) {
  if (english) return kEnglish;
  return kMixed;
}

std::expected<void, EngineError> run_canary_queries(
    EmbeddingEngine& engine, const std::expected<std::string, EngineError>& english_model_id) {
  // Without the English model's id the right table cannot be chosen, so the canary fails instead
  // of picking one.
  if (!english_model_id) return std::unexpected(canary_failed());
  const EmbeddingIdentity identity = engine.identity();
  const auto triples = canary_triples(identity.model_id == *english_model_id);
  const std::size_t d = static_cast<std::size_t>(identity.dimensions);
  const std::atomic<bool> never{false};
  for (const CanaryTriple& t : triples) {
    auto q = engine.embed_query(t.query);
    if (!q) return std::unexpected(canary_failed());
    // The order matters: the result at 0 is read as the related text and the result at 1 as the
    // unrelated one.
    const std::string pair[] = {std::string(t.related), std::string(t.unrelated)};
    auto passages = engine.embed_batch(pair, never);
    if (!passages || passages->size() != 2) return std::unexpected(canary_failed());
    const Vector& r = (*passages)[0];
    const Vector& u = (*passages)[1];
    // Lengths are compared before any dot product, because dot() would silently ignore surplus
    // components.
    if (d == 0 || q->size() != d || r.size() != d || u.size() != d) {
      return std::unexpected(canary_failed());
    }
    if (!unit_length(*q) || !unit_length(r) || !unit_length(u)) {
      return std::unexpected(canary_failed());
    }
    // Written as a negated "at least" so that a NaN difference counts as a failure; a plain "less
    // than" would let it pass.
    if (!(dot(*q, r) - dot(*q, u) >= kCanaryMinMargin)) return std::unexpected(canary_failed());
  }
  // Embeds one query twice to catch an engine whose output varies between runs, which the triples
  // alone could miss.
  auto a = engine.embed_query(triples.front().query);
  auto b = engine.embed_query(triples.front().query);
  if (!a || !b || std::min(a->size(), b->size()) == 0 || !(dot(*a, *b) >= kCanaryMinRepeat)) {
    return std::unexpected(canary_failed());
  }
  return {};
}

std::expected<void, EngineError> run_canary_queries(EmbeddingEngine& engine) {
  return run_canary_queries(engine, english_role_model());
}

std::expected<void, EngineError> check_model_canary(
    EmbeddingEngine& engine, std::string_view key,
    const std::expected<std::string, EngineError>& english_model_id) {
  auto home = common::app_home_dir();
  // Without a home folder there is no place for the cache, so the canary runs on each call.
  if (!home) return run_canary_queries(engine, english_model_id);
  const fs::path cache = *home / "cache" / kCanaryCacheName;
  if (auto text = common::read_file(cache)) {
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    // The cache holds a single key, so checking another model replaces the entry. Unreadable JSON
    // is not an object and counts as a miss. On a hit the engine is not called, and an error in
    // english_model_id goes unnoticed.
    if (doc.is_object() && doc.contains("key") && doc["key"].is_string() &&
        doc["key"].get<std::string>() == key) {
      return {};
    }
  }
  // A failure is not written to the cache, so the next call tries the queries again.
  if (auto passed = run_canary_queries(engine, english_model_id); !passed) {
    return std::unexpected(canary_failed());
  }
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (!ec) {
    // The replace handler keeps dump from throwing on a key that is not valid UTF-8. Such a key
    // would be stored altered and would not match next time, which costs only another run.
    const std::string body = nlohmann::json{{"key", std::string(key)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)common::write_file_atomic(cache, body);
  }
  return {};
}

std::expected<void, EngineError> check_model_canary(EmbeddingEngine& engine, std::string_view key) {
  return check_model_canary(engine, key, english_role_model());
}

std::expected<http::SharedHttpAgent, EngineError> model_download_agent(std::string_view base_url) {
  // An address that cannot be parsed is an integrity failure; one that parses but is refused an
  // agent gets the mapped download error instead.
  if (!url::parse_url(base_url)) return std::unexpected(integrity_failure());
  // Download addresses are catalogue data: they take the provider URL policy like any remote
  // endpoint, so a catalogue can never send the downloader to a local or private address.
  auto agent = http::provider_http_agent(base_url);
  if (!agent) return std::unexpected(download::map_download_agent_error(agent.error()));
  return agent->agent;
}

std::expected<void, EngineError> download_model(const http::HttpAgent& agent,
                                                const catalog::ModelSpec& spec,
                                                const fs::path& folder, onnx::WeightVariant wanted,
                                                const std::atomic<bool>& cancel,
                                                const download::ProgressCallback& progress) {
  auto finished = [&](std::uint64_t total) {
    if (progress) {
      progress(
          download::make_progress(spec.model_id, total, total, download::ProgressStage::finished));
    }
  };
  // A folder that already verifies needs no network traffic. The finished report then carries 0 of
  // 0 bytes.
  if (verify_model_files(folder, spec.manifest_sha256, wanted).kind == ModelStateKind::ready) {
    finished(0);
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(catalog::engine_error(catalog::kRagModelStorageFailed));
  auto manifest_url = download::package_file_url(spec.base_url, "manifest.json");
  if (!manifest_url) return std::unexpected(manifest_url.error());
  auto bytes = download::fetch_small_file(agent, *manifest_url, kManifestCap, cancel);
  if (!bytes) return std::unexpected(bytes.error());
  // The digest is compared before the bytes are parsed or written, so a wrong manifest never
  // replaces the one in the folder.
  if (base::sha256_hex(*bytes) != spec.manifest_sha256) return std::unexpected(integrity_failure());
  auto manifest = onnx::parse_model_manifest(*bytes);
  // The digest proves only that the bytes are those the spec names. This also makes sure that the
  // manifest describes the same model, revision and vector size as the spec.
  if (!manifest || manifest->model_id != spec.model_id || manifest->revision != spec.revision ||
      manifest->dimensions != spec.dimensions) {
    return std::unexpected(integrity_failure());
  }
  // Stored before the other files. If the download stops later, verify_model_files finds a valid
  // manifest with files missing and reports absent, and a new call carries on from there.
  if (auto w = download::write_file_atomically(folder / "manifest.json", *bytes); !w) {
    return std::unexpected(w.error());
  }
  auto precision = choose_precision(*manifest, wanted);
  if (!precision) return std::unexpected(integrity_failure());
  const auto files = files_for_precision(*manifest, *precision);
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // Looked at before each file, so a cancellation also stops a run in which the remaining files
    // are already present and only being hashed.
    if (cancel.load()) {
      return std::unexpected(catalog::engine_error(download::kRagModelDownloadCancelled));
    }
    // Counts files that are skipped as well, so the final report gives the size of the whole set,
    // not of the bytes transferred.
    total += f.size;
    // Files left complete by an earlier attempt are kept, so a repeated call fetches only what is
    // missing or different.
    if (download::file_matches(folder / f.name, f.size, f.sha256) ==
        download::FileMatch::matching) {
      continue;
    }
    auto got =
        f.name.ends_with(".json")
            ? download::download_json_model_file(agent, spec.base_url, folder, f, cancel)
            : download::download_model_file(agent, spec.base_url, f, folder, cancel, progress);
    if (!got) return std::unexpected(got.error());
  }
  // There is no second hashing pass: by now each file has either matched above or come from a
  // download call that returned without error.
  write_model_stamp(folder, spec.manifest_sha256, files);
  finished(total);
  return {};
}

}  // namespace lorvex::embedding
