/*
 * Builds skill folders in a temporary directory, loads them through SkillCatalogCache and compares
 * the accepted ids, the problem texts and the identity of the returned catalogue pointers. The
 * fixture's helpers write TOML text below b/skills/<language> or home/skills/custom, `load` runs
 * the cache over both, and `ids` and `problems` flatten the result into lists that are compared
 * whole, order included. A file has to exist before the load that should see it, because a cached
 * catalogue is handed out again while both fingerprints stay equal. The last two tests do without
 * the fixture: one reads the resources of the source tree, the other uses the process-wide cache
 * and so depends on the working folder and the app home.
 */
#include "infra/skill_store/skill_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "infra/skill_store/skill_file.h"
#include "infra/testing/app_home_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string official(std::string_view id, std::string_view domain, std::string_view extra = "",
                     std::string_view instruction = "I") {
  return fmt::format(
      "id = \"{}\"\ndomain = \"{}\"\nname = \"N\"\ndescription = \"D\"\n"
      "instruction = \"{}\"\n{}",
      id, domain, instruction, extra);
}

std::string custom(std::string_view id, std::string_view created_at = "2026-01-01T00:00:00Z",
                   std::string_view extra = "") {
  return fmt::format(
      "id = \"{}\"\ndomain = \"finance\"\nname = \"N\"\ndescription = \"D\"\n"
      "instruction = \"I\"\ncreated_at = \"{}\"\n{}",
      id, created_at, extra);
}

class SkillCatalogTest : public ::testing::Test {
 protected:
  // Candidate resource folders a (empty) and b (holds the built-in skills).
  std::vector<fs::path> candidates() const { return {dir_ / "a", dir_ / "b"}; }
  fs::path builtin(std::string_view language = "zh-CN") const {
    return dir_ / "b/skills" / std::string(language);
  }
  fs::path custom_dir() const { return dir_ / "home/skills/custom"; }
  void official_file(std::string_view rel, std::string_view text,
                     std::string_view language = "zh-CN") {
    dir_.write(fmt::format("b/skills/{}/{}", language, rel), text);
  }
  void custom_file(std::string_view name, std::string_view text) {
    dir_.write(fmt::format("home/skills/custom/{}", name), text);
  }
  // A failed load is recorded and returned as null, since ASSERT macros cannot be used in a
  // function that returns a value. With `with_custom` false the cache gets no custom folder at
  // all, which is a different input from a path that does not exist.
  SharedSkillCatalog load(std::string_view language = "zh-CN", bool with_custom = true) {
    auto r = cache_.load(language, candidates(),
                         with_custom ? std::optional<fs::path>(custom_dir()) : std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : skill_catalog_error_text(r.error()));
    return r ? *r : nullptr;
  }
  static std::vector<std::string> ids(const SkillCatalog& c) {
    std::vector<std::string> out;
    for (const auto& e : c.entries) out.push_back(e.definition.id);
    return out;
  }
  // Paths are made relative to `base` so that the expected texts do not contain the temporary
  // folder. fs::relative resolves symbolic links, so a linked file would show up under its target;
  // the link test compares `path` itself.
  static std::vector<std::string> problems(const SkillCatalog& c, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : c.problems) {
      out.push_back(fs::relative(p.path, base).string() + ": " + p.message);
    }
    return out;
  }

  TempDir dir_;
  SkillCatalogCache cache_;
};

TEST_F(SkillCatalogTest, NotFoundNamesEveryTriedFolderAndCachesNothing) {
  auto r = cache_.load("en-US", candidates(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SkillCatalogErrorKind::NotFound);
  EXPECT_EQ(r.error().tried,
            (std::vector<fs::path>{dir_ / "a/skills/en-US", dir_ / "b/skills/en-US"}));
  // The same cache is asked again once the folder exists in candidate b. A remembered failure
  // would make this load fail, and candidate a, still without the language, must be passed over.
  dir_.write("b/skills/en-US/legal/x.toml", official("legal.x", "legal"));
  EXPECT_EQ(ids(*load("en-US")), (std::vector<std::string>{"legal.x"}));
}

TEST_F(SkillCatalogTest, OfficialFilesFolderRulesAndOrder) {
  official_file("stray.toml", official("legal.stray", "legal"));
  // Only the direct parent folder decides the domain: `old` is none, so this file is rejected,
  // while triage.toml one level deeper is accepted as medical although it lies below legal.
  official_file("legal/old/x.toml", official("legal.x", "legal"));
  official_file("legal/old/medical/triage.toml", official("medical.triage", "medical"));
  official_file("legal/contract_review.toml", official("legal.contract_review", "legal"));
  // This id was already taken by contract_review.toml, which sorts earlier, yet the expected
  // problem is about the file name: the name is tested before duplicates.
  official_file("legal/review.toml", official("legal.contract_review", "legal"));
  official_file("legal/wrong.toml", official("legal.wrong", "medical"));
  official_file("legal/bad_id.toml", official("legal.Bad", "legal"));
  official_file("legal/no_prefix.toml", official("no_prefix", "legal"));
  official_file("legal/disclaimer.toml",
                official("legal.disclaimer", "legal", "disclaimer = \"Take care\"\n"));
  // Normalisation turns the blank disclaimer into none before the check runs, so the prefix rule
  // does not apply and the skill is accepted.
  official_file("legal/blank_disclaimer.toml",
                official("legal.blank_disclaimer", "legal", "disclaimer = \"   \"\n"));
  // The limit is on estimated tokens, not on length: 400 ASCII letters stay within 320, while the
  // 321 Chinese characters below are estimated at 321 and rejected.
  official_file("legal/long.toml", official("legal.long", "legal", "", std::string(400, 'x')));
  std::string cjk;
  for (int i = 0; i < 321; ++i) cjk += "法";
  official_file("legal/cjk.toml", official("legal.cjk", "legal", "", cjk));
  official_file("legal/twice.toml", official("legal.twice", "legal", "name = \"again\"\n"));
  official_file("finance/a_first.toml", official("finance.a_first", "finance"));
  // The upper-case extension does not count as a skill file, so this one yields neither an entry
  // nor a problem.
  official_file("legal/notes.TOML", "ignored");
  // Four starter prompts are fine here, because the limit of 3 applies to custom skills alone;
  // custom.four0000 in the custom test is the counterpart.
  official_file("legal/four.toml",
                official("legal.four", "legal", "starter_prompts = [\"1\",\"2\",\"3\",\"4\"]\n"));

  auto c = load("zh-CN", false);
  ASSERT_TRUE(c);
  // Domains follow the enum values, not the alphabet: medical (1) comes before finance (3),
  // although the finance folder sorts first by path.
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"legal.blank_disclaimer", "legal.contract_review",
                                               "legal.four", "legal.long", "medical.triage",
                                               "finance.a_first"}));
  EXPECT_EQ(problems(*c, builtin()),
            (std::vector<std::string>{
                "legal/bad_id.toml: id `legal.Bad` is not a valid skill id",
                "legal/cjk.toml: instruction is about 321 tokens; the limit is 320",
                "legal/disclaimer.toml: disclaimer must start with \"以上内容由 AI 生成\"",
                "legal/no_prefix.toml: id `no_prefix` must start with `legal.`",
                "legal/old/x.toml: the parent directory is not a known skill domain",
                "legal/review.toml: file name must be `contract_review.toml`",
                "legal/twice.toml: Error while parsing key-value pair: cannot redefine existing "
                "string 'name' at line 6, column 8",
                "legal/wrong.toml: domain `medical` does not match directory `legal`",
                "stray.toml: the parent directory is not a known skill domain",
            }));
  ASSERT_NE(get_skill(*c, "medical.triage"), nullptr);
  EXPECT_EQ(get_skill(*c, "medical.triage")->source, SkillSource::Official);
  EXPECT_EQ(get_skill(*c, "legal.review"), nullptr);
}

TEST_F(SkillCatalogTest, DuplicateOfficialIdsKeepTheFirstInPathOrder) {
  official_file("legal/dup.toml", official("legal.dup", "legal", "icon = \"x\"\n"));
  // Both files have a valid parent folder and file name. Paths compare by component and `a` sorts
  // before `dup.toml`, so the nested file is examined first and kept, and the shallower one
  // becomes the duplicate.
  official_file("legal/a/legal/dup.toml", official("legal.dup", "legal"));
  auto c = load("zh-CN", false);
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"legal.dup"}));
  EXPECT_EQ(problems(*c, builtin()),
            (std::vector<std::string>{"legal/dup.toml: duplicate skill id `legal.dup`"}));
}

TEST_F(SkillCatalogTest, CustomFilesRulesAndLimit) {
  official_file("finance/x.toml", official("finance.x", "finance"));
  custom_file("custom.ab12cd34.toml", custom("custom.ab12cd34"));
  // This name differs from the one above in case alone, so the test needs a case-sensitive file
  // system to have two files.
  custom_file("custom.AB12CD34.toml", custom("custom.AB12CD34"));
  // Seven characters after the prefix instead of eight. The next id has eight, but one is an
  // underscore, which built-in ids may contain and custom ids may not.
  custom_file("custom.ab12cd3.toml", custom("custom.ab12cd3"));
  custom_file("custom.ab_2cd34.toml", custom("custom.ab_2cd34"));
  custom_file("mine.toml", custom("mine.a1b2c3d4"));
  custom_file("custom.a1b2c3d4.toml", custom("custom.ffffffff"));
  custom_file("custom.four0000.toml", custom("custom.four0000", "2026-01-01T00:00:00Z",
                                             "starter_prompts = [\"1\",\"2\",\"3\",\"4\"]\n"));
  custom_file("custom.when0000.toml", custom("custom.when0000", "last tuesday"));
  custom_file("custom.date0000.toml",
              "id = \"custom.date0000\"\ndomain = \"finance\"\nname = \"N\"\ndescription = "
              "\"D\"\ninstruction = \"I\"\ncreated_at = 2026-01-01T00:00:00Z\n");
  // Neither the .tmp file nor the one in a subfolder may leave a trace: the custom folder is read
  // for skill files directly inside it, without descending.
  custom_file(".custom.ab12cd34.tmp", "partial");
  custom_file("nested/custom.deep0000.toml", custom("custom.deep0000"));
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"finance.x", "custom.ab12cd34"}));
  EXPECT_EQ(get_skill(*c, "custom.ab12cd34")->source, SkillSource::Custom);
  const auto got = problems(*c, custom_dir());
  // The order is by byte value, so `AB` comes before `a1`, and `ab12` before `ab_2`.
  const std::vector<std::string> expected = {
      "custom.AB12CD34.toml: id `custom.AB12CD34` is not a valid skill id",
      "custom.a1b2c3d4.toml: file name must be `custom.ffffffff.toml`",
      "custom.ab12cd3.toml: id `custom.ab12cd3` is not a valid skill id",
      "custom.ab_2cd34.toml: id `custom.ab_2cd34` is not a valid skill id",
      "custom.date0000.toml: invalid type: a date-time, expected a string at line 6, column 14",
      "custom.four0000.toml: 4 starter prompts exceed the limit of 3",
      "custom.when0000.toml: created_at must be an RFC 3339 timestamp",
      "mine.toml: custom skill ids must start with `custom.`",
  };
  EXPECT_EQ(got, expected);
}

TEST_F(SkillCatalogTest, AtMostFiftyCustomSkillsByCreationTime) {
  official_file("finance/x.toml", official("finance.x", "finance"));
  // 51 skills; the one created last (by text order of created_at) is cut.
  for (int i = 0; i < 51; ++i) {
    // Ids run against creation time: i = 0 gives s0000050 at second 00, i = 50 gives s0000000 at
    // second 50. Cutting by id or path order would drop s0000050 instead, so the expectations
    // below tell the two orders apart.
    const std::string id = fmt::format("custom.s{:07}", 50 - i);
    custom_file(id + ".toml", custom(id, fmt::format("2026-01-01T00:00:{:02}Z", i)));
  }
  auto c = load();
  ASSERT_EQ(c->entries.size(), 51u);  // one official, fifty custom
  EXPECT_EQ(c->entries[1].definition.id, "custom.s0000050");
  EXPECT_EQ(c->entries[50].definition.id, "custom.s0000001");
  ASSERT_EQ(c->problems.size(), 1u);
  EXPECT_EQ(c->problems[0].path, custom_dir() / "custom.s0000000.toml");
  EXPECT_EQ(c->problems[0].message, "at most 50 custom skills are loaded");
}

TEST_F(SkillCatalogTest, EachLanguageHasItsOwnCatalogueAndDisclaimer) {
  official_file("legal/x.toml",
                official("legal.x", "legal", "disclaimer = \"以上内容由 AI 生成。\"\n"), "zh-CN");
  official_file("legal/x.toml",
                official("legal.x", "legal", "disclaimer = \"以上内容由 AI 生成。\"\n"), "en-US");
  // Both languages hold the same Chinese disclaimer. It passes for zh-CN and fails for en-US, so
  // the prefix must come from the language being loaded. The en-US load still succeeds with an
  // empty catalogue, because its folder exists even though its one file was rejected.
  auto zh = load("zh-CN");
  auto en = load("en-US");
  EXPECT_EQ(ids(*zh), (std::vector<std::string>{"legal.x"}));
  EXPECT_TRUE(en->entries.empty());
  ASSERT_EQ(en->problems.size(), 1u);
  EXPECT_EQ(en->problems[0].message, "disclaimer must start with \"This content is AI-generated\"");
  EXPECT_NE(zh.get(), en.get());
}

TEST_F(SkillCatalogTest, FingerprintsDecideWhenToReload) {
  official_file("legal/x.toml", official("legal.x", "legal"));
  custom_file("custom.aaaa0000.toml", custom("custom.aaaa0000"));
  auto first = load();
  EXPECT_EQ(load().get(), first.get());

  // Editing a file inside a domain folder changes neither fingerprint.
  official_file("legal/x.toml", official("legal.x", "legal", "icon = \"changed\"\n"));
  // The built-in fingerprint covers files directly inside zh-CN, and there are none, so it stays
  // at zero and no time whatever happens in the domain folders. Such an edit becomes visible after
  // clear() or once either fingerprint changes for another reason.
  EXPECT_EQ(load().get(), first.get());

  custom_file("custom.bbbb0000.toml", custom("custom.bbbb0000"));
  auto second = load();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->entries.size(), 3u);
  EXPECT_EQ(first->entries.size(), 2u);  // a holder keeps its catalogue

  fs::remove(custom_dir() / "custom.bbbb0000.toml");
  auto third = load();
  EXPECT_NE(third.get(), second.get());
  EXPECT_EQ(third->entries.size(), 2u);

  // A file made the newest changes the time part of the fingerprint.
  const fs::path a = custom_dir() / "custom.aaaa0000.toml";
  // The count stays at 1 here, so the modification time alone has to trigger the reload.
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::hours(1));
  EXPECT_NE(load().get(), third.get());

  cache_.clear();
  auto after_clear = load();
  EXPECT_EQ(after_clear->entries.size(), 2u);
}

TEST_F(SkillCatalogTest, LinksLeadingOutOfTheFoldersAreNotFollowed) {
  TempDir outside;
  outside.write("legal/secret.toml", official("legal.secret", "legal"));
  outside.write("custom.out00000.toml", custom("custom.out00000"));
  official_file("legal/x.toml", official("legal.x", "legal"));
  fs::create_directories(builtin() / "medical");
  // Linked folders are skipped silently, whereas linked files are examined and rejected with a
  // problem. Exactly two problems are expected below, so entering either linked folder would break
  // the count.
  fs::create_directory_symlink(outside / "legal", builtin() / "medical/linked");
  fs::create_directory_symlink(outside / "legal", builtin() / "legal/linked_legal");
  // Id, domain and file name would all be valid at this place, so being a link is what is left to
  // reject the file. The same holds for the custom link below.
  fs::create_symlink(outside / "legal/secret.toml", builtin() / "legal/secret.toml");
  fs::create_directories(custom_dir());
  fs::create_symlink(outside / "custom.out00000.toml", custom_dir() / "custom.out00000.toml");

  auto c = load();
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"legal.x"}));
  ASSERT_EQ(c->problems.size(), 2u);
  EXPECT_EQ(c->problems[0].path, builtin() / "legal/secret.toml");
  EXPECT_EQ(c->problems[1].path, custom_dir() / "custom.out00000.toml");
}

TEST_F(SkillCatalogTest, NoCustomFolder) {
  official_file("legal/x.toml", official("legal.x", "legal"));
  // The custom path is passed on but the folder was never created; that must give no problem and
  // no failure.
  auto c = load();
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"legal.x"}));
  EXPECT_TRUE(c->problems.empty());
  EXPECT_EQ(skill_folder_fingerprint(std::nullopt), SkillFolderFingerprint{});
  EXPECT_EQ(skill_folder_fingerprint(dir_ / "nowhere"), SkillFolderFingerprint{});
}

TEST(ShippedSkills, LoadWithoutProblemsInBothLanguages) {
  SkillCatalogCache cache;
  for (const char* language : {"zh-CN", "en-US"}) {
    auto c = cache.load(language, {testing::source_dir() / "resources"}, std::nullopt);
    ASSERT_TRUE(c) << language;
    // The count and the loop together demand exactly one shipped skill per domain, in enum order:
    // a second legal skill would shift medical away from position 1.
    EXPECT_EQ((*c)->entries.size(), kSkillDomainCount) << language;
    for (const auto& p : (*c)->problems) ADD_FAILURE() << p.path << ": " << p.message;
    for (std::size_t i = 0; i < (*c)->entries.size(); ++i) {
      EXPECT_EQ((*c)->entries[i].definition.domain, static_cast<SkillDomain>(i));
    }
  }
}

// The process-wide cache, found through the working folder and the app home.
TEST(ProcessSkillCatalog, CustomSkillChangesClearTheCache) {
  TempDir dir;
  config::ScopedAppHome home;
  dir.write("skills/zh-CN/legal/x.toml", official("legal.x", "legal"));
  const fs::path old_cwd = fs::current_path();
  // The working folder belongs to the whole process. It has to stay on `dir` until the last load,
  // since the built-in skill is found through it.
  fs::current_path(dir.path());
  auto first = load_skill_catalog("zh-CN");
  auto again = load_skill_catalog("zh-CN");
  CustomSkillFile record;
  // The definition text has no creation time, so it is set on the record separately. It must be an
  // RFC 3339 text, or the load would reject the written file.
  record.definition = parse_skill_definition_file(official("custom.new00000", "finance")).value();
  record.created_at = "2026-05-12T08:30:00Z";
  ASSERT_TRUE(write_custom_skill_file(*custom_skills_dir(), record));
  clear_skill_catalog_cache();
  auto after = load_skill_catalog("zh-CN");
  fs::current_path(old_cwd);
  ASSERT_TRUE(first && again && after);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(custom_skills_dir(), home.path() / "skills/custom");
  ASSERT_NE(get_skill(**after, "custom.new00000"), nullptr);
  // The earlier catalogue is immutable and still held by `first`, so clearing the cache neither
  // frees it nor adds the new skill to it.
  EXPECT_EQ(get_skill(**first, "custom.new00000"), nullptr);
}

}  // namespace
}  // namespace lorvex::skills
