// Clearing retired local embedding models on a real vault, its sidecar, model folders in a
// scratch app home and a real config.toml.
#include "infra/rag/retired_models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/rag/terms.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/rag/index_state.h"
#include "infra/rag/index_writes.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

namespace fs = std::filesystem;

// Sets up one vault, home folder and configuration in which a retired model and a kept model both
// have traces, then checks which traces survive a clean-up. SetUp writes one chunk and gives it a
// vector in three spaces, creates two model folders and saves a configuration naming the retired
// model. The tests call the overload with explicit ids, so they do not depend on the registry's
// list, and read the outcome from disk, SQL counts and the reloaded configuration.
class RetiredModels : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    ASSERT_NE(vault_, nullptr);
    // Three spaces with one vector each: a local space of the retired model, a local space of a
    // kept model and an external space whose model id happens to be the retired one.
    const std::string doc = test::add_document(*vault_, "d");
    const std::string version = test::add_version(*vault_, doc, "a");
    ChunkToWrite c;
    c.content = "tides";
    c.end_byte = 5;
    // Built after the content is set, since the terms are derived from the chunk.
    c.terms = build_chunk_terms(c);
    ASSERT_TRUE(write_document_chunks(*vault_, doc, version, std::vector{c}, {}));
    // The vault holds a single chunk, so this query has one possible answer.
    const std::string chunk = test::text(*vault_, "SELECT id FROM rag.rag_chunk");
    for (const auto& [space, kind, model] :
         {std::tuple{"s-old", SpaceSourceKind::local, "old-model"},
          std::tuple{"s-keep", SpaceSourceKind::local, "kept-model"},
          std::tuple{"s-ext", SpaceSourceKind::external, "old-model"}}) {
      ASSERT_TRUE(activate_index_space(*vault_, IndexState{space, kind, model, 2}));
      ASSERT_TRUE(
          write_chunk_embeddings(*vault_, space, std::vector<ChunkVector>{{chunk, {1, 0}}}));
    }
    for (const char* model : {"old-model", "kept-model"}) {
      fs::create_directories(dir_ / "home" / "models" / model);
      // A file inside makes the folder non-empty, so the removal has to be recursive.
      std::ofstream(dir_ / "home" / "models" / model / "model.onnx") << "weights";
    }
    config::GlobalConfig config;
    config.embedding.local.model = "old-model";
    ASSERT_TRUE(config::save_global_config(config));
  }
  std::int64_t count(const std::string& sql) { return test::count(*vault_, sql); }

  // Members are destroyed in reverse order, so the vault handle and the home are released before
  // the directory they live in.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(RetiredModels, FoldersLocalSpacesAndTheConfiguredModelGo) {
  remove_retired_embedding_models(*vault_, {"old-model"}, /*config_file_in_use=*/true);
  EXPECT_FALSE(fs::exists(dir_ / "home" / "models" / "old-model"));
  EXPECT_TRUE(fs::exists(dir_ / "home" / "models" / "kept-model" / "model.onnx"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_index_state WHERE space_id = 's-old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_chunk_embedding WHERE space_id = 's-old'"), 0);
  // s-ext carries the retired model id too; it survives because the deletes are limited to local
  // spaces.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_index_state WHERE space_id IN ('s-keep', "
                  "'s-ext')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_chunk_embedding WHERE space_id IN ('s-keep', "
                  "'s-ext')"),
            2);
  EXPECT_EQ(config::load_global_config()->embedding.local.model, "");
}

TEST_F(RetiredModels, TheConfigurationIsLeftAloneWhenNotInUseOrNotNamingARetiredModel) {
  remove_retired_embedding_models(*vault_, {"old-model"}, /*config_file_in_use=*/false);
  // The flag guards the configuration alone; the index rows still go.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_index_state WHERE space_id = 's-old'"), 0);
  EXPECT_EQ(config::load_global_config()->embedding.local.model, "old-model");

  // Now the id given is not the one the configuration names, so the name must stay even though
  // rewriting is allowed.
  remove_retired_embedding_models(*vault_, {"kept-model"}, /*config_file_in_use=*/true);
  EXPECT_FALSE(fs::exists(dir_ / "home" / "models" / "kept-model"));
  // s-old went with the first call and s-keep with the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_index_state"), 1);  // the external space
  EXPECT_EQ(config::load_global_config()->embedding.local.model, "old-model");

  // No retired ids: nothing is touched.
  remove_retired_embedding_models(*vault_, {}, true);
  // The external space is still the one row left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag.rag_index_state"), 1);
}

}  // namespace
}  // namespace lorvex::rag
