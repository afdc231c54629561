/*
 * Checks when the catalogue slots answer from memory and when they go back to the disk. The first
 * test drives a local slot with an explicit path; the second uses the process-wide slots under a
 * temporary app home. Both damage the files behind a filled slot, so an unchanged answer proves
 * that the snapshot was kept.
 */
#include "infra/catalog/catalog_slots.h"

#include <gtest/gtest.h>

#include "infra/testing/catalog_fixture.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

TEST(CatalogSlots, AFilledSlotAnswersWithoutTheDisk) {
  testing::TempDir dir;
  CatalogSlot slot;
  const auto path = dir.path() / "engines.json";
  auto none = cached_catalog_text(slot, builtin_engines_json(), std::nullopt,
                                  engine_catalog_rules(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, kRagHomeUnavailable);
  EXPECT_FALSE(slot.get());  // failures are not cached

  auto first =
      cached_catalog_text(slot, builtin_engines_json(), path, engine_catalog_rules(), false);
  ASSERT_TRUE(first);
  // A second read of the disk would now fail, so success below can only come from the slot.
  dir.write("engines.json", "not json");
  auto second =
      cached_catalog_text(slot, builtin_engines_json(), path, engine_catalog_rules(), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, first->generation);
  // The same pointer, not merely equal text: readers share one copy.
  EXPECT_EQ(second->text.get(), first->text.get());
  // Once emptied, the slot has to load again and meets the broken file.
  slot.clear();
  EXPECT_FALSE(
      cached_catalog_text(slot, builtin_engines_json(), path, engine_catalog_rules(), false));
}

TEST(CatalogSlots, ReloadReplacesBothSlotsOrNeither) {
  CatalogHome home;
  auto models = models_catalog();
  auto engines = engines_catalog();
  ASSERT_TRUE(models && engines);

  // A broken engine catalogue fails the reload and leaves both slots as they were, although the
  // model catalogue itself loaded fine.
  testing::TempDir scratch;
  // Same content with one-space indentation: valid and in need of no upgrade, yet distinguishable
  // from the built-in text.
  const std::string edited = json::parse(builtin_models_json()).dump(1);
  std::filesystem::copy_file(scratch.write("m.json", edited), home.path() / "models.json",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(scratch.write("e.json", "{"), home.path() / "engines.json",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(code_of(reload_catalogs()), kRagModelIntegrityFailure);
  EXPECT_EQ(models_catalog()->generation, models->generation);
  EXPECT_EQ(engines_catalog()->generation, engines->generation);
  EXPECT_EQ(*models_catalog()->text, builtin_models_json());

  // With the broken file gone, the loader can start again from the built-in engine text.
  std::filesystem::remove(home.path() / "engines.json");
  auto reloaded = reload_catalogs();
  ASSERT_TRUE(reloaded) << reloaded.error().code;
  EXPECT_EQ(*reloaded->text, edited);
  EXPECT_EQ(models_catalog()->generation, reloaded->generation);
  EXPECT_GT(reloaded->generation, engines->generation);
  EXPECT_GT(engines_catalog()->generation, engines->generation);
}

}  // namespace
}  // namespace lorvex::catalog
