// The records the skill commands exchange with the page and the mapping of the skill store's
// failures: the draft the skill editor sends (read strictly: a missing key, a wrong type or an
// unknown domain is the shell's argument refusal naming `draft`), the list entry and the
// template of one skill, the custom skill folder, and the store error as a CommandError.
//
// Entries and templates are written with their keys in a fixed order; optional texts (icon,
// disclaimer) are left out when absent, never null. The list never carries an official skill's
// instruction; the template always does.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/command_args.h"
#include "gui/command_error.h"
#include "infra/skill_store/custom_skill_store.h"
#include "infra/skill_store/skill_definition.h"

namespace lorvex::gui {

struct SkillDraft {
  std::string name;
  skills::SkillDomain domain = skills::SkillDomain::Legal;
  std::string description;
  std::optional<std::string> icon;
  std::string instruction;
  std::optional<std::string> disclaimer;
  std::vector<std::string> starter_prompts;
};

// The draft of `command` from the value of its `draft` argument.
std::expected<SkillDraft, Rejection> read_skill_draft(std::string_view command,
                                                      const nlohmann::json& value);

// The custom definition `id` would have with the draft's fields (no recommended categories).
skills::SkillDefinition custom_definition_from_draft(std::string id, const SkillDraft& draft);

// <app home>/skills/custom, or SKILL_CONFIG_ERROR when there is no app home. The limit that goes
// with it is `skills::kCustomSkillLimit`.
std::expected<std::filesystem::path, CommandError> custom_skills_folder();

nlohmann::json build_skill_list_entry(const skills::SkillDefinition& skill, bool custom,
                                      std::span<const std::string> disabled_ids);
nlohmann::json build_skill_template(const skills::SkillDefinition& skill, bool custom);

CommandError map_skill_store_error(const skills::SkillStoreError& error);

}  // namespace lorvex::gui
