// Skills: the eight skill domains, the skill record shared by built-in and custom skills, its
// normalisation and the definition check with its error texts.
//
// Every skill passes normalisation and then the check before it is used or stored. Both are pure
// functions of their inputs. The error texts are English in every interface language; the check
// reports only the first failing rule, in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::skills {

enum class SkillDomain : std::uint8_t {
  Legal = 0,
  Medical = 1,
  Investigation = 2,
  Finance = 3,
  Engineering = 4,
  Education = 5,
  Governance = 6,
  Creative = 7,
};

inline constexpr std::size_t kSkillDomainCount = 8;
inline constexpr std::uint64_t kSkillInstructionTokenLimit = 320;
inline constexpr std::size_t kCustomSkillStarterPromptLimit = 3;

// "legal", "medical", ... (the text used in files, folder names and messages).
std::string_view skill_domain_text(SkillDomain domain);
// The domain of an exact, lower-case domain text.
std::optional<SkillDomain> skill_domain_from_text(std::string_view text);

struct SkillDefinition {
  std::string id;
  SkillDomain domain = SkillDomain::Legal;
  std::string name;
  std::string description;
  std::optional<std::string> icon;
  std::string instruction;
  std::optional<std::string> disclaimer;
  std::vector<std::string> recommended_categories;
  std::vector<std::string> starter_prompts;

  bool operator==(const SkillDefinition&) const = default;
};

enum class SkillDefinitionErrorKind : std::uint8_t {
  DomainMismatch,
  IdPrefix,
  InvalidId,
  EmptyField,
  InstructionTooLong,
  DisclaimerPrefix,
  TooManyStarterPrompts,
};

// One failed rule with the values its text needs; fields a kind does not use stay empty.
struct SkillDefinitionError {
  SkillDefinitionErrorKind kind = SkillDefinitionErrorKind::InvalidId;
  std::string id;                  // IdPrefix, InvalidId
  SkillDomain domain{};            // DomainMismatch (the definition's), IdPrefix
  SkillDomain directory_domain{};  // DomainMismatch
  std::string field;               // EmptyField: "name", "description" or "instruction"
  std::uint64_t count = 0;         // InstructionTooLong: the estimate; starter prompt count
  std::uint64_t limit = 0;         // 320 or 3
  std::string prefix;              // DisclaimerPrefix: the expected prefix

  bool operator==(const SkillDefinitionError&) const = default;
};

// The error's text, for example "id `x` is not a valid skill id".
std::string skill_definition_error_text(const SkillDefinitionError& error);

// Trims name, description and instruction; trims icon and disclaimer and drops them when empty;
// trims every category and starter prompt and drops the empty ones. Id and domain stay as given.
SkillDefinition normalize_skill_definition(SkillDefinition definition);

// The first failing rule: folder domain, id form (custom: "custom." and 8 of [0-9a-z];
// built-in: "<domain>." and one or more of [0-9_a-z]), blank name, description, instruction,
// instruction above 320 estimated tokens, then for a custom skill more than 3 starter prompts,
// for a built-in one a disclaimer that does not begin with `disclaimer_prefix`.
std::expected<void, SkillDefinitionError> check_skill_definition(
    const SkillDefinition& definition, std::optional<SkillDomain> directory_domain, bool custom,
    std::string_view disclaimer_prefix);

// The disclaimer prefix of built-in skills for an interface language code: the Chinese text for
// "zh-CN" in any ASCII case, the English one for anything else.
std::string_view skill_disclaimer_prefix(std::string_view language);

}  // namespace lorvex::skills
