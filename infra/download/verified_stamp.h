// The `.verified` stamp of a model folder: for every file that hashed correctly against the
// manifest, its size and modification time, so that later checks trust unchanged files without
// hashing them again. One JSON format serves the embedding and rerank models and the model packs
// of the local chat and speech models.
//
// Reading is strict: keys in any order (or the array [schema, manifestSha256, files]), unknown
// keys ignored, a missing or repeated key or a negative or fractional number makes the stamp
// unreadable. Writing is compact JSON with the keys in the order schema, manifestSha256, files
// (name, size, modifiedNanos). File facts are read with lstat, so a symbolic link in place of a
// file never counts as that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::download {

struct VerifiedFileStamp {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified_nanos = 0;  // since 1970-01-01 UTC; a time before counts as 0

  bool operator==(const VerifiedFileStamp&) const = default;
};

struct VerifiedStamp {
  std::uint32_t schema = 1;
  std::string manifest_sha256;
  std::vector<VerifiedFileStamp> files;
};

std::optional<VerifiedStamp> parse_verified_stamp(std::string_view text);
std::string serialize_verified_stamp(const VerifiedStamp& stamp);

struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t modified_nanos = 0;
};

// Size and modification time of a regular file (not a link, not a directory); none otherwise.
std::optional<FileFacts> regular_file_facts(const std::filesystem::path& path);

}  // namespace lorvex::download
