// Skill files on disk: reading a file's text into a skill record (built-in files) or a custom
// skill record, writing a custom skill file, and the folder rules every reader shares.
//
// Files are UTF-8 TOML documents with the skill's keys at the root. Reading is strict about
// types and required keys and ignores unknown keys; it neither trims nor checks (normalisation
// and the definition check are the consumers' steps). Folder access never follows a symbolic
// link: a linked folder is not entered, and a linked file cannot be read, so nothing outside a
// skill folder is ever read or written through it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/skill_store/skill_definition.h"

namespace lorvex::skills {

struct CustomSkillFile {
  SkillDefinition definition;
  std::string created_at;  // an RFC 3339 timestamp as written

  bool operator==(const CustomSkillFile&) const = default;
};

// The keys of a skill definition; the error is the TOML reader's message (syntax errors and
// duplicate keys with their position, missing keys, unknown domain texts and wrong types with
// the key concerned).
std::expected<SkillDefinition, std::string> parse_skill_definition_file(std::string_view text);

// The same plus the required string `created_at` (a bare TOML date-time is refused).
std::expected<CustomSkillFile, std::string> parse_custom_skill_file(std::string_view text);

// The TOML text of a custom skill file: the keys in their fixed order, `icon` and `disclaimer`
// only when present, both lists always. Nothing when a text is not valid UTF-8.
std::optional<std::string> custom_skill_file_text(const CustomSkillFile& record);

struct SkillFileWriteError {
  enum class Kind : std::uint8_t { Io, Toml };
  Kind kind = Kind::Io;
  std::string message;
  bool access_denied = false;  // the system refused access (EACCES, EPERM, EROFS)
};

// Writes `<folder>/<id>.toml` through the temporary file `<folder>/.<id>.tmp`, creating the
// folder and its parents when needed; the final file is replaced in one rename. Only ids of the
// custom form are written (anything else is refused before the disk is touched), so the file
// name can never leave the folder.
std::expected<void, SkillFileWriteError> write_custom_skill_file(
    const std::filesystem::path& folder, const CustomSkillFile& record);

// True for a name whose extension (the text after its last dot) is exactly "toml" and whose
// last dot is not its first character.
bool is_skill_file_name(std::string_view name);

// The whole file as UTF-8 text; a symbolic link, a non-regular file, a read failure or bytes
// that are not UTF-8 give the reader's error text.
std::expected<std::string, std::string> read_skill_file_text(const std::filesystem::path& path);

}  // namespace lorvex::skills
