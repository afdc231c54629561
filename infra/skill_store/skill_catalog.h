// The skill catalogue of one interface language: the built-in skills shipped under
// skills/<language>/<domain>/ in the first resource folder that has them, then the user's custom
// skills from <app home>/skills/custom, each file read, normalised and checked; rejected files
// become load problems (path and message) and never stop the load.
//
// Catalogues are immutable and shared by reference count. A process-wide cache keeps one per
// language with the fingerprints (count of skill files directly inside, latest modification
// time) of the built-in language folder and the custom folder, and reloads only when either
// fingerprint changed; custom skill commands clear it after every change. One lock guards the
// cache and is held for a whole load.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infra/skill_store/skill_definition.h"

namespace lorvex::skills {

inline constexpr std::size_t kCustomSkillLimit = 50;

enum class SkillSource : std::uint8_t { Official, Custom };

struct SkillCatalogEntry {
  SkillDefinition definition;  // normalised and checked
  SkillSource source = SkillSource::Official;
};

struct SkillLoadProblem {
  std::filesystem::path path;
  std::string message;

  bool operator==(const SkillLoadProblem&) const = default;
};

struct SkillCatalog {
  std::vector<SkillCatalogEntry> entries;              // official (domain, id order), then custom
  std::vector<SkillLoadProblem> problems;              // in the order the files were examined
  std::unordered_map<std::string, std::size_t> index;  // id to position in entries
};

using SharedSkillCatalog = std::shared_ptr<const SkillCatalog>;

enum class SkillCatalogErrorKind : std::uint8_t { NotFound, Io };

struct SkillCatalogError {
  SkillCatalogErrorKind kind = SkillCatalogErrorKind::NotFound;
  std::vector<std::filesystem::path> tried;  // NotFound: <candidate>/skills/<language>, in order
  std::string message;                       // Io: the system's error
};

std::string skill_catalog_error_text(const SkillCatalogError& error);

struct SkillFolderFingerprint {
  std::size_t count = 0;
  std::optional<std::int64_t> latest;  // nanoseconds since 1970
  bool operator==(const SkillFolderFingerprint&) const = default;
};

// Count and latest modification time of the skill files directly inside the folder; zero and
// none for no folder or one that cannot be listed (a listing error keeps what was collected).
SkillFolderFingerprint skill_folder_fingerprint(const std::optional<std::filesystem::path>& folder);

// Every skill file in the folder and its subfolders (linked folders are not entered), in
// ascending path order; the system's error when a folder cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::string> collect_skill_files(
    const std::filesystem::path& folder);

// <app home>/skills/custom, or none without an app home.
std::optional<std::filesystem::path> custom_skills_dir();

// Reads and checks the custom skill files directly inside `folder`, in path order: accepted
// skills come back as (created_at, definition); every file that reaches the duplicate test adds
// its id to `seen_ids`; each rejected file appends a problem. No sorting, no limit. A folder that
// cannot be listed gives nothing and no problem.
std::vector<std::pair<std::string, SkillDefinition>> load_custom_skills(
    const std::filesystem::path& folder, std::string_view disclaimer_prefix,
    std::set<std::string>& seen_ids, std::vector<SkillLoadProblem>& problems);

// The entry with that id, or null.
const SkillCatalogEntry* get_skill(const SkillCatalog& catalog, std::string_view id);

class SkillCatalogCache {
 public:
  // `candidates` are the resource folders to search for skills/<language>; `custom_folder` is
  // the custom skill folder, if any.
  std::expected<SharedSkillCatalog, SkillCatalogError> load(
      std::string_view language, const std::vector<std::filesystem::path>& candidates,
      const std::optional<std::filesystem::path>& custom_folder);
  void clear();

 private:
  struct Entry {
    SkillFolderFingerprint builtin;
    SkillFolderFingerprint custom;
    SharedSkillCatalog catalog;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide catalogue of a language ("zh-CN" or "en-US") from the resource folders of
// `locate_resource_dir` and `custom_skills_dir`.
std::expected<SharedSkillCatalog, SkillCatalogError> load_skill_catalog(std::string_view language);

// Empties the process-wide cache, so that the next request of any language reads the folders.
void clear_skill_catalog_cache();

}  // namespace lorvex::skills
