/*
 * Covers reading, writing and naming of skill files, with the disk tests confined to a temporary
 * folder. Reading tests vary one minimal document and compare error texts; writing tests send a
 * record through the writer and parse the result back, so each side checks the other. The disk
 * tests then show that replacement, links and malformed ids leave everything outside the target
 * file untouched.
 */
#include "infra/skill_store/skill_file.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace lorvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Holds every required key and no optional one. Each line ends with a newline and no table header
// follows, so a test can append further root keys directly.
constexpr std::string_view kMinimal =
    "id = \"custom.a1b2c3d4\"\n"
    "domain = \"legal\"\n"
    "name = \"Reviewer\"\n"
    "description = \"Reviews\"\n"
    "instruction = \"Review it.\"\n"
    "created_at = \"2026-05-12T08:30:00Z\"\n";

TEST(CustomSkillFileReading, KeysTypesAndDefaults) {
  auto file = parse_custom_skill_file(kMinimal);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->definition.id, "custom.a1b2c3d4");
  EXPECT_EQ(file->definition.domain, SkillDomain::Legal);
  EXPECT_TRUE(file->definition.recommended_categories.empty());
  EXPECT_TRUE(file->definition.starter_prompts.empty());
  EXPECT_FALSE(file->definition.icon);
  EXPECT_EQ(file->created_at, "2026-05-12T08:30:00Z");

  // Texts come back exactly as stored: no trimming, an empty icon stays present.
  auto raw = parse_custom_skill_file(std::string(kMinimal) + "icon = \"\"\ncolor = \"red\"\n");
  ASSERT_TRUE(raw);
  // An absent icon would not equal the empty string, so this proves that the key was kept as
  // present.
  EXPECT_EQ(raw->definition.icon, "");

  // Changes the first occurrence only. `from` must occur in the text: otherwise find returns npos
  // and replace throws. Quotes in the pattern, as in `"legal"`, keep it to a whole value.
  auto replace = [](std::string_view from, std::string_view to) {
    std::string t(kMinimal);
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error_start;  // empty: reads
  };
  // Most rows break a single thing. The row lacking both `name` and `instruction` is there for the
  // order: the key read first is the one reported.
  const std::vector<Case> cases = {
      {"domain in capitals", replace("\"legal\"", "\"Legal\""),
       "unknown variant `Legal`, expected one of `legal`, `medical`, `investigation`, `finance`, "
       "`engineering`, `education`, `governance`, `creative`"},
      {"bare date-time", replace("\"2026-05-12T08:30:00Z\"", "2026-05-12T08:30:00Z"),
       "invalid type: a date-time, expected a string"},
      {"missing created_at", replace("created_at = \"2026-05-12T08:30:00Z\"\n", ""),
       "missing field `created_at`"},
      {"missing id", replace("id = \"custom.a1b2c3d4\"\n", ""), "missing field `id`"},
      {"name and instruction missing",
       "id = \"custom.a1b2c3d4\"\ndomain = \"legal\"\ndescription = \"d\"\n"
       "created_at = \"2026-05-12T08:30:00Z\"\n",
       "missing field `name`"},
      {"number for a text", replace("\"Reviews\"", "42"), "invalid type: integer `42`"},
      {"text for a list", std::string(kMinimal) + "starter_prompts = \"hi\"\n",
       "invalid type: string \"hi\", expected a sequence"},
      {"list with a number", std::string(kMinimal) + "recommended_categories = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string"},
      {"key twice", std::string(kMinimal) + "name = \"again\"\n", ""},
      {"not toml", "id = ", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_custom_skill_file(c.text);
    // Every row has to fail. The message is compared as a prefix, so a row with an empty
    // `error_start` accepts any error text, which suits faults worded by the TOML parser.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
  // A built-in file has no created_at and reads the same keys.
  auto builtin = parse_skill_definition_file(replace("custom.a1b2c3d4", "legal.review"));
  // The text still carries `created_at`, so this also shows that the definition reader passes over
  // keys it doesn't ask for.
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->id, "legal.review");
}

// The texts contain what an encoder can get wrong: a double quote, a tab, a backslash, a line
// break, an apostrophe and non-ASCII characters. Icon, disclaimer and categories are left unset
// for the tests of absent values.
CustomSkillFile sample() {
  CustomSkillFile f;
  f.definition.id = "custom.0a1b2c3d";
  f.definition.domain = SkillDomain::Creative;
  f.definition.name = "Poet \"Li\"";
  f.definition.description = "Writes\tverse\\prose";
  f.definition.instruction = "Line one\nLine two 诗";
  f.definition.starter_prompts = {"月亮", "a'b"};
  f.created_at = "2026-01-02T03:04:05Z";
  return f;
}

TEST(CustomSkillFileWriting, KeysInOrderAndRoundTrip) {
  CustomSkillFile f = sample();
  const std::string text = custom_skill_file_text(f).value();
  // Searches the whole text, values included, so the sample's own texts must not contain these two
  // words.
  EXPECT_EQ(text.find("icon"), std::string::npos);
  EXPECT_EQ(text.find("disclaimer"), std::string::npos);
  EXPECT_NE(text.find("recommended_categories = []\n"), std::string::npos);
  // Records where each key first appears; if the offsets are already ascending, the keys were
  // written in the listed order.
  std::vector<std::size_t> positions;
  for (const char* key : {"id =", "domain =", "name =", "description =", "instruction =",
                          "recommended_categories =", "starter_prompts =", "created_at ="}) {
    positions.push_back(text.find(key));
    ASSERT_NE(positions.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  auto back = parse_custom_skill_file(text);
  ASSERT_TRUE(back) << back.error();
  // Compares the whole record, so a field that is written but not read back, or the reverse, fails
  // here.
  EXPECT_EQ(*back, f);

  f.definition.icon = "🎭";
  f.definition.disclaimer = "mind";
  auto with_optional = parse_custom_skill_file(custom_skill_file_text(f).value());
  ASSERT_TRUE(with_optional);
  EXPECT_EQ(*with_optional, f);

  // The byte 0xFF can't occur in valid UTF-8, and one such text is enough to refuse the whole
  // record.
  f.definition.name = "bad \xFF";
  EXPECT_FALSE(custom_skill_file_text(f));
}

TEST(CustomSkillFileWriting, FolderTemporaryFileAndReplacement) {
  TempDir dir;
  // None of the three levels exists yet.
  const fs::path folder = dir / "home/skills/custom";
  CustomSkillFile f = sample();
  ASSERT_TRUE(write_custom_skill_file(folder, f));  // creates the folder and its parents
  const fs::path target = folder / "custom.0a1b2c3d.toml";
  EXPECT_EQ(parse_custom_skill_file(testing::read_file(target)).value(), f);

  // An update drops keys the file had that the record does not know, and leaves no temporary.
  dir.write("home/skills/custom/custom.0a1b2c3d.toml",
            testing::read_file(target) + "color = \"red\"\n");
  f.definition.name = "Renamed";
  ASSERT_TRUE(write_custom_skill_file(folder, f));
  // The file is rebuilt from the record alone, not merged with what was on disk.
  EXPECT_EQ(testing::read_file(target).find("color"), std::string::npos);
  EXPECT_EQ(parse_custom_skill_file(testing::read_file(target))->definition.name, "Renamed");
  EXPECT_FALSE(fs::exists(folder / ".custom.0a1b2c3d.tmp"));

  // A temporary file left behind is replaced; a link planted at that name is removed, never
  // written through.
  const fs::path outside = dir.write("outside.txt", "keep me");
  fs::create_symlink(outside, folder / ".custom.0a1b2c3d.tmp");
  ASSERT_TRUE(write_custom_skill_file(folder, f));
  EXPECT_EQ(testing::read_file(outside), "keep me");
  // symlink_status looks at the entry itself; a plain exists would follow a link and miss one
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".custom.0a1b2c3d.tmp")));

  // Ids that are not of the custom form never become paths.
  for (const char* id : {"../escape", "custom.ABCDEFGH", "custom./../x", ""}) {
    CustomSkillFile bad = sample();
    bad.definition.id = id;
    auto r = write_custom_skill_file(folder, bad);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, SkillFileWriteError::Kind::Io);
  }
  EXPECT_FALSE(fs::exists(dir / "escape.toml"));
  // This is where `../escape` would land, one level above the custom folder.
  EXPECT_FALSE(fs::exists(dir / "home/skills/escape.toml"));
}

TEST(SkillFileNames, ExtensionRule) {
  EXPECT_TRUE(is_skill_file_name("a.toml"));
  EXPECT_TRUE(is_skill_file_name("custom.a1b2c3d4.toml"));
  EXPECT_FALSE(is_skill_file_name("notes.TOML"));
  EXPECT_FALSE(is_skill_file_name(".toml"));
  // The writer's temporary name must not count as a skill file.
  EXPECT_FALSE(is_skill_file_name(".custom.a1b2c3d4.tmp"));
  EXPECT_FALSE(is_skill_file_name("toml"));
  EXPECT_FALSE(is_skill_file_name("a.toml.bak"));
}

TEST(SkillFileReading, LinksAndEncodings) {
  TempDir dir;
  const fs::path real = dir.write("real.toml", "id = \"x\"\n");
  EXPECT_EQ(read_skill_file_text(real).value(), "id = \"x\"\n");
  fs::create_symlink(real, dir / "link.toml");
  auto linked = read_skill_file_text(dir / "link.toml");
  ASSERT_FALSE(linked);
  // The wording comes from the system, so only its presence is checked.
  EXPECT_FALSE(linked.error().empty());
  // In UTF-8, 0xE9 opens a three-byte sequence, but a plain quote follows, so the text is invalid
  // although the file can be read.
  const fs::path latin1 = dir.write("latin1.toml", "name = \"caf\xE9\"\n");
  EXPECT_EQ(read_skill_file_text(latin1).error(), "stream did not contain valid UTF-8");
  // A fitting name is not enough: a folder called `folder.toml` must be refused as well.
  fs::create_directories(dir / "folder.toml");
  EXPECT_FALSE(read_skill_file_text(dir / "folder.toml"));
  EXPECT_FALSE(read_skill_file_text(dir / "missing.toml"));
}

}  // namespace
}  // namespace lorvex::skills
