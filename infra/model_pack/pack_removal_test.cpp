// Model pack removal: only what the pack's own manifest names goes, never through a link, and a
// folder the caller keeps stays.
#include "infra/model_pack/pack_removal.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "testing/temp_dir.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;

std::string manifest_naming(std::initializer_list<std::string> names) {
  std::string files;
  for (const std::string& name : names) {
    if (!files.empty()) files += ",";
    files += R"({"name":")" + name + R"(","size":1,"sha256":")" + base::sha256_hex("x") + R"("})";
  }
  return R"({"schema":1,"modelId":"m","revision":"1","files":[)" + files + "]}";
}

TEST(RemoveModelPackFiles, RemovesOnlyNamedFilesAndNeverFollowsALink) {
  testing::TempDir dir;
  const fs::path pack = dir / "pack";
  dir.write("pack/manifest.json", manifest_naming({"w.gguf", "tokenizer.json", "linked.bin"}));
  dir.write("pack/w.gguf", "x");
  dir.write("pack/w.part", "partial");
  dir.write("pack/.verified", "{}");
  dir.write("pack/notes.txt", "the user's own file");
  // A listed name that is a link: the link goes, its target stays.
  const fs::path outside = dir.write("outside/precious.bin", "keep me");
  fs::create_symlink(outside, pack / "linked.bin");
  ASSERT_TRUE(remove_model_pack_files(pack).has_value());
  EXPECT_FALSE(fs::exists(pack / "w.gguf"));
  EXPECT_FALSE(fs::exists(pack / "w.part"));
  EXPECT_FALSE(fs::exists(pack / ".verified"));
  EXPECT_FALSE(fs::exists(pack / "manifest.json"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(pack / "linked.bin")));
  EXPECT_EQ(testing::read_file(outside), "keep me");
  // Not named by the manifest: stays, and the folder with it.
  EXPECT_EQ(testing::read_file(pack / "notes.txt"), "the user's own file");

  // Emptied, the folder goes unless the caller keeps it.
  dir.write("kept/manifest.json", manifest_naming({"w.gguf"}));
  dir.write("kept/w.gguf", "x");
  ASSERT_TRUE(remove_model_pack_files(dir / "kept", {.remove_empty_folder = false}).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
  EXPECT_TRUE(fs::is_empty(dir / "kept"));
  ASSERT_TRUE(remove_model_pack_files(dir / "kept").has_value());
  EXPECT_FALSE(fs::exists(dir / "kept"));
  EXPECT_TRUE(remove_model_pack_files(dir / "missing").has_value());
}

TEST(RemoveModelPackFiles, ALinkedFolderOrManifestNamesNothing) {
  testing::TempDir dir;
  dir.write("real/manifest.json", manifest_naming({"w.gguf"}));
  dir.write("real/w.gguf", "x");
  // The folder itself is a link: refused, nothing behind it touched.
  fs::create_symlink(dir / "real", dir / "via-link");
  auto refused = remove_model_pack_files(dir / "via-link");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kChatModelStorageFailed);
  EXPECT_TRUE(fs::exists(dir / "real" / "w.gguf"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "via-link")));

  // A manifest that is a link to another pack's manifest names none of that pack's files here.
  dir.write("other/w.gguf", "x");
  fs::create_symlink(dir / "real" / "manifest.json", dir / "other" / "manifest.json");
  ASSERT_TRUE(remove_model_pack_files(dir / "other").has_value());
  EXPECT_TRUE(fs::exists(dir / "other" / "w.gguf"));
  EXPECT_TRUE(fs::exists(dir / "real" / "manifest.json"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "other" / "manifest.json")));

  // A listed name that is a folder cannot be unlinked: reported, not emptied.
  dir.write("odd/manifest.json", manifest_naming({"w.gguf"}));
  dir.write("odd/w.gguf/inner.bin", "x");
  EXPECT_FALSE(remove_model_pack_files(dir / "odd").has_value());
  EXPECT_TRUE(fs::exists(dir / "odd" / "w.gguf" / "inner.bin"));
}

}  // namespace
}  // namespace lorvex::model_pack
