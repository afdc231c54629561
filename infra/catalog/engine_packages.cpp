// The engine package catalogue. The text is obtained (and its slot's lock released) before the
// parsed slot is locked, so the two locks are never held together.
#include "infra/catalog/engine_packages.h"

#include <nlohmann/json.hpp>

#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/entry_rules.h"
#include "infra/catalog/generation_slot.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Position is the link between the two directions of lookup: engine_package_id indexes this table
// with the enum value, and engine_package_kind uses the found position in kEnginePackageKinds. All
// three lists must keep the same order; an id inserted in the middle of just one would pair later
// kinds with the wrong ids.
constexpr std::array<std::string_view, 10> kIds{
    "ort",
    "ort-directml",
    "llama",
    "llama-vulkan",
    "llama-cuda12",
    "llama-cuda13",
    "llama-rocm-rdna2",
    "llama-rocm-rdna3",
    "llama-rocm-rdna35",
    "llama-rocm-rdna4",
};

std::unexpected<EngineError> package_integrity() {
  return std::unexpected(engine_error(kRagModelIntegrityFailure));
}

// Passed to parse_json_text as its member filter. The path is empty at the top level and
// "packages", "[]" inside an element of the array. The names are the ones parse_engine_catalog and
// read_package_entry look up, so a member newly read there belongs here too.
bool package_member_matters(JsonPath path, std::string_view member) {
  if (path.empty()) return is_one_of(member, {"schema", "packages"});
  if (path_is(path, {"packages", "[]"})) {
    return is_one_of(member, {"id", "platform", "version", "baseUrl", "manifestSha256",
                              "totalBytes", "archiveUrl", "archiveSha256", "archiveBytes"});
  }
  return false;
}

// An optional member that may also be null (null is the same as absent).
template <typename T, typename Read>
bool read_nullable(const json& entry, std::string_view key, std::optional<T>& out, Read read) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  T value{};
  // The member is known to be present and not null here, so it is read as a required one: an
  // archiveUrl of 5 fails the entry instead of passing as absent. The value lands in a local
  // first, which leaves `out` empty on failure.
  if (!read(entry, key, true, value)) return false;
  out = std::move(value);
  return true;
}

// Checks only presence and type, and gives nothing at the first member that fails. Whether the
// values are acceptable is left to entry_passes.
std::optional<PackageTrust> read_package_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  PackageTrust p;
  if (!common::read_text_member(entry, "id", true, p.id) ||
      !common::read_text_member(entry, "platform", true, p.platform) ||
      !common::read_text_member(entry, "version", true, p.version) ||
      !common::read_text_member(entry, "baseUrl", true, p.base_url) ||
      !common::read_text_member(entry, "manifestSha256", true, p.manifest_sha256) ||
      !common::read_unsigned_member(entry, "totalBytes", true, p.total_bytes) ||
      !read_nullable(entry, "archiveUrl", p.archive_url, common::read_text_member) ||
      !read_nullable(entry, "archiveSha256", p.archive_sha256, common::read_text_member) ||
      !read_nullable(entry, "archiveBytes", p.archive_bytes, common::read_unsigned_member)) {
    return std::nullopt;
  }
  return p;
}

// The platform needs only to be non-empty, so entries for other systems pass and stay in the list.
// Each archive member is tested on its own and only when present; an entry with none of the three
// passes.
bool entry_passes(const PackageTrust& p) {
  return engine_package_kind(p.id).has_value() && !p.platform.empty() && is_non_blank(p.version) &&
         is_sha256_text(p.manifest_sha256) && p.total_bytes != 0 && is_download_base(p.base_url) &&
         (!p.archive_url || is_archive_url(*p.archive_url)) &&
         (!p.archive_sha256 || is_sha256_text(*p.archive_sha256)) &&
         (!p.archive_bytes || *p.archive_bytes != 0);
}

// The function-local static is constructed on first use, and C++ makes that construction
// thread-safe. Every call shares this one slot.
GenerationSlot<PackageList>& parsed_slot() {
  static GenerationSlot<PackageList> slot;
  return slot;
}

}  // namespace

// `kind` must be one of the declared enumerators, because its number is used directly as the table
// index. The view points at a string literal and stays valid for the whole run.
std::string_view engine_package_id(EnginePackageKind kind) {
  return kIds[static_cast<std::size_t>(kind)];
}

std::optional<EnginePackageKind> engine_package_kind(std::string_view id) {
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    if (kIds[i] == id) return kEnginePackageKinds[i];
  }
  return std::nullopt;
}

std::string_view engine_folder_name(EnginePackageKind kind) {
  return kind == EnginePackageKind::ort || kind == EnginePackageKind::ort_directml ? "ort"
                                                                                   : "llama";
}

// Works in two passes: all entries are read first, then all are checked against the rules. A list
// is handed out only when both passes succeed, so callers never see part of a catalogue.
std::expected<std::shared_ptr<const PackageList>, EngineError> parse_engine_catalog(
    std::string_view catalog_text) {
  auto parsed = parse_json_text(catalog_text, package_member_matters);
  if (!parsed || !parsed->is_object()) return package_integrity();
  std::uint64_t schema = 0;
  if (!common::read_unsigned_member(*parsed, "schema", true, schema)) return package_integrity();
  const auto packages = parsed->find("packages");
  if (packages == parsed->end() || !packages->is_array()) return package_integrity();
  auto list = std::make_shared<PackageList>();
  for (const json& entry : *packages) {
    auto p = read_package_entry(entry);
    if (!p) return package_integrity();
    list->push_back(std::make_shared<const PackageTrust>(std::move(*p)));
  }
  if (list->empty()) return package_integrity();
  for (const PackageTrustHandle& p : *list) {
    if (!entry_passes(*p)) return package_integrity();
  }
  return list;
}

// Both comparisons are exact, and the result is null when nothing matches. The returned handle
// shares ownership of the record, so it remains usable after the list itself is gone.
PackageTrustHandle select_engine_package(const PackageList& packages, EnginePackageKind kind,
                                         std::string_view platform) {
  const std::string_view id = engine_package_id(kind);
  for (const PackageTrustHandle& p : packages) {
    if (p->id == id && p->platform == platform) return p;
  }
  return nullptr;
}

std::expected<PackageTrustHandle, EngineError> load_engine_catalog(EnginePackageKind kind) {
  auto text = engines_catalog();
  if (!text) return std::unexpected(text.error());
  // The generation belongs to the text just fetched, so an unchanged text reuses the parsed list
  // and a new one is parsed again. The lambda may refer to the local `text` because get_or_build
  // runs it before returning.
  auto list = parsed_slot().get_or_build(text->generation,
                                         [&] { return parse_engine_catalog(*text->text); });
  if (!list) return std::unexpected(list.error());
  // A valid catalogue without this kind gives a successful result holding a null handle, so
  // callers have to test both the result and the handle.
  return select_engine_package(**list, kind);
}

}  // namespace lorvex::catalog
