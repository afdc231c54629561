// Manifest parsing and validation.
#include "infra/onnx/model_manifest.h"

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/file_io.h"
#include "infra/common/json_text.h"

namespace lorvex::onnx {
namespace {

using catalog::integrity_failure;

}  // namespace

// The limit counts bytes, not characters: in a script of three bytes per character, 42 characters
// (126 bytes) pass and 43 (129 bytes) do not. A name that passes is one path component, so joining
// it to the model folder names an entry directly inside that folder. The colon is refused as well,
// which rules out names such as "c:d".
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

std::expected<Manifest, EngineError> parse_model_manifest(std::string_view bytes) {
  // Bytes such as FF FE end here, so the JSON parser only gets valid UTF-8.
  if (!base::is_valid_utf8(bytes)) return std::unexpected(integrity_failure());
  // Every member name may appear once per object.
  auto doc =
      catalog::parse_json_text(bytes, [](catalog::JsonPath, std::string_view) { return true; });
  if (!doc || !doc->is_object()) return std::unexpected(integrity_failure());
  Manifest m;
  std::uint64_t schema = 0;
  // The number is read into 64 bits and bounded before the narrowing cast below. Without the
  // bound, 4294967297 would become 1 and pass the schema test. Only "task" may be absent; it then
  // stays empty, which selects the embedding rules.
  if (!common::read_unsigned_member(*doc, "schema", true, schema) || schema > UINT32_MAX ||
      !common::read_text_member(*doc, "modelId", true, m.model_id) ||
      !common::read_text_member(*doc, "revision", true, m.revision) ||
      !common::read_unsigned_member(*doc, "dimensions", true, m.dimensions) ||
      !common::read_text_member(*doc, "pooling", true, m.pooling) ||
      !common::read_text_member(*doc, "queryPrefix", true, m.query_prefix) ||
      !common::read_text_member(*doc, "task", false, m.task) ||
      !common::read_unsigned_member(*doc, "maxSeq", true, m.max_seq)) {
    return std::unexpected(integrity_failure());
  }
  m.schema = static_cast<std::uint32_t>(schema);
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_array()) return std::unexpected(integrity_failure());
  for (const auto& f : *files) {
    if (!f.is_object()) return std::unexpected(integrity_failure());
    ManifestFile file;
    if (!common::read_text_member(f, "name", true, file.name) ||
        !common::read_unsigned_member(f, "size", true, file.size) ||
        !common::read_text_member(f, "sha256", true, file.sha256)) {
      return std::unexpected(integrity_failure());
    }
    m.files.push_back(std::move(file));
  }
  if (m.schema != 1) return std::unexpected(integrity_failure());
  if (m.task == "rerank") {
    // A reranker gives one score per pair and pools nothing, so no other combination is accepted.
    if (m.pooling != "none" || m.dimensions != 1) return std::unexpected(integrity_failure());
  } else if (!m.task.empty() || (m.pooling != "cls" && m.pooling != "mean") || m.dimensions < 1) {
    return std::unexpected(integrity_failure());
  }
  if (m.max_seq < 1) return std::unexpected(integrity_failure());
  // The set holds views into the strings of `m.files`, so that vector must not change while
  // `names` is in use.
  std::set<std::string_view> names;
  for (const auto& f : m.files) {
    if (!names.insert(f.name).second) return std::unexpected(integrity_failure());
  }
  for (const auto& f : m.files) {
    if (!is_safe_file_name(f.name) || !base::is_lower_hex(f.sha256, 64)) {
      return std::unexpected(integrity_failure());
    }
  }
  // This also ties `modelId` to the file rules: an id containing "/" would need a listed weight
  // file with that character, and the loop above has refused such names.
  const bool has_weights = names.contains(m.model_id + ".onnx") ||
                           names.contains(m.model_id + ".fp16.onnx") ||
                           names.contains(m.model_id + ".int8.onnx");
  if (!has_weights || !names.contains("tokenizer.json"))
    return std::unexpected(integrity_failure());
  return m;
}

std::expected<Manifest, EngineError> read_model_manifest(const std::filesystem::path& folder) {
  const auto path = folder / "manifest.json";
  // Links are followed; anything but a regular file within the size limit is refused.
  const auto bytes = common::read_file(path, {.max_bytes = kManifestMaxBytes});
  // A missing file and an oversized one give the same code as a malformed manifest, so the code
  // alone does not tell callers which it was.
  if (!bytes) return std::unexpected(integrity_failure());
  return parse_model_manifest(*bytes);
}

}  // namespace lorvex::onnx
