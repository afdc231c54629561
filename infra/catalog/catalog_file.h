// Loading one catalogue file (`models.json` or `engines.json`): the app home's file, or the
// built-in text when the file is missing (which is then written there), upgraded with the
// built-in text's newer entries, checked against the catalogue's section rules and, for the
// model catalogue, the calibration section (installed as the process-wide calibration table).
//
// Invariants: a failed load writes nothing and does not move the generation counter; the file
// is rewritten only when the upgrade changed something (or wrapped a legacy provider array), so
// a user's own formatting survives every load that needs no upgrade; a snapshot's text never
// changes after it is made. Every successful load of either catalogue takes the next value of
// one process-wide counter, so generations are unique and increase across both catalogues.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/catalog/engine_error.h"

namespace lorvex::catalog {

// One keyed array section of a catalogue and how a file's entries are checked against it.
struct SectionRule {
  std::string_view section_key;
  std::span<const std::string_view> identity_keys;
  // Members of a file entry that must equal those of the built-in entry with the same identity
  // (absent in both counts as equal) unless the file entry has `allowOverride` true.
  std::span<const std::string_view> pinned_keys;
  // An optional section may be missing, and its entries without an identity or with a repeated
  // identity are skipped; otherwise each of these fails the load.
  bool optional = false;
};

// The eight rules of `models.json` and the one rule of `engines.json`, in check order.
std::span<const SectionRule> model_catalog_rules();
std::span<const SectionRule> engine_catalog_rules();

// A loaded catalogue: its UTF-8 JSON text, shared and never changed, and its generation.
struct CatalogText {
  std::shared_ptr<const std::string> text;
  std::uint64_t generation = 0;
};

// The last generation handed out (0 before the first successful load).
std::uint64_t current_catalog_generation();

// `catalog_path` is the file's path in the app home, or nothing when there is no app home
// (RAG_HOME_UNAVAILABLE without touching any file). Every other failure is
// RAG_MODEL_INTEGRITY_FAILURE. A failed write-back is ignored; the next load tries again.
std::expected<CatalogText, EngineError> load_catalog_file(
    std::string_view embedded_text, const std::optional<std::filesystem::path>& catalog_path,
    std::span<const SectionRule> section_rules, bool check_calibration);

// The form in which an upgraded catalogue is written: two-space indentation, members in
// ascending byte order, no final newline. Nothing when the document holds text that is not
// valid UTF-8.
std::optional<std::string> serialize_catalog(const nlohmann::json& document);

}  // namespace lorvex::catalog
