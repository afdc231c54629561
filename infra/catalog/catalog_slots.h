// The process-wide slots of the two catalogue texts. The first reader of an empty slot loads the
// catalogue (outside any lock) and stores the snapshot; later readers share it without touching
// the disk. A failed load stores nothing, so the next call tries again. Only the model-catalogue
// reload replaces the stored snapshots, which gives both texts new generations; consumers that
// derive data from a text key it by generation and rebuild when it moves on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "infra/catalog/catalog_file.h"
#include "infra/catalog/engine_error.h"

namespace lorvex::catalog {

// A reader-writer lock around an optional snapshot.
class CatalogSlot {
 public:
  std::optional<CatalogText> get() const;
  void store(CatalogText text);
  // Forgets the snapshot, so that the next reader loads again (tests, and a process that must
  // start over with another app home).
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::optional<CatalogText> text_;
};

// The slot's snapshot, or a fresh load stored in the slot (replacing whatever a concurrent
// caller stored meanwhile); a failed load answers the loader's error and stores nothing.
std::expected<CatalogText, EngineError> cached_catalog_text(
    CatalogSlot& slot, std::string_view builtin_text,
    const std::optional<std::filesystem::path>& catalog_path,
    std::span<const SectionRule> section_rules, bool check_calibration);

CatalogSlot& models_catalog_slot();
CatalogSlot& engines_catalog_slot();

// The app home joined with `file_name`, or nothing when there is no app home.
std::optional<std::filesystem::path> catalog_file_path(std::string_view file_name);

// `models.json` and `engines.json` through their slots.
std::expected<CatalogText, EngineError> models_catalog();
std::expected<CatalogText, EngineError> engines_catalog();

// Loads both files afresh, bypassing the slots. Only when both loads succeed are both slots
// replaced; the answer is then the model catalogue's snapshot. A failure of either load leaves
// both slots as they were and is answered unchanged (a calibration that a successful model load
// installed stays installed).
std::expected<CatalogText, EngineError> reload_catalogs();

// Empties both slots (tests, and a process that changes its app home).
void clear_catalog_slots();

}  // namespace lorvex::catalog
