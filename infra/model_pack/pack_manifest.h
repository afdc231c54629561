// Model packs: one folder holding a downloaded local model (the local chat model's GGUF weights,
// the speech model): `manifest.json`, listing every file with its size and SHA-256, the files
// themselves, and after a successful check the stamp `.verified`. The whole pack is pinned by one
// value the caller trusts: the SHA-256 of the exact bytes of `manifest.json`.
//
// Invariants: nothing here deletes or repairs anything; a missing folder, manifest or file is
// `absent` (an unfinished download), never damage; stamp problems are never reported (the check
// falls back to hashing) and a stamp is replaced by rename, so it is never seen half-written. No
// state is kept between calls; several checks may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::model_pack {

inline constexpr std::string_view kChatModelDownloadFailed = "CHAT_MODEL_DOWNLOAD_FAILED";
inline constexpr std::string_view kChatModelDownloadCancelled = "CHAT_MODEL_DOWNLOAD_CANCELLED";
inline constexpr std::string_view kChatModelIntegrityFailure = "CHAT_MODEL_INTEGRITY_FAILURE";
inline constexpr std::string_view kChatModelStorageFailed = "CHAT_MODEL_STORAGE_FAILED";

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kStampName = ".verified";
inline constexpr std::string_view kStampTempName = ".verified.tmp";

struct ModelPackError {
  std::string message;
  std::string code;
  bool operator==(const ModelPackError&) const = default;
};

struct PackManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex; compared as text
};

struct PackManifest {
  std::uint32_t schema = 0;
  std::string model_id;
  std::string revision;
  std::vector<PackManifestFile> files;
};

enum class ModelPackStateKind : std::uint8_t { absent, downloading, verifying, ready, error };

struct ModelPackState {
  ModelPackStateKind kind = ModelPackStateKind::absent;
  std::string code;  // with `error` only
  bool operator==(const ModelPackState&) const = default;
};

// Strict JSON: all four keys required, other keys ignored, no key twice, only white space after
// the value; every file name one safe name that does not begin with a full stop.
std::expected<PackManifest, ModelPackError> parse_pack_manifest(std::string_view bytes);

// absent, ready, or error with CHAT_MODEL_STORAGE_FAILED or CHAT_MODEL_INTEGRITY_FAILURE.
ModelPackState check_model_pack(const std::filesystem::path& folder, std::string_view expected);

// SHA-256 in lower-case hex, of bytes or of a file's content (read in 64 KiB blocks; the error is
// the system's description).
std::string sha256_hex(std::string_view bytes);
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// The stamp vouches for every manifest file: same digest, schema 1, same size and modification
// time for each (the first stamp entry of a name counts).
bool stamp_matches(const std::filesystem::path& folder, std::string_view expected,
                   std::span<const PackManifestFile> files);
// Best effort: writes `.verified.tmp` and renames it over `.verified`; failures are silent.
void write_verified_stamp(const std::filesystem::path& folder, std::string_view expected,
                          std::span<const PackManifestFile> files);

}  // namespace lorvex::model_pack
