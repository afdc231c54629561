// The skill records and the store error mapping; see the header.
#include "gui/commands/skill_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "infra/i18n/message_keys.h"
#include "infra/skill_store/skill_catalog.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// The key's text, or the reason the draft is refused. Absent and null read as nothing for the
// optional keys; a required key must be a string.
std::expected<std::string, std::string> required_text(const json& draft, const char* key) {
  // The lookup uses find because operator[] on a const object is undefined for a missing key. A
  // null value is found but is not a string, so `"name": null` is refused as "`name` must be a
  // string" and not as a missing field. An empty string passes.
  auto it = draft.find(key);
  if (it == draft.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// The two layers of the result carry different facts: the outer error refuses the draft, while an
// empty inner optional means the key gave no text. `"icon": ""` therefore yields an optional that
// holds an empty string, distinct from null.
std::expected<std::optional<std::string>, std::string> optional_text(const json& draft,
                                                                     const char* key) {
  auto it = draft.find(key);
  // Null has to be caught before the string test, which would otherwise refuse it.
  if (it == draft.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Checks run in a fixed order and the first failure is returned, so `{"name": "A"}` reports
// "missing field `domain`" although more keys are absent. Unknown keys are ignored. The error is
// the bare reason; read_skill_draft adds the command and argument name.
std::expected<SkillDraft, std::string> parse_draft(const json& value) {
  // Without this test an array or a number would be reported as missing `name`, since find on a
  // value that is not an object returns end().
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  SkillDraft draft;
  auto name = required_text(value, "name");
  if (!name) return std::unexpected(name.error());
  auto domain = required_text(value, "domain");
  if (!domain) return std::unexpected(domain.error());
  // The domain is resolved as soon as it is read, so an unknown domain is reported ahead of a
  // missing description.
  auto parsed_domain = skills::skill_domain_from_text(*domain);
  if (!parsed_domain) return std::unexpected(std::string("unknown skill domain in `domain`"));
  auto description = required_text(value, "description");
  if (!description) return std::unexpected(description.error());
  auto instruction = required_text(value, "instruction");
  if (!instruction) return std::unexpected(instruction.error());
  auto icon = optional_text(value, "icon");
  if (!icon) return std::unexpected(icon.error());
  auto disclaimer = optional_text(value, "disclaimer");
  if (!disclaimer) return std::unexpected(disclaimer.error());
  // An absent key leaves the list empty, as does an empty array. Null is not an array and is
  // refused here, unlike null for `icon` or `disclaimer`.
  if (auto it = value.find("starterPrompts"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(std::string("`starterPrompts` must be an array"));
    for (const json& item : *it) {
      if (!item.is_string()) {
        return std::unexpected(std::string("`starterPrompts` must hold only strings"));
      }
      draft.starter_prompts.push_back(item.get<std::string>());
    }
  }
  // The texts are moved out only after every check has passed, so no error path reads a moved-from
  // value.
  draft.name = std::move(*name);
  draft.domain = *parsed_domain;
  draft.description = std::move(*description);
  draft.instruction = std::move(*instruction);
  draft.icon = std::move(*icon);
  draft.disclaimer = std::move(*disclaimer);
  return draft;
}

}  // namespace

std::expected<SkillDraft, Rejection> read_skill_draft(std::string_view command, const json& value) {
  auto draft = parse_draft(value);
  if (!draft)
    return std::unexpected(Rejection::text(invalid_args_text(command, "draft", draft.error())));
  // The local expected has a different error type from the return type, so the draft is moved out
  // of it explicitly to avoid a copy.
  return std::move(*draft);
}

skills::SkillDefinition custom_definition_from_draft(std::string id, const SkillDraft& draft) {
  skills::SkillDefinition d;
  d.id = std::move(id);
  d.domain = draft.domain;
  d.name = draft.name;
  d.description = draft.description;
  d.icon = draft.icon;
  d.instruction = draft.instruction;
  d.disclaimer = draft.disclaimer;
  d.starter_prompts = draft.starter_prompts;
  return d;
}

std::expected<std::filesystem::path, CommandError> custom_skills_folder() {
  auto folder = skills::custom_skills_dir();
  if (!folder) {
    // This uses the same code and message keys as the fallback in map_skill_store_error, so the
    // page sees one configuration error and only the reason differs.
    return std::unexpected(command_error(
        "SKILL_CONFIG_ERROR", i18n::keys::backend::error::skill_config_error_a4dbb5dd17,
        i18n::keys::backend::next::skill_config_error_0b9d3a6c42, false,
        {{"reason", "the application home directory is unavailable"}}));
  }
  return std::move(*folder);
}

json build_skill_list_entry(const skills::SkillDefinition& skill, bool custom,
                            std::span<const std::string> disabled_ids) {
  // nlohmann::json keeps object keys sorted by default, so the order of the assignments below does
  // not decide the order of the output.
  json o = json::object();
  o["id"] = skill.id;
  o["source"] = custom ? "custom" : "official";
  o["domain"] = std::string(skills::skill_domain_text(skill.domain));
  o["name"] = skill.name;
  o["description"] = skill.description;
  if (skill.icon) o["icon"] = *skill.icon;
  if (skill.disclaimer) o["disclaimer"] = *skill.disclaimer;
  o["starterPrompts"] = skill.starter_prompts;
  o["recommendedCategories"] = skill.recommended_categories;
  // A skill is enabled unless its id is listed: with disabled ids {"a"}, skill "a" gets false and
  // "b" gets true. An empty list enables all, and ids that match no skill have no effect.
  o["enabled"] =
      std::find(disabled_ids.begin(), disabled_ids.end(), skill.id) == disabled_ids.end();
  if (custom) o["instruction"] = skill.instruction;
  return o;
}

// Unlike the list entry, the template carries no enabled state, so it needs no disabled ids.
json build_skill_template(const skills::SkillDefinition& skill, bool custom) {
  json o = json::object();
  o["id"] = skill.id;
  o["source"] = custom ? "custom" : "official";
  o["domain"] = std::string(skills::skill_domain_text(skill.domain));
  o["name"] = skill.name;
  o["description"] = skill.description;
  if (skill.icon) o["icon"] = *skill.icon;
  o["instruction"] = skill.instruction;
  if (skill.disclaimer) o["disclaimer"] = *skill.disclaimer;
  o["recommendedCategories"] = skill.recommended_categories;
  o["starterPrompts"] = skill.starter_prompts;
  return o;
}

CommandError map_skill_store_error(const skills::SkillStoreError& error) {
  namespace err = i18n::keys::backend::error;
  namespace next = i18n::keys::backend::next;
  using Kind = skills::SkillStoreErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // later. Kinds that break out share the configuration error after the switch.
  switch (error.kind) {
    case Kind::Invalid:
      return command_error("SKILL_INVALID", err::skill_invalid_2a66b1e0c4,
                           next::skill_invalid_7d0e9f4b21, false,
                           {{"reason", skills::skill_store_error_text(error)}});
    case Kind::LimitReached: {
      const std::string max = std::to_string(error.limit);
      return command_error("SKILL_LIMIT_REACHED", err::skill_limit_reached_5c4b9e2d10,
                           next::skill_limit_reached_9f2a6c7e83, false, {{"max", max}});
    }
    case Kind::NotFound:
      return command_error("SKILL_NOT_FOUND", err::skill_not_found_6e1f3b8a52,
                           next::skill_not_found_c83d5a2f06, false);
    case Kind::Io:
      // Only a denied access gets the general I/O record; other I/O failures go on to the
      // configuration error with the store's own text as the reason.
      if (error.access_denied) return io_error_record();
      break;
    case Kind::Parse:
    case Kind::WriteText:
    case Kind::Other:
      break;
  }
  return command_error("SKILL_CONFIG_ERROR", err::skill_config_error_a4dbb5dd17,
                       next::skill_config_error_0b9d3a6c42, false,
                       {{"reason", skills::skill_store_error_text(error)}});
}

}  // namespace lorvex::gui
