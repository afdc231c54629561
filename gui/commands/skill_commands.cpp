// The skill commands: skill_list and skill_get_template read the catalogue of the interface
// language; skill_custom_create, skill_custom_update and skill_custom_delete write and remove the
// user's custom skill files in <app home>/skills/custom.
//
// None of them touches a vault. A configuration that cannot be read disables no skill; only the
// delete writes config.toml (to drop the deleted id from `chat.disabled_skills`), under the
// configuration lock from its load to its save. Creates are serialised among themselves, so the
// count of one create and its write never interleave with another's and the folder never holds
// more than the limit through these commands. Every successful change empties the catalogue
// cache, so the next read sees it.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "gui/app_log.h"
#include "gui/chat/session_records.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/commands/skill_records.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/skill_store/custom_skill_store.h"
#include "infra/skill_store/skill_catalog.h"
#include "infra/skill_store/skill_file.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The disabled list, empty when the configuration cannot be read.
std::vector<std::string> disabled_skill_ids(const CommandContext& ctx) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  return config ? config->chat.disabled_skills : std::vector<std::string>{};
}

// "{"reason": "..."}" as the log line writes an error's parameters.
std::string params_text(const CommandError& error) {
  // Pairs are joined with a comma and a space, and an error without parameters gives "{}".
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : error.params) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": \"{}\"", key, value);
  }
  return out + "}";
}

// The refusal of an id no custom skill file can have.
CommandError invalid_custom_id(const std::string& id) {
  return map_skill_store_error(skills::invalid_skill_error(
      skills::SkillDefinitionError{.kind = skills::SkillDefinitionErrorKind::InvalidId, .id = id}));
}

// Normalises and checks a custom definition; SKILL_INVALID with the check's text.
std::expected<skills::SkillDefinition, CommandError> checked_custom(
    skills::SkillDefinition definition) {
  // Normalising comes first so that the check sees the text as it will be stored: a name of three
  // spaces is trimmed to nothing and then refused as empty.
  definition = skills::normalize_skill_definition(std::move(definition));
  if (auto ok = skills::check_skill_definition(definition, std::nullopt, true, ""); !ok) {
    return std::unexpected(map_skill_store_error(skills::invalid_skill_error(ok.error())));
  }
  return definition;
}

// "2025-03-01T08:30:00Z": the current UTC time in whole seconds.
std::string created_at_now() {
  // The first 19 characters reach to the end of the seconds, so "2025-03-01T08:30:00.123Z" becomes
  // "2025-03-01T08:30:00Z". The fraction is cut off, not rounded.
  std::string stamp = common::utc_now();  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
  return stamp.substr(0, 19) + "Z";
}

// The shared last step of create and update. The cache is emptied only after the write succeeded;
// a failed write returns early and leaves the cached catalogue in place.
std::expected<void, CommandError> store_custom_skill(const fs::path& folder,
                                                     skills::CustomSkillFile record) {
  if (auto written = skills::write_custom_skill_file(folder, record); !written) {
    return std::unexpected(map_skill_store_error(skills::skill_store_error(written.error())));
  }
  skills::clear_skill_catalog_cache();
  return {};
}

// A function-local static is built on first use, and the language makes that thread-safe. Only
// skill_custom_create takes this lock; update and delete add no file, so they cannot push the
// folder over the limit.
std::mutex& create_lock() {
  static std::mutex lock;
  return lock;
}

// Combines the cached catalogue with the disabled list, which is read afresh on each call. Files
// that could not be used as skills are reported beside the good ones instead of failing the whole
// list.
CommandResult skill_list(CommandContext& ctx, const args::skill_list&) {
  auto catalog = skill_config_error(skill_catalog_locale());
  if (!catalog) {
    append_failure_log("skill catalog", catalog.error().code + " " + params_text(catalog.error()));
    return std::unexpected(std::move(catalog.error()));
  }
  // Loaded once before the loop, so all entries are judged against the same list.
  const std::vector<std::string> disabled = disabled_skill_ids(ctx);
  json skills_out = json::array();
  for (const auto& entry : (*catalog)->entries) {
    skills_out.push_back(build_skill_list_entry(
        entry.definition, entry.source == skills::SkillSource::Custom, disabled));
  }
  json invalid = json::array();
  for (const auto& problem : (*catalog)->problems) {
    json o = json::object();
    // A Linux path may hold bytes that are not UTF-8, and nlohmann::json throws when it serialises
    // such a string, so the path is converted first.
    o["file"] = base::utf8_lossy(problem.path.string());
    o["reason"] = problem.message;
    invalid.push_back(std::move(o));
  }
  json out = json::object();
  out["skills"] = std::move(skills_out);
  out["invalidFiles"] = std::move(invalid);
  return out;
}

// Looks the id up in the catalogue of the current language. Unlike skill_list it does not read the
// configuration, so the answer says nothing about whether the skill is enabled.
CommandResult skill_get_template(CommandContext&, const args::skill_get_template& args) {
  auto catalog = skill_config_error(skill_catalog_locale());
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const skills::SkillCatalogEntry* entry = skills::get_skill(**catalog, args.id);
  if (entry == nullptr) {
    return std::unexpected(
        map_skill_store_error({.kind = skills::SkillStoreErrorKind::NotFound, .id = args.id}));
  }
  return build_skill_template(entry->definition, entry->source == skills::SkillSource::Custom);
}

// The draft is read before the folder is touched, so a malformed draft leaves no empty folder
// behind. A definition refused later, by checked_custom, can leave the folder created but writes
// no file.
CommandResult skill_custom_create(CommandContext& ctx, const args::skill_custom_create& args) {
  auto draft = read_skill_draft(args::skill_custom_create::command, args.draft);
  if (!draft) return std::unexpected(std::move(draft.error()));
  auto folder = custom_skills_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Held until the function returns, so it covers the count, the drawing of the id and the write.
  // Releasing it earlier would let two creates both count 49 files and both write.
  std::lock_guard serial(create_lock());
  if (auto made = skills::create_custom_skill_folder(*folder); !made) {
    return std::unexpected(map_skill_store_error(made.error()));
  }
  auto count = skills::count_custom_skill_files(*folder);
  if (!count) return std::unexpected(map_skill_store_error(count.error()));
  // The count is taken before the new file exists, so 49 files let the fiftieth be written and 50
  // refuse the next.
  if (*count >= skills::kCustomSkillLimit) {
    return std::unexpected(map_skill_store_error(
        {.kind = skills::SkillStoreErrorKind::LimitReached, .limit = skills::kCustomSkillLimit}));
  }
  const std::string id = skills::draw_custom_skill_id(*folder);
  auto definition = checked_custom(custom_definition_from_draft(id, *draft));
  if (!definition) return std::unexpected(std::move(definition.error()));
  // The definition is copied into the record because the answer below is built from it as well.
  if (auto stored = store_custom_skill(*folder, {*definition, created_at_now()}); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return build_skill_list_entry(*definition, true, disabled_skill_ids(ctx));
}

// Replaces the whole definition with the draft and keeps only the id and the creation time.
// Recommended categories in the old file, for example, are not carried over. The number of files
// stays the same, so neither the limit nor the create lock is involved.
CommandResult skill_custom_update(CommandContext& ctx, const args::skill_custom_update& args) {
  auto draft = read_skill_draft(args::skill_custom_update::command, args.draft);
  if (!draft) return std::unexpected(std::move(draft.error()));
  auto folder = custom_skills_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The id becomes part of a file name, so its form is checked before any path is built from it.
  // An id such as "custom./../outside" ends here.
  if (!skills::is_custom_skill_file_id(args.id)) return std::unexpected(invalid_custom_id(args.id));
  auto file = skills::existing_custom_skill_file(*folder, args.id);
  if (!file) return std::unexpected(map_skill_store_error(file.error()));
  // The old file is read for its creation time. If it cannot be parsed the update is refused, so a
  // broken file cannot be repaired through this command.
  auto old = skills::read_custom_skill(*file);
  if (!old) return std::unexpected(map_skill_store_error(old.error()));
  auto definition = checked_custom(custom_definition_from_draft(args.id, *draft));
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (auto stored = store_custom_skill(*folder, {*definition, old->created_at}); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return build_skill_list_entry(*definition, true, disabled_skill_ids(ctx));
}

// Removes the file first and tidies the configuration second. An error from the configuration part
// therefore means the skill is already gone, and repeating the call answers SKILL_NOT_FOUND.
CommandResult skill_custom_delete(CommandContext& ctx, const args::skill_custom_delete& args) {
  auto folder = custom_skills_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!skills::is_custom_skill_file_id(args.id)) return std::unexpected(invalid_custom_id(args.id));
  auto file = skills::existing_custom_skill_file(*folder, args.id);
  if (!file) return std::unexpected(map_skill_store_error(file.error()));
  if (auto removed = skills::remove_custom_skill_file(*file); !removed) {
    return std::unexpected(map_skill_store_error(removed.error()));
  }
  // Emptied before the configuration is loaded, so the catalogue drops the skill even when a later
  // step fails.
  skills::clear_skill_catalog_cache();

  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto& disabled = config->chat.disabled_skills;
  // std::remove moves the ids to keep to the front and returns their new end, so repeated entries
  // go together. With [a, k, a] and the id a, kept points at index 1 and the erase leaves [k].
  const auto kept = std::remove(disabled.begin(), disabled.end(), args.id);
  // When nothing matched, or no configuration file is in use, the save is skipped and config.toml
  // is not rewritten.
  if (kept != disabled.end() && ctx.state.config_file_in_use) {
    disabled.erase(kept, disabled.end());
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  return json(nullptr);
}

// The message key that all five handlers below hand to command_handler in place of its default.
constexpr std::string_view kSkillWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

const CommandHandler skill_list_handler = command_handler<skill_list>(kSkillWorkerKey);
const CommandHandler skill_get_template_handler =
    command_handler<skill_get_template>(kSkillWorkerKey);
const CommandHandler skill_custom_create_handler =
    command_handler<skill_custom_create>(kSkillWorkerKey);
const CommandHandler skill_custom_update_handler =
    command_handler<skill_custom_update>(kSkillWorkerKey);
const CommandHandler skill_custom_delete_handler =
    command_handler<skill_custom_delete>(kSkillWorkerKey);

}  // namespace lorvex::gui
