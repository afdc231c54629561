// The user's custom skill files as the skill commands change them: counting the files of the
// custom folder, drawing a free id, finding, reading, replacing and removing one skill's file,
// and the store's failure value with its texts.
//
// Paths are always <folder>/<id>.toml for an id that starts with "custom." and holds no path
// separator or NUL, so no id can name a file outside the folder. A skill's file is only ever a
// regular file: a symbolic link or a folder under that name reads as no skill, so nothing
// outside the folder is read, replaced or removed through a link.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/skill_store/skill_definition.h"
#include "infra/skill_store/skill_file.h"

namespace lorvex::skills {

enum class SkillStoreErrorKind : std::uint8_t {
  Invalid,       // the definition check refused the skill
  LimitReached,  // the folder already holds the maximum number of custom skills
  NotFound,      // no such skill
  Io,            // a folder or file operation failed
  Parse,         // a stored skill file is not a custom skill file
  WriteText,     // a skill could not be written as TOML text
  Other,
};

struct SkillStoreError {
  SkillStoreErrorKind kind = SkillStoreErrorKind::Other;
  std::optional<SkillDefinitionError> definition;  // Invalid
  std::size_t limit = 0;                           // LimitReached
  std::string id;                                  // NotFound
  std::string message;                             // Io, Parse, WriteText, Other
  bool access_denied = false;                      // Io: the system refused access
};

// The store's text of a failure: the definition error's own text for Invalid; for the others
// the store's fixed Chinese texts ("自定义技能数量已达到上限 50", "技能不存在: <id>", ...).
std::string skill_store_error_text(const SkillStoreError& error);

SkillStoreError skill_store_error(const SkillFileWriteError& error);
SkillStoreError invalid_skill_error(SkillDefinitionError error);

// True for an id the custom commands may turn into a file name: "custom." followed by at least
// one character, none of them '/', '\\' or NUL. This is looser than the definition check (a
// hand-made file with upper-case letters can still be removed).
bool is_custom_skill_file_id(std::string_view id);

// Creates the folder with its parents.
std::expected<void, SkillStoreError> create_custom_skill_folder(
    const std::filesystem::path& folder);

// The number of entries of the folder whose names pass `is_skill_file_name`; 0 when the folder
// is missing or not a folder. Entries that cannot be read are skipped.
std::expected<std::size_t, SkillStoreError> count_custom_skill_files(
    const std::filesystem::path& folder);

// A new id "custom." + the first eight hexadecimal digits of a random version 4 UUID whose file
// name is not taken in the folder.
std::string draw_custom_skill_id(const std::filesystem::path& folder);

// <folder>/<id>.toml when it is a regular file (not a link, not a folder); NotFound otherwise.
// The id must pass `is_custom_skill_file_id`.
std::expected<std::filesystem::path, SkillStoreError> existing_custom_skill_file(
    const std::filesystem::path& folder, std::string_view id);

// Reads and parses a custom skill file (Io for a read failure, Parse for bad text or TOML).
std::expected<CustomSkillFile, SkillStoreError> read_custom_skill(
    const std::filesystem::path& file);

// Removes one file (never through a link).
std::expected<void, SkillStoreError> remove_custom_skill_file(const std::filesystem::path& file);

}  // namespace lorvex::skills
