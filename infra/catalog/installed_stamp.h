// Installed engine packages. After the installer has fetched and checked every file of a package
// it writes a stamp beside them: the package version, the manifest digest and the name and size
// of every file. A package counts as installed while its stamp matches the catalogue entry and
// every listed file exists with its listed size; no file content is read or hashed here, so the
// check stays cheap for packages of a gigabyte. The stamp's file list is also the list of what
// the package owns in a folder that several packages share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infra/catalog/engine_error.h"
#include "infra/catalog/engine_packages.h"

namespace lorvex::catalog {

struct StampFile {
  std::string name;  // relative to the engine folder, as the package manifest lists it
  std::uint64_t size = 0;
};

struct InstalledStamp {
  std::string version;
  std::string manifest_sha256;
  std::vector<StampFile> files;  // in the order of the package manifest
};

// The engine folder joined with "." + the kind's id + ".installed.json".
std::filesystem::path installed_stamp_path(const std::filesystem::path& engine_folder,
                                           EnginePackageKind kind);

// Reads a stamp; the error is a short English detail. Unknown members are ignored; a repeated
// member, a missing one, a wrong type, a size that is negative, fractional, written with an
// exponent or beyond 64 bits, and trailing content are refused.
std::expected<InstalledStamp, std::string> parse_installed_stamp(std::string_view bytes);

// The stamp as the installer writes it: compact JSON, members in the order version,
// manifestSha256, files, and name before size in each file.
std::string serialize_installed_stamp(const InstalledStamp& stamp);

// Writes the stamp through "<stamp name>.tmp" renamed over the stamp, so a concurrent reader
// sees the old stamp or the new one; RAG_MODEL_STORAGE_FAILED when either step fails.
std::expected<void, EngineError> write_installed_stamp(const std::filesystem::path& engine_folder,
                                                       EnginePackageKind kind,
                                                       const InstalledStamp& stamp);

// Whether the package of `kind` is installed in `engine_folder` as `entry` describes it: the
// stamp reads, its version and manifest digest equal the entry's byte for byte, and every listed
// file is a regular file (links followed) of the listed size. Every problem answers false.
bool engine_package_installed(const std::filesystem::path& engine_folder, EnginePackageKind kind,
                              const PackageTrust& entry);

}  // namespace lorvex::catalog
