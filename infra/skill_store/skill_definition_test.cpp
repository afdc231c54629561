/*
 * Exercises the three steps a skill definition goes through: mapping domain texts, normalising the
 * fields, and checking the result against the rules. The tests start from one well-formed record,
 * change a few fields and compare the exact error text, where an empty string stands for
 * acceptance. Normalisation and checking are separate calls, and several tests skip the first on
 * purpose to show what the check tolerates by itself. Because the check reports a single error,
 * the expected texts also pin the order of its rules.
 */
#include "infra/skill_store/skill_definition.h"

#include <gtest/gtest.h>

namespace lorvex::skills {
namespace {

// Fills the required texts with harmless values, so a failing check can be traced to the field a
// test changed. The domain stays Legal unless given, which is why built-in ids below are measured
// against `legal.`.
SkillDefinition valid(std::string id, SkillDomain domain = SkillDomain::Legal) {
  SkillDefinition d;
  d.id = std::move(id);
  d.domain = domain;
  d.name = "Name";
  d.description = "Description";
  d.instruction = "Do the work.";
  return d;
}

// Folds the result into one string so that a whole table of cases can be compared with EXPECT_EQ.
// Passing nullopt as the folder leaves the directory rule out.
std::string check_text(const SkillDefinition& d, std::optional<SkillDomain> folder, bool custom,
                       std::string_view prefix = "This content is AI-generated") {
  auto r = check_skill_definition(d, folder, custom, prefix);
  return r ? "" : skill_definition_error_text(r.error());
}

TEST(SkillDomains, TextsInOrder) {
  const char* texts[] = {"legal",       "medical",   "investigation", "finance",
                         "engineering", "education", "governance",    "creative"};
  // The index is cast straight to the enum, so the array must follow the enumerators' order; a new
  // domain needs its text at the same position here.
  for (std::size_t i = 0; i < kSkillDomainCount; ++i) {
    EXPECT_EQ(skill_domain_text(static_cast<SkillDomain>(i)), texts[i]);
    EXPECT_EQ(skill_domain_from_text(texts[i]), static_cast<SkillDomain>(i));
  }
  // The lookup is exact: a capital letter or an empty text finds no domain.
  EXPECT_FALSE(skill_domain_from_text("Legal"));
  EXPECT_FALSE(skill_domain_from_text(""));
  EXPECT_EQ(skill_disclaimer_prefix("zh-cn"), "以上内容由 AI 生成");
  EXPECT_EQ(skill_disclaimer_prefix("en-US"), "This content is AI-generated");
}

TEST(SkillCheck, IdsOfCustomAndBuiltinSkills) {
  struct Case {
    std::string id;
    bool custom;
    std::string error;
  };
  // A custom id is `custom.` plus exactly eight lower-case letters or digits, hence the rows with
  // seven and nine. A built-in id is judged in two steps: `leg` fails on the missing `legal.`
  // prefix, while `legal.` has the prefix but nothing after it and fails on its form.
  const std::vector<Case> cases = {
      {"custom.a1b2c3d4", true, ""},
      {"custom.A1B2C3D4", true, "id `custom.A1B2C3D4` is not a valid skill id"},
      {"custom.a1b2c3d", true, "id `custom.a1b2c3d` is not a valid skill id"},
      {"custom.a1b2c3d45", true, "id `custom.a1b2c3d45` is not a valid skill id"},
      {"custom.a1b2-3d4", true, "id `custom.a1b2-3d4` is not a valid skill id"},
      {"user.a1b2c3d4", true, "id `user.a1b2c3d4` is not a valid skill id"},
      {"", true, "id `` is not a valid skill id"},
      {"custom.a1b2c3d4 ", true, "id `custom.a1b2c3d4 ` is not a valid skill id"},
      {"legal.contract_review_2", false, ""},
      {"legal.", false, "id `legal.` is not a valid skill id"},
      {"legal.Contract", false, "id `legal.Contract` is not a valid skill id"},
      {"legal.a.b", false, "id `legal.a.b` is not a valid skill id"},
      {"medical.triage", false, "id `medical.triage` must start with `legal.`"},
      {"leg", false, "id `leg` must start with `legal.`"},
  };
  for (const Case& c : cases) {
    // Normalisation leaves ids alone, so a trailing blank still fails.
    const SkillDefinition d = normalize_skill_definition(valid(c.id));
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(check_text(d, std::nullopt, c.custom), c.error) << c.id;
  }
}

TEST(SkillCheck, RulesInTheirOrder) {
  SkillDefinition legal = valid("legal.x");
  EXPECT_EQ(check_text(legal, SkillDomain::Finance, false),
            "domain `legal` does not match directory `finance`");
  // This id would fail too, but the directory mismatch is reported first.
  EXPECT_EQ(check_text(valid("nonsense"), SkillDomain::Finance, false),
            "domain `legal` does not match directory `finance`");

  SkillDefinition blank = valid("legal.x");
  blank.name = "   ";
  blank.description = "";
  // An ideographic space counts as blank. None of these fields was normalised, so the check itself
  // must see through white space.
  blank.instruction = "\u3000";
  EXPECT_EQ(check_text(blank, std::nullopt, false), "`name` must not be empty");
  blank.name = "n";
  EXPECT_EQ(check_text(blank, std::nullopt, false), "`description` must not be empty");
  blank.description = "d";
  EXPECT_EQ(check_text(blank, std::nullopt, false), "`instruction` must not be empty");

  struct Size {
    std::string instruction;
    std::string error;
  };
  // Four ASCII characters count as one token, rounded up: 1280 give 320, and 1281 give 321. A
  // Chinese character counts as a whole token, so 320 of them reach the limit although they take
  // 960 bytes.
  std::string cjk320;
  for (int i = 0; i < 320; ++i) cjk320 += "法";
  const std::vector<Size> sizes = {
      {std::string(1280, 'a'), ""},
      {std::string(1281, 'a'), "instruction is about 321 tokens; the limit is 320"},
      {"  " + std::string(1280, 'a') + "\n", ""},  // measured after trimming
      {cjk320, ""},
      {cjk320 + "律", "instruction is about 321 tokens; the limit is 320"},
      {std::string(400, 'x'), ""},
  };
  for (const Size& s : sizes) {
    SkillDefinition d = valid("custom.abcdefgh");
    d.instruction = s.instruction;
    EXPECT_EQ(check_text(d, std::nullopt, true), s.error) << s.instruction.size();
  }
}

TEST(SkillCheck, StarterPromptsAndDisclaimers) {
  SkillDefinition custom = valid("custom.abcdefgh");
  custom.starter_prompts = {"a", "  ", "b", "c"};
  custom.disclaimer = "Use with care";  // not examined for a custom skill
  custom = normalize_skill_definition(custom);
  // Dropping the blank prompt leaves three, exactly the limit.
  EXPECT_EQ(custom.starter_prompts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(check_text(custom, std::nullopt, true), "");
  custom.starter_prompts = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(check_text(custom, std::nullopt, true), "5 starter prompts exceed the limit of 3");

  SkillDefinition builtin = valid("legal.review");
  builtin.starter_prompts = {"1", "2", "3", "4"};  // not counted for built-in skills
  EXPECT_EQ(check_text(builtin, SkillDomain::Legal, false), "");
  builtin.disclaimer = "以上内容由 AI 生成";
  EXPECT_EQ(check_text(builtin, SkillDomain::Legal, false),
            "disclaimer must start with \"This content is AI-generated\"");
  // The same disclaimer that failed above passes here, since the required opening is whatever
  // prefix the caller hands in.
  EXPECT_EQ(check_text(builtin, SkillDomain::Legal, false, "以上内容由 AI 生成"), "");
  builtin.disclaimer = "  \t";
  EXPECT_EQ(check_text(normalize_skill_definition(builtin), SkillDomain::Legal, false), "");
}

TEST(SkillNormalisation, TrimsAndDropsBlanks) {
  SkillDefinition d = valid(" legal.x ");
  d.name = "\u00a0 Name \u2003";
  d.icon = "   ";
  d.disclaimer = " This content is AI-generated. ";
  // Blank entries go and the rest are trimmed, but duplicates stay: ` x ` and `x` become two equal
  // entries.
  d.recommended_categories = {"", " x ", "x"};
  d.instruction = "\n keep  inner  spaces \n";
  const SkillDefinition n = normalize_skill_definition(d);
  EXPECT_EQ(n.id, " legal.x ");
  EXPECT_EQ(n.name, "Name");
  EXPECT_FALSE(n.icon);
  EXPECT_EQ(n.disclaimer, "This content is AI-generated.");
  EXPECT_EQ(n.recommended_categories, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(n.instruction, "keep  inner  spaces");
}

}  // namespace
}  // namespace lorvex::skills
