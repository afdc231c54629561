// Engine manifest reading. Invariant: a manifest that parses names only files that can be
// placed directly in the package folder without leaving it or hiding among dot files.
#include "infra/engine_package/engine_manifest.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/json_text.h"

namespace lorvex::engine_package {
namespace {

using catalog::integrity_failure;

}  // namespace

// Judges a single file on its own; that names differ from each other is checked in
// parse_engine_manifest.
bool check_engine_manifest_files(const onnx::ManifestFile& file) {
  return onnx::is_safe_file_name(file.name) && !file.name.starts_with(".") && file.size >= 1 &&
         base::is_lower_hex(file.sha256, 64);
}

std::expected<EngineManifest, EngineError> parse_engine_manifest(
    std::string_view text, const catalog::PackageTrust& entry) {
  if (!base::is_valid_utf8(text)) return std::unexpected(integrity_failure());
  auto doc =
      catalog::parse_json_text(text, [](catalog::JsonPath, std::string_view) { return true; });
  if (!doc || !doc->is_object()) return std::unexpected(integrity_failure());
  EngineManifest m;
  std::uint64_t schema = 0;
  // The value is compared only after the read succeeded, and the same pattern guards the fields
  // below.
  if (!common::read_unsigned_member(*doc, "schema", true, schema) || schema != 1) {
    return std::unexpected(integrity_failure());
  }
  m.schema = 1;
  // Ties the manifest to the catalogue entry: a well-formed manifest of another package or version
  // is refused.
  if (!common::read_text_member(*doc, "package", true, m.package) || m.package != entry.id) {
    return std::unexpected(integrity_failure());
  }
  if (!common::read_text_member(*doc, "version", true, m.version) || m.version != entry.version) {
    return std::unexpected(integrity_failure());
  }
  auto files = doc->find("files");
  // The tests run left to right, so the type is looked at only if the member exists. An empty list
  // is refused, as such a package would install nothing.
  if (files == doc->end() || !files->is_array() || files->empty()) {
    return std::unexpected(integrity_failure());
  }
  for (const auto& f : *files) {
    if (!f.is_object()) return std::unexpected(integrity_failure());
    onnx::ManifestFile file;
    if (!common::read_text_member(f, "name", true, file.name) ||
        !common::read_unsigned_member(f, "size", true, file.size) ||
        !common::read_text_member(f, "sha256", true, file.sha256)) {
      return std::unexpected(integrity_failure());
    }
    m.files.push_back(std::move(file));
  }
  // The set holds views into the strings of m.files, so it is filled only once the vector is
  // complete; growing the vector afterwards could move the strings and leave the views dangling.
  // Names are compared byte by byte, so "A.dll" and "a.dll" count as different.
  std::set<std::string_view> names;
  for (const auto& f : m.files) {
    if (!names.insert(f.name).second) return std::unexpected(integrity_failure());
  }
  // Runs after the duplicate check, but both give the same error, so a caller cannot tell which
  // rule failed. The manifest is returned only when every file passes, never in part.
  for (const auto& f : m.files) {
    if (!check_engine_manifest_files(f)) return std::unexpected(integrity_failure());
  }
  return m;
}

}  // namespace lorvex::engine_package
