// The custom skill files on a real folder: what counts towards the limit, fresh ids, which names
// are a skill's file (never a link or a folder), reading and removing, and the store's texts.
#include "infra/skill_store/custom_skill_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "testing/temp_dir.h"

namespace lorvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the custom skill file functions against real temporary folders and compares their answers
// and error kinds with tables of cases. Each test makes its own TempDir where it needs files, so
// no test depends on what another left behind. This text is a complete, valid skill file; the
// lookup test stores it both inside and outside the custom folder, and the reading test derives
// its broken variants from it. Failures are checked by kind first, and by text where the wording
// matters.
constexpr std::string_view kFile =
    "id = \"custom.a1b2c3d4\"\n"
    "domain = \"legal\"\n"
    "name = \"Reviewer\"\n"
    "description = \"Reviews\"\n"
    "instruction = \"Review it.\"\n"
    "created_at = \"2026-05-12T08:30:00Z\"\n";

TEST(CustomSkillStore, CountsOnlyLowerCaseTomlNames) {
  TempDir dir;
  const fs::path folder = dir / "custom";
  // The fallback 99 makes an error fail the comparison, where a fallback of 0 would hide it.
  EXPECT_EQ(count_custom_skill_files(folder).value_or(99), 0u) << "a missing folder holds none";
  fs::create_directories(folder / "sub.toml");  // a folder with the extension counts as well
  struct Case {
    const char* name;
    bool counted;
  };
  // ".a.toml" counts because a name stands before the extension, while ".toml" has none. The
  // extension must be last and in lower case.
  const Case cases[] = {{"a.toml", true}, {".a.toml", true},     {"b.TOML", false},
                        {".toml", false}, {"c.toml.bak", false}, {"d.tmp", false},
                        {"toml", false},  {"e.f.toml", true}};
  // Starts at 1 for the folder "sub.toml"; the three counted names below raise it to 4.
  std::size_t expected = 1;
  for (const Case& c : cases) {
    dir.write(std::string("custom/") + c.name, "x");
    if (c.counted) ++expected;
  }
  auto counted = count_custom_skill_files(folder);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, expected);
  // A regular file where the folder should be holds no skills either.
  dir.write("plain", "x");
  EXPECT_EQ(count_custom_skill_files(dir / "plain").value_or(99), 0u);
}

TEST(CustomSkillStore, DrawnIdsAreFreeAndWellFormed) {
  TempDir dir;
  const std::regex form("custom\\.[0-9a-f]{8}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = draw_custom_skill_id(dir.path());
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    // The drawn id must also pass the definition check, or a new skill could get an id that the
    // catalogue load refuses.
    EXPECT_TRUE(check_skill_definition(
                    SkillDefinition{.id = id, .name = "n", .description = "d", .instruction = "i"},
                    std::nullopt, true, "")
                    .has_value())
        << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    // Takes the name on disk, so that later draws have to avoid it. This is what makes the
    // uniqueness check above certain and not just likely.
    dir.write(id + ".toml", "taken");
  }
}

TEST(CustomSkillStore, FileIdsNeverLeaveTheFolder) {
  struct Case {
    const char* id;
    bool accepted;
  };
  // "custom.ABCDEFGH" is accepted although draws give lower-case digits only. "custom." fails for
  // having nothing after the prefix, and "Custom.a1b2c3d4" because the prefix is case-sensitive.
  const Case cases[] = {{"custom.a1b2c3d4", true},
                        {"custom.ABCDEFGH", true},
                        {"custom.", false},
                        {"custom", false},
                        {"", false},
                        {"legal.contract", false},
                        {"custom./../x", false},
                        {"custom.a\\b", false},
                        {"Custom.a1b2c3d4", false}};
  for (const Case& c : cases) EXPECT_EQ(is_custom_skill_file_id(c.id), c.accepted) << c.id;
  // Kept out of the table because a const char* would end at the NUL and test "custom.a", which is
  // accepted. The length 10 covers the seven prefix characters, 'a', the NUL and 'b'.
  EXPECT_FALSE(is_custom_skill_file_id(std::string("custom.a\0b", 10)));
}

TEST(CustomSkillStore, OnlyARegularFileIsASkillFile) {
  TempDir dir;
  const fs::path folder = dir / "custom";
  dir.write("custom/custom.a1b2c3d4.toml", kFile);
  // The link's target holds a valid skill, so the refusal below can only come from the link itself
  // and not from bad content.
  dir.write("outside.toml", kFile);
  fs::create_directories(folder / "custom.folder00.toml");
  fs::create_symlink(dir / "outside.toml", folder / "custom.linked00.toml");

  auto found = existing_custom_skill_file(folder, "custom.a1b2c3d4");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, folder / "custom.a1b2c3d4.toml");
  // A folder, a link, a missing file and a malformed id all give the same NotFound, so a caller
  // cannot tell them apart by kind.
  for (const char* id : {"custom.folder00", "custom.linked00", "custom.missing0", "custom./../x"}) {
    auto r = existing_custom_skill_file(folder, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, SkillStoreErrorKind::NotFound) << id;
  }
  // Removing goes through the name only.
  ASSERT_TRUE(remove_custom_skill_file(*found));
  EXPECT_FALSE(fs::exists(*found));
  // The path is built by hand because the lookup refuses links. The link goes and its target must
  // stay.
  ASSERT_TRUE(remove_custom_skill_file(folder / "custom.linked00.toml"));
  EXPECT_TRUE(fs::exists(dir / "outside.toml"));
  // Removal does not look the file up first, so a missing file is an Io failure here and not
  // NotFound. ENOENT is not one of the access errors, hence access_denied stays false.
  auto again = remove_custom_skill_file(*found);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SkillStoreErrorKind::Io);
  EXPECT_FALSE(again.error().access_denied);
}

TEST(CustomSkillStore, ReadingParsesOrSaysWhy) {
  TempDir dir;
  auto good = read_custom_skill(dir.write("good.toml", kFile));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->definition.name, "Reviewer");
  EXPECT_EQ(good->created_at, "2026-05-12T08:30:00Z");

  struct Case {
    const char* label;
    std::string text;
  };
  // The second text is cut just before created_at and remains valid TOML, so it tests the required
  // key. The third puts the bad byte in a TOML comment, leaving the skill's own fields intact.
  const Case cases[] = {
      {"not TOML", "id = = 1"},
      {"no created_at", std::string(kFile).substr(0, std::string(kFile).find("created_at"))},
      {"not UTF-8", std::string(kFile) + "# \xff\n"},
  };
  for (const Case& c : cases) {
    auto r = read_custom_skill(dir.write("bad.toml", c.text));
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, SkillStoreErrorKind::Parse) << c.label;
    EXPECT_TRUE(skill_store_error_text(r.error()).starts_with("技能文件解析失败: ")) << c.label;
  }
  // A missing file fails while reading, before any parsing, and so gives Io and not Parse.
  auto missing = read_custom_skill(dir / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SkillStoreErrorKind::Io);
}

TEST(CustomSkillStore, ErrorTexts) {
  SkillStoreError limit{.kind = SkillStoreErrorKind::LimitReached, .limit = 50};
  EXPECT_EQ(skill_store_error_text(limit), "自定义技能数量已达到上限 50");
  SkillStoreError missing{.kind = SkillStoreErrorKind::NotFound, .id = "custom.x"};
  EXPECT_EQ(skill_store_error_text(missing), "技能不存在: custom.x");
  SkillStoreError io{.kind = SkillStoreErrorKind::Io, .message = "disk full"};
  EXPECT_EQ(skill_store_error_text(io), "技能文件读写失败: disk full");
  SkillStoreError text{.kind = SkillStoreErrorKind::WriteText, .message = "bad"};
  EXPECT_EQ(skill_store_error_text(text), "技能文件序列化失败: bad");
  // The store adds no prefix to an Invalid error: the definition error's own text comes through
  // unchanged.
  const SkillStoreError invalid = invalid_skill_error(SkillDefinitionError{
      .kind = SkillDefinitionErrorKind::TooManyStarterPrompts, .count = 4, .limit = 3});
  EXPECT_EQ(skill_store_error_text(invalid), "4 starter prompts exceed the limit of 3");
}

TEST(CustomSkillStore, FolderCreationFailureIsAnIoError) {
  TempDir dir;
  dir.write("blocker", "x");
  // A regular file stands where a parent folder is needed, which fails whatever the user's
  // permissions are, so access_denied must be false.
  auto made = create_custom_skill_folder(dir / "blocker" / "custom");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SkillStoreErrorKind::Io);
  EXPECT_FALSE(made.error().access_denied);
  // Neither "a" nor "b" exists yet; one call has to create both.
  EXPECT_TRUE(create_custom_skill_folder(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

}  // namespace
}  // namespace lorvex::skills
