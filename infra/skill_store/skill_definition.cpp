// Skill normalisation and the definition check: pure functions over one record.
#include "infra/skill_store/skill_definition.h"

#include <fmt/format.h>

#include <array>

#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"

namespace lorvex::skills {
namespace {

// Indexed by the enum value, so the order must match SkillDomain. A missing text would still
// compile and leave an empty entry, which an empty domain text would then match.
constexpr std::array<std::string_view, kSkillDomainCount> kDomainTexts = {
    "legal",       "medical",   "investigation", "finance",
    "engineering", "education", "governance",    "creative"};

constexpr std::string_view kCustomPrefix = "custom.";

// Plain ASCII ranges, independent of the locale; bytes of non-ASCII characters fall outside both.
bool lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

// Blank text becomes none, so later code sees one form of "not given" and the disclaimer rule does
// not fire on spaces.
void trim_optional(std::optional<std::string>& text) {
  if (!text) return;
  std::string t = trimmed(*text);
  if (t.empty()) {
    text.reset();
  } else {
    *text = std::move(t);
  }
}

void trim_list(std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& entry : list) {
    std::string t = trimmed(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  list = std::move(out);
}

SkillDefinitionError invalid_id(const std::string& id) {
  SkillDefinitionError e;
  e.kind = SkillDefinitionErrorKind::InvalidId;
  e.id = id;
  return e;
}

}  // namespace

std::string_view skill_domain_text(SkillDomain domain) {
  // `at` throws for a value outside the enum instead of reading past the table.
  return kDomainTexts.at(static_cast<std::size_t>(domain));
}

std::optional<SkillDomain> skill_domain_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kDomainTexts.size(); ++i) {
    if (kDomainTexts[i] == text) return static_cast<SkillDomain>(i);
  }
  return std::nullopt;
}

std::string skill_definition_error_text(const SkillDefinitionError& e) {
  switch (e.kind) {
    case SkillDefinitionErrorKind::DomainMismatch:
      return fmt::format("domain `{}` does not match directory `{}`", skill_domain_text(e.domain),
                         skill_domain_text(e.directory_domain));
    case SkillDefinitionErrorKind::IdPrefix:
      // The dot is added here because the domain text lacks it; the check builds its prefix the
      // same way, so the message names exactly what was compared.
      return fmt::format("id `{}` must start with `{}.`", e.id, skill_domain_text(e.domain));
    case SkillDefinitionErrorKind::InvalidId:
      return fmt::format("id `{}` is not a valid skill id", e.id);
    case SkillDefinitionErrorKind::EmptyField:
      return fmt::format("`{}` must not be empty", e.field);
    case SkillDefinitionErrorKind::InstructionTooLong:
      return fmt::format("instruction is about {} tokens; the limit is {}", e.count, e.limit);
    case SkillDefinitionErrorKind::DisclaimerPrefix:
      return fmt::format("disclaimer must start with \"{}\"", e.prefix);
    case SkillDefinitionErrorKind::TooManyStarterPrompts:
      return fmt::format("{} starter prompts exceed the limit of {}", e.count, e.limit);
  }
  // Reached only by a kind outside the enum, since each named kind returns above.
  return {};
}

// Works on its own copy. For example, an icon of two spaces becomes none and the prompts [" a ",
// ""] become ["a"]. A space around the id is kept, so the check rejects such an id.
SkillDefinition normalize_skill_definition(SkillDefinition d) {
  d.name = trimmed(d.name);
  d.description = trimmed(d.description);
  d.instruction = trimmed(d.instruction);
  trim_optional(d.icon);
  trim_optional(d.disclaimer);
  trim_list(d.recommended_categories);
  trim_list(d.starter_prompts);
  return d;
}

// Expects a normalised record: the disclaimer is compared and the prompts are counted as they
// stand, so a leading space or a blank prompt would count against the skill.
std::expected<void, SkillDefinitionError> check_skill_definition(
    const SkillDefinition& d, std::optional<SkillDomain> directory_domain, bool custom,
    std::string_view disclaimer_prefix) {
  // Without a folder domain this rule is skipped and the record's own domain is used.
  if (directory_domain && *directory_domain != d.domain) {
    SkillDefinitionError e;
    e.kind = SkillDefinitionErrorKind::DomainMismatch;
    e.domain = d.domain;
    e.directory_domain = *directory_domain;
    return std::unexpected(e);
  }
  if (custom) {
    const std::string_view id = d.id;
    // The exact size, 7 + 8 = 15 bytes, is settled first, so the loop below sees exactly eight
    // characters.
    if (id.size() != kCustomPrefix.size() + 8 || !id.starts_with(kCustomPrefix)) {
      return std::unexpected(invalid_id(d.id));
    }
    for (char c : id.substr(kCustomPrefix.size())) {
      if (!lower_alnum(c)) return std::unexpected(invalid_id(d.id));
    }
  } else {
    // The dot belongs to the prefix, so `legalx.a` does not pass as a legal id.
    const std::string prefix = std::string(skill_domain_text(d.domain)) + ".";
    if (!std::string_view(d.id).starts_with(prefix)) {
      SkillDefinitionError e;
      e.kind = SkillDefinitionErrorKind::IdPrefix;
      e.id = d.id;
      e.domain = d.domain;
      return std::unexpected(e);
    }
    const std::string_view rest = std::string_view(d.id).substr(prefix.size());
    // `legal.` passes the prefix test with nothing left, and the loop would accept it without
    // looking at a character.
    if (rest.empty()) return std::unexpected(invalid_id(d.id));
    for (char c : rest) {
      if (!lower_alnum(c) && c != '_') return std::unexpected(invalid_id(d.id));
    }
  }
  const std::pair<std::string_view, const std::string*> required[] = {
      {"name", &d.name}, {"description", &d.description}, {"instruction", &d.instruction}};
  for (const auto& [key, text] : required) {
    // Trimmed again, so a blank field is caught even in a record that was not normalised.
    if (helpers::trim_white_space(*text).empty()) {
      SkillDefinitionError e;
      e.kind = SkillDefinitionErrorKind::EmptyField;
      e.field = std::string(key);
      return std::unexpected(e);
    }
  }
  const std::uint64_t estimate = rag::estimate_tokens(helpers::trim_white_space(d.instruction));
  // Exactly 320 passes; 321 is the first estimate rejected.
  if (estimate > kSkillInstructionTokenLimit) {
    SkillDefinitionError e;
    e.kind = SkillDefinitionErrorKind::InstructionTooLong;
    e.count = estimate;
    e.limit = kSkillInstructionTokenLimit;
    return std::unexpected(e);
  }
  // The last rule depends on the kind: built-in skills may have any number of prompts, and a
  // custom skill's disclaimer is not checked at all.
  if (custom) {
    if (d.starter_prompts.size() > kCustomSkillStarterPromptLimit) {
      SkillDefinitionError e;
      e.kind = SkillDefinitionErrorKind::TooManyStarterPrompts;
      e.count = d.starter_prompts.size();
      e.limit = kCustomSkillStarterPromptLimit;
      return std::unexpected(e);
    }
  } else if (d.disclaimer && !std::string_view(*d.disclaimer).starts_with(disclaimer_prefix)) {
    SkillDefinitionError e;
    e.kind = SkillDefinitionErrorKind::DisclaimerPrefix;
    e.prefix = std::string(disclaimer_prefix);
    return std::unexpected(e);
  }
  return {};
}

std::string_view skill_disclaimer_prefix(std::string_view language) {
  const bool chinese = helpers::ascii_iequals(language, "zh-CN");
  // The prefixes end without punctuation, so a disclaimer may go on with a full stop or more text,
  // as in "以上内容由 AI 生成。".
  return chinese ? "以上内容由 AI 生成" : "This content is AI-generated";
}

}  // namespace lorvex::skills
