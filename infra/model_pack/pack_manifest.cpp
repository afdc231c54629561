// Model pack manifest, check and stamp: see pack_manifest.h.
#include "infra/model_pack/pack_manifest.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/sha256.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/json_text.h"
#include "infra/download/file_checks.h"
#include "infra/download/verified_stamp.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wraps a message with the integrity code; every failure of `parse_pack_manifest` goes through
// here.
ModelPackError integrity(std::string message) {
  return ModelPackError{std::move(message), std::string(kChatModelIntegrityFailure)};
}

ModelPackState state_error(std::string_view code) {
  return ModelPackState{ModelPackStateKind::error, std::string(code)};
}

// Accepts whole numbers from 0 up, whether the JSON library stored them as unsigned or signed. -1,
// 1.5 and also 1.0, which is stored as a floating-point number, give no value.
std::optional<std::uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Reads the manifest record; the text of the first rule broken.
std::expected<PackManifest, std::string> read_manifest(const json& doc) {
  if (!doc.is_object()) return std::unexpected("expected an object");
  PackManifest m;
  // Presence is checked for all four keys first, because `operator[]` on a const object requires
  // that the key exists.
  for (const char* key : {"schema", "modelId", "revision", "files"}) {
    if (!doc.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  }
  const auto schema = unsigned_value(doc["schema"]);
  // The limit keeps the cast below lossless: 4294967295 is accepted, 4294967296 is not.
  if (!schema || *schema > 0xFFFFFFFFull) return std::unexpected("invalid `schema`");
  m.schema = static_cast<std::uint32_t>(*schema);
  // `get<std::string>()` throws on another type, so the types are settled here and a bad manifest
  // comes back as an error text.
  if (!doc["modelId"].is_string() || !doc["revision"].is_string() || !doc["files"].is_array()) {
    return std::unexpected("invalid type of `modelId`, `revision` or `files`");
  }
  m.model_id = doc["modelId"].get<std::string>();
  m.revision = doc["revision"].get<std::string>();
  for (const json& entry : doc["files"]) {
    if (!entry.is_object()) return std::unexpected("invalid file entry");
    const auto name = entry.find("name");
    const auto size = entry.find("size");
    const auto sha = entry.find("sha256");
    // The three iterators are dereferenced below, so none may be the end iterator.
    if (name == entry.end() || size == entry.end() || sha == entry.end()) {
      return std::unexpected("file entry misses `name`, `size` or `sha256`");
    }
    const auto bytes = unsigned_value(*size);
    if (!name->is_string() || !bytes || !sha->is_string()) {
      return std::unexpected("invalid file entry field");
    }
    m.files.push_back({name->get<std::string>(), *bytes, sha->get<std::string>()});
  }
  return m;
}

// Drops the reason of a failed read. For the stamp that means falling back to hashing, for the
// manifest a storage error.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Goes from strict JSON to the typed record to the file names, stopping at the first failure. The
// bytes are not compared with a digest here; callers do that themselves.
std::expected<PackManifest, ModelPackError> parse_pack_manifest(std::string_view bytes) {
  auto doc = common::parse_json_no_repeats(bytes);
  if (!doc) return std::unexpected(integrity("Failed to parse manifest: " + doc.error()));
  auto manifest = read_manifest(*doc);
  if (!manifest) return std::unexpected(integrity("Failed to parse manifest: " + manifest.error()));
  for (const PackManifestFile& file : manifest->files) {
    // Names are later joined to the pack folder, hence the rule of one plain name. Refusing a
    // leading full stop also keeps a listed file from taking the place of `.verified` or
    // `.verified.tmp`.
    if (!onnx::is_safe_file_name(file.name) || file.name.starts_with('.')) {
      return std::unexpected(integrity("Manifest file name is invalid: " + file.name));
    }
  }
  return std::move(*manifest);
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  auto digest = download::sha256_file(path);
  if (!digest) return std::unexpected(digest.error().message);
  return std::move(*digest);
}

// Decides from sizes and times alone, without reading the content of the pack's files. Any doubt
// gives false, which costs the caller a full hash but never an error.
bool stamp_matches(const fs::path& folder, std::string_view expected,
                   std::span<const PackManifestFile> files) {
  const auto text = read_text(folder / kStampName);
  if (!text) return false;
  const auto stamp = download::parse_verified_stamp(*text);
  // A stamp made for another manifest digest is worthless, even if the files happen to look the
  // same.
  if (!stamp || stamp->schema != 1 || stamp->manifest_sha256 != expected) return false;
  for (const PackManifestFile& file : files) {
    const download::VerifiedFileStamp* entry = nullptr;
    for (const auto& candidate : stamp->files) {
      if (candidate.name == file.name) {
        entry = &candidate;
        break;
      }
    }
    // A manifest file without a stamp entry was not vouched for. Extra stamp entries are ignored,
    // since the loop runs over the manifest.
    if (entry == nullptr) return false;
    const auto facts = download::regular_file_facts(folder / file.name);
    // The size on disk must equal both the manifest's and the stamp's. A rewrite that keeps the
    // size still shows through its modification time, down to the nanosecond value.
    if (!facts || facts->size != file.size || facts->size != entry->size ||
        facts->modified_nanos != entry->modified_nanos) {
      return false;
    }
  }
  return true;
}

// Call this only after every file has passed its digest check: it hashes nothing itself and
// records the files as they are now.
void write_verified_stamp(const fs::path& folder, std::string_view expected,
                          std::span<const PackManifestFile> files) {
  download::VerifiedStamp stamp;
  stamp.manifest_sha256 = std::string(expected);
  for (const PackManifestFile& file : files) {
    const auto facts = download::regular_file_facts(folder / file.name);
    // Without facts for one file no stamp is written, and an earlier stamp stays as it was.
    if (!facts) return;
    stamp.files.push_back({file.name, file.size, facts->modified_nanos});
  }
  // A leftover of an interrupted write would block the exclusive create of the temporary file.
  std::error_code ec;
  fs::remove(folder / kStampTempName, ec);
  (void)common::write_file_atomic(folder / kStampName, download::serialize_verified_stamp(stamp),
                                  kStampTempName);
}

// Looks at folder, manifest, stamp and then files, and returns at the first finding. A missing
// first file therefore gives `absent` even if the second one is damaged; in the reverse order the
// result is an integrity error.
ModelPackState check_model_pack(const fs::path& folder, std::string_view expected) {
  std::error_code ec;
  const auto folder_status = fs::status(folder, ec);
  if (ec || !fs::exists(folder_status)) return {};
  const fs::path manifest_path = folder / kManifestName;
  if (!fs::is_regular_file(fs::status(manifest_path, ec)) || ec) return {};
  const auto bytes = read_text(manifest_path);
  if (!bytes) return state_error(kChatModelStorageFailed);
  const auto manifest = parse_pack_manifest(*bytes);
  if (!manifest) return state_error(kChatModelIntegrityFailure);
  // The digest covers the bytes as read, so even a change of white space in the manifest counts as
  // damage.
  if (sha256_hex(*bytes) != expected) return state_error(kChatModelIntegrityFailure);
  // The quick way out: with a matching stamp, large weights are not hashed again at each check.
  if (stamp_matches(folder, expected, manifest->files)) return {ModelPackStateKind::ready, {}};
  for (const PackManifestFile& file : manifest->files) {
    const fs::path path = folder / file.name;
    // `symlink_status` does not follow links, so in this loop a link in place of a file counts as
    // absent.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return {};
    const auto facts = download::regular_file_facts(path);
    if (!facts) return state_error(kChatModelStorageFailed);
    // Comparing sizes first spares the hashing of a large file that cannot match anyway.
    if (facts->size != file.size) return state_error(kChatModelIntegrityFailure);
    const auto digest = sha256_file_hex(path);
    if (!digest) return state_error(kChatModelStorageFailed);
    if (*digest != file.sha256) return state_error(kChatModelIntegrityFailure);
  }
  // Reached only when every file matched. If the stamp cannot be written the pack is still ready,
  // and the next check hashes again.
  write_verified_stamp(folder, expected, manifest->files);
  return {ModelPackStateKind::ready, {}};
}

}  // namespace lorvex::model_pack
