// Installed-engine stamps: reading, writing and the installed check. The check never repairs or
// logs anything and keeps no state; every call reads the stamp and the file sizes afresh.
#include "infra/catalog/installed_stamp.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "infra/catalog/json_reading.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// The member filter for parse_json_text: top-level names first, then those inside each element of
// "files". It lists exactly what parse_installed_stamp reads, so the two have to change together.
bool stamp_member_matters(JsonPath path, std::string_view member) {
  if (path.empty()) return is_one_of(member, {"version", "manifestSha256", "files"});
  if (path_is(path, {"files", "[]"})) return is_one_of(member, {"name", "size"});
  return false;
}

}  // namespace

std::filesystem::path installed_stamp_path(const std::filesystem::path& engine_folder,
                                           EnginePackageKind kind) {
  // The kind's id is part of the name, so packages sharing one folder keep separate stamps:
  // llama_cuda12 gives ".llama-cuda12.installed.json".
  return engine_folder / fmt::format(".{}.installed.json", engine_package_id(kind));
}

std::expected<InstalledStamp, std::string> parse_installed_stamp(std::string_view bytes) {
  auto parsed = parse_json_text(bytes, stamp_member_matters);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("the stamp is not a JSON object");
  InstalledStamp stamp;
  if (!common::read_text_member(doc, "version", true, stamp.version) ||
      !common::read_text_member(doc, "manifestSha256", true, stamp.manifest_sha256)) {
    return std::unexpected("version or manifestSha256 missing or not a text");
  }
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) {
    return std::unexpected("files missing or not an array");
  }
  // One bad entry refuses the whole stamp, so a shortened file list is never returned. An empty
  // array is accepted and gives an empty list.
  for (const json& f : *files) {
    StampFile file;
    if (!f.is_object() || !common::read_text_member(f, "name", true, file.name) ||
        !common::read_unsigned_member(f, "size", true, file.size)) {
      return std::unexpected("a file entry lacks a text name or an unsigned size");
    }
    stamp.files.push_back(std::move(file));
  }
  return stamp;
}

std::string serialize_installed_stamp(const InstalledStamp& stamp) {
  // Built by hand because nlohmann::json orders members by name; the member order here is part
  // of the format.
  std::string out = "{\"version\":" + json(stamp.version).dump() +
                    ",\"manifestSha256\":" + json(stamp.manifest_sha256).dump() + ",\"files\":[";
  // Texts go through dump() for quoting and escaping, which throws on invalid UTF-8. A file "a.so"
  // of 3 bytes becomes {"name":"a.so","size":3}, with a comma before every entry but the first.
  for (std::size_t i = 0; i < stamp.files.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"name\":" + json(stamp.files[i].name).dump() +
           ",\"size\":" + std::to_string(stamp.files[i].size) + "}";
  }
  out += "]}";
  return out;
}

// The stamp is what marks a package as installed, so call this only once all of its files are in
// place.
std::expected<void, EngineError> write_installed_stamp(const std::filesystem::path& engine_folder,
                                                       EnginePackageKind kind,
                                                       const InstalledStamp& stamp) {
  const auto path = installed_stamp_path(engine_folder, kind);
  std::string text;
  try {
    // The text is complete before the disk is touched, so a failure here leaves an existing stamp
    // as it was.
    text = serialize_installed_stamp(stamp);
  } catch (const json::exception&) {  // a name that is not valid UTF-8
    return std::unexpected(engine_error(kRagModelStorageFailed));
  }
  std::error_code ec;
  // Must spell the same temporary name that is passed to write_file_atomic below. The error code
  // is ignored because usually there is no such file to remove.
  std::filesystem::remove(path.string() + ".tmp", ec);  // a leftover of an interrupted install
  if (!common::write_file_atomic(path, text, path.filename().string() + ".tmp")) {
    return std::unexpected(engine_error(kRagModelStorageFailed));
  }
  return {};
}

bool engine_package_installed(const std::filesystem::path& engine_folder, EnginePackageKind kind,
                              const PackageTrust& entry) {
  auto bytes = common::read_file(installed_stamp_path(engine_folder, kind));
  if (!bytes) return false;
  auto stamp = parse_installed_stamp(*bytes);
  if (!stamp) return false;
  // Compared before any package file is looked at. When the catalogue moves to another version or
  // digest, the old stamp stops matching and the package counts as not installed.
  if (stamp->version != entry.version || stamp->manifest_sha256 != entry.manifest_sha256) {
    return false;
  }
  // With an empty file list the loop does nothing, and the version and digest alone decide.
  for (const StampFile& file : stamp->files) {
    std::error_code ec;
    const auto path = engine_folder / file.name;
    // The error-code overloads keep a missing or unreadable file from throwing; it simply answers
    // false.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    // file_size returns the largest possible value on failure, so `ec` is tested before the size
    // is trusted.
    if (ec || size != file.size) return false;
  }
  return true;
}

}  // namespace lorvex::catalog
