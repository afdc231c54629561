// The two catalogue slots. Loading runs without any lock held, so two threads that find a slot
// empty may both load; the later store wins and both answers are valid snapshots.
#include "infra/catalog/catalog_slots.h"

#include <mutex>

#include "infra/catalog/builtin_catalogs.h"
#include "infra/common/app_home.h"

namespace lorvex::catalog {

// Hands out a copy made under the shared lock. The copy shares ownership of the text, so a
// caller's snapshot stays usable after the slot is replaced or cleared.
std::optional<CatalogText> CatalogSlot::get() const {
  std::shared_lock lock(mutex_);
  return text_;
}

void CatalogSlot::store(CatalogText text) {
  std::unique_lock lock(mutex_);
  text_ = std::move(text);
}

void CatalogSlot::clear() {
  std::unique_lock lock(mutex_);
  text_.reset();
}

std::expected<CatalogText, EngineError> cached_catalog_text(
    CatalogSlot& slot, std::string_view builtin_text,
    const std::optional<std::filesystem::path>& catalog_path,
    std::span<const SectionRule> section_rules, bool check_calibration) {
  // get() has released its lock by the time it returns, so the load below does not block readers
  // of the slot.
  if (auto held = slot.get()) return *held;
  auto loaded = load_catalog_file(builtin_text, catalog_path, section_rules, check_calibration);
  if (!loaded) return std::unexpected(loaded.error());
  slot.store(*loaded);
  return loaded;
}

CatalogSlot& models_catalog_slot() {
  // Built on first use, and the language guarantees that concurrent first calls construct it once.
  static CatalogSlot slot;
  return slot;
}

CatalogSlot& engines_catalog_slot() {
  static CatalogSlot slot;
  return slot;
}

std::optional<std::filesystem::path> catalog_file_path(std::string_view file_name) {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / file_name;
}

std::expected<CatalogText, EngineError> models_catalog() {
  return cached_catalog_text(models_catalog_slot(), builtin_models_json(),
                             catalog_file_path("models.json"), model_catalog_rules(), true);
}

std::expected<CatalogText, EngineError> engines_catalog() {
  return cached_catalog_text(engines_catalog_slot(), builtin_engines_json(),
                             catalog_file_path("engines.json"), engine_catalog_rules(), false);
}

// Both loads finish before either slot is touched, which is what lets an early return leave the
// old pair in place.
std::expected<CatalogText, EngineError> reload_catalogs() {
  auto models = load_catalog_file(builtin_models_json(), catalog_file_path("models.json"),
                                  model_catalog_rules(), true);
  if (!models) return std::unexpected(models.error());
  auto engines = load_catalog_file(builtin_engines_json(), catalog_file_path("engines.json"),
                                   engine_catalog_rules(), false);
  if (!engines) return std::unexpected(engines.error());
  models_catalog_slot().store(*models);
  engines_catalog_slot().store(*engines);
  // Answers what the slot holds now, which may be a snapshot stored by another thread in the
  // meantime. If the slot was emptied since the store, the text loaded here is returned instead.
  if (auto held = models_catalog_slot().get()) return *held;
  return models;
}

void clear_catalog_slots() {
  models_catalog_slot().clear();
  engines_catalog_slot().clear();
}

}  // namespace lorvex::catalog
