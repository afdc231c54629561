// Test support: ZIP archives written with libzip exactly as a test describes them (hostile
// names and link entries included), and engine package contents with their manifest.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "infra/catalog/engine_packages.h"

namespace lorvex::engine_package {

struct ZipItem {
  std::string name;
  std::string content;
  bool symlink = false;  // recorded as a Unix symbolic link whose target is `content`
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& item : items) {
    zip_int64_t index = -1;
    if (item.name.ends_with("/")) {
      index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, item.content.data(), item.content.size(), 0);
      index = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("cannot add " + item.name + ": " + zip_strerror(z));
    if (item.symlink) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

struct PackageFile {
  std::string name;
  std::string content;
};

// The manifest text of a package with these files.
inline std::string manifest_for(std::string_view id, std::string_view version,
                                const std::vector<PackageFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    list.push_back(
        {{"name", f.name}, {"size", f.content.size()}, {"sha256", base::sha256_hex(f.content)}});
  }
  return nlohmann::json{{"schema", 1}, {"package", id}, {"version", version}, {"files", list}}
      .dump();
}

inline catalog::PackageTrust entry_for(std::string id, std::string base_url,
                                       const std::string& manifest, std::uint64_t total) {
  catalog::PackageTrust e;
  e.id = std::move(id);
  e.platform = std::string(catalog::kEnginePlatform);
  e.version = "b100";
  e.base_url = std::move(base_url);
  e.manifest_sha256 = base::sha256_hex(manifest);
  e.total_bytes = total;
  return e;
}

}  // namespace lorvex::engine_package
