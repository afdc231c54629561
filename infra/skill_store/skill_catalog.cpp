// The skill catalogue load and its cache. Invariants: fingerprints are computed before the cache
// lock is taken and compared under it; the lock is held from the cache lookup to the insertion of
// a new catalogue, so a clear during a load waits and then removes the new entry too; a failed
// load leaves the cache unchanged; a catalogue is never changed after it is built.
#include "infra/skill_store/skill_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/helpers/rfc3339.h"
#include "infra/common/app_home.h"
#include "infra/prompts/prompt_file.h"
#include "infra/skill_store/skill_file.h"

namespace lorvex::skills {
namespace {

namespace fs = std::filesystem;

// Builds the skill catalogue of a language from the built-in skill folder and the user's custom
// folder, and caches it. A load picks the built-in folder, fingerprints both folders, and returns
// the cached catalogue when both fingerprints match. Otherwise it reads, normalizes and checks
// each file, official skills first, then sorts, applies the custom limit and indexes the entries
// by id. A bad skill file becomes a problem in the catalogue and does not stop the load, while a
// missing or unreadable built-in folder fails it. Both passes share one set of seen ids, so their
// order matters.
struct DirEntry {
  std::string name;
  bool directory = false;        // a real folder, not a link to one
  std::int64_t modified_ns = 0;  // of the entry itself (a link's own time)
};

// The entries of a folder without following links; the system's error when it cannot be read.
// Entries read before a failure are kept in `out`.
std::expected<void, std::string> list_folder(const fs::path& folder, std::vector<DirEntry>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  // The descriptor belongs to dir and is closed by closedir, so it must not be closed separately.
  const int fd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      const int error_number = errno;
      ::closedir(dir);
      if (error_number != 0) return std::unexpected(std::string(std::strerror(error_number)));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    DirEntry entry{std::string(name)};
    // The entry is kept even when this call fails, as a non-folder with time 0, so its name is
    // still counted or tried as a file.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.directory = S_ISDIR(st.st_mode);
      entry.modified_ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(entry));
  }
}

std::string_view after_last_dot(std::string_view id) {
  // "legal.contract" gives "contract"; an id without a dot is returned whole.
  const std::size_t dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

std::string file_stem(const fs::path& path) {
  const std::string name = path.filename().string();
  // Cuts at the last dot only, so "custom.a1b2c3d4.toml" gives "custom.a1b2c3d4", the full id.
  return name.substr(0, name.rfind('.'));
}

// Reads a skill file and parses its text; the first failure's text.
template <typename Parse>
auto read_and_parse(const fs::path& path, Parse parse) -> decltype(parse(std::string_view())) {
  auto text = read_skill_file_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // parse receives a view of text, which dies on return, so its result must own its strings.
  return parse(*text);
}

bool domain_order(const SkillDefinition& a, const SkillDefinition& b) {
  if (a.domain != b.domain) return a.domain < b.domain;
  return a.id < b.id;
}

}  // namespace

std::string skill_catalog_error_text(const SkillCatalogError& error) {
  if (error.kind == SkillCatalogErrorKind::Io) return error.message;
  std::string list;
  for (const fs::path& p : error.tried) {
    // An empty list of tried folders leaves the brackets empty.
    if (!list.empty()) list += ", ";
    list += p.string();
  }
  return fmt::format("no skills folder found (tried: {})", list);
}

SkillFolderFingerprint skill_folder_fingerprint(const std::optional<fs::path>& folder) {
  SkillFolderFingerprint fp;
  if (!folder) return fp;
  std::vector<DirEntry> entries;
  (void)list_folder(*folder, entries);
  for (const DirEntry& e : entries) {
    if (!is_skill_file_name(e.name)) continue;
    ++fp.count;
    // latest is optional so that the first file sets it whatever its time, even 0 or a time before
    // 1970.
    if (!fp.latest || e.modified_ns > *fp.latest) fp.latest = e.modified_ns;
  }
  return fp;
}

std::expected<std::vector<fs::path>, std::string> collect_skill_files(const fs::path& folder) {
  std::vector<fs::path> out;
  // An explicit stack replaces recursion. Links to folders are not marked as directories, so they
  // are never entered and cannot form a loop.
  std::vector<fs::path> pending = {folder};
  while (!pending.empty()) {
    // Moved out before pop_back, because the push_back calls below may reallocate the vector.
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::vector<DirEntry> entries;
    // One unreadable subfolder fails the whole collection, so a partial set of official skills is
    // never returned.
    if (auto ok = list_folder(current, entries); !ok) {
      return std::unexpected(fmt::format("{}: {}", current.string(), ok.error()));
    }
    for (const DirEntry& e : entries) {
      // Tested before the name, so a folder called "x.toml" is entered and not taken as a file.
      if (e.directory) {
        pending.push_back(current / e.name);
      } else if (is_skill_file_name(e.name)) {
        out.push_back(current / e.name);
      }
    }
  }
  // readdir gives no fixed order. Sorting decides which of two files with the same id is accepted:
  // the one with the smaller path.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> custom_skills_dir() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / "skills" / "custom";
}

std::vector<std::pair<std::string, SkillDefinition>> load_custom_skills(
    const fs::path& folder, std::string_view disclaimer_prefix, std::set<std::string>& seen_ids,
    std::vector<SkillLoadProblem>& problems) {
  std::vector<std::pair<std::string, SkillDefinition>> accepted;
  std::vector<DirEntry> entries;
  // An unreadable or missing custom folder means no custom skills and adds no problem, unlike the
  // built-in folder, whose failure ends the load.
  if (!list_folder(folder, entries)) return accepted;
  std::vector<fs::path> files;
  for (const DirEntry& e : entries) {
    // Subfolders are skipped, not searched: custom skills lie directly in the folder.
    if (!e.directory && is_skill_file_name(e.name)) files.push_back(folder / e.name);
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    auto problem = [&](std::string message) {
      problems.push_back(SkillLoadProblem{path, std::move(message)});
    };
    auto file = read_and_parse(path, parse_custom_skill_file);
    if (!file) {
      problem(std::move(file.error()));
      continue;
    }
    // Normalized before the checks, so the prefix, file name and duplicate tests see the id in its
    // final form.
    SkillDefinition d = normalize_skill_definition(std::move(file->definition));
    if (!std::string_view(d.id).starts_with("custom.")) {
      problem("custom skill ids must start with `custom.`");
      continue;
    }
    if (auto ok = check_skill_definition(d, std::nullopt, true, disclaimer_prefix); !ok) {
      problem(skill_definition_error_text(ok.error()));
      continue;
    }
    if (file_stem(path) != d.id) {
      problem(fmt::format("file name must be `{}.toml`", d.id));
      continue;
    }
    // seen_ids already holds the official ids, so a custom skill cannot replace an official one.
    // The id is claimed before the timestamp check and stays claimed if that check fails.
    if (!seen_ids.insert(d.id).second) {
      problem(fmt::format("duplicate skill id `{}`", d.id));
      continue;
    }
    if (!helpers::is_rfc3339_timestamp(file->created_at)) {
      problem("created_at must be an RFC 3339 timestamp");
      continue;
    }
    accepted.emplace_back(std::move(file->created_at), std::move(d));
  }
  return accepted;
}

const SkillCatalogEntry* get_skill(const SkillCatalog& catalog, std::string_view id) {
  auto it = catalog.index.find(std::string(id));
  // The pointer leads into the catalogue's own entries, so the caller must keep the catalogue
  // alive while using it.
  return it == catalog.index.end() ? nullptr : &catalog.entries[it->second];
}

std::expected<SharedSkillCatalog, SkillCatalogError> SkillCatalogCache::load(
    std::string_view language, const std::vector<fs::path>& candidates,
    const std::optional<fs::path>& custom_folder) {
  std::optional<fs::path> builtin;
  std::vector<fs::path> tried;
  for (const fs::path& candidate : candidates) {
    fs::path folder = candidate / "skills" / std::string(language);
    std::error_code ec;
    // The first candidate that has a folder for the language wins; candidates are not merged. An
    // error from this test counts as not a folder, and the path is listed as tried.
    if (fs::is_directory(folder, ec)) {
      builtin = std::move(folder);
      break;
    }
    tried.push_back(std::move(folder));
  }
  if (!builtin) {
    SkillCatalogError e;
    e.kind = SkillCatalogErrorKind::NotFound;
    e.tried = std::move(tried);
    return std::unexpected(std::move(e));
  }
  // Taken before any file is read. If a file changes during the read, the entry keeps the older
  // fingerprint, so a change in count or latest time makes the next load rebuild.
  const SkillFolderFingerprint builtin_fp = skill_folder_fingerprint(builtin);
  const SkillFolderFingerprint custom_fp = skill_folder_fingerprint(custom_folder);

  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(language);
      it != entries_.end() && it->second.builtin == builtin_fp && it->second.custom == custom_fp) {
    return it->second.catalog;
  }
  const std::string_view disclaimer = skill_disclaimer_prefix(language);
  auto files = collect_skill_files(*builtin);
  if (!files) {
    SkillCatalogError e;
    e.kind = SkillCatalogErrorKind::Io;
    e.message = std::move(files.error());
    return std::unexpected(std::move(e));
  }

  auto catalog = std::make_shared<SkillCatalog>();
  std::set<std::string> seen;
  std::vector<SkillDefinition> official;
  for (const fs::path& path : *files) {
    auto problem = [&](std::string message) {
      catalog->problems.push_back(SkillLoadProblem{path, std::move(message)});
    };
    // Only the immediate parent counts: "legal/contract.toml" is looked up as "legal", however
    // deep that folder lies.
    const auto folder_domain = skill_domain_from_text(path.parent_path().filename().string());
    if (!folder_domain) {
      problem("the parent directory is not a known skill domain");
      continue;
    }
    auto parsed = read_and_parse(path, parse_skill_definition_file);
    if (!parsed) {
      problem(std::move(parsed.error()));
      continue;
    }
    SkillDefinition d = normalize_skill_definition(std::move(*parsed));
    if (auto ok = check_skill_definition(d, folder_domain, false, disclaimer); !ok) {
      problem(skill_definition_error_text(ok.error()));
      continue;
    }
    // Official files are named by the last part of the id, so "legal.contract" must be in
    // "contract.toml"; custom files carry their full id.
    const std::string_view expected_stem = after_last_dot(d.id);
    if (file_stem(path) != expected_stem) {
      problem(fmt::format("file name must be `{}.toml`", expected_stem));
      continue;
    }
    // Comes after the other checks, so a refused file does not block a later valid one with the
    // same id.
    if (!seen.insert(d.id).second) {
      problem(fmt::format("duplicate skill id `{}`", d.id));
      continue;
    }
    official.push_back(std::move(d));
  }

  std::vector<std::pair<std::string, SkillDefinition>> custom;
  if (custom_folder)
    custom = load_custom_skills(*custom_folder, disclaimer, seen, catalog->problems);

  std::sort(official.begin(), official.end(), domain_order);
  // The first member is created_at, compared as text; equal values are ordered by id, which keeps
  // the result the same on each load.
  std::sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  for (SkillDefinition& d : official) {
    catalog->entries.push_back(SkillCatalogEntry{std::move(d), SkillSource::Official});
  }
  for (std::size_t i = 0; i < custom.size(); ++i) {
    SkillDefinition& d = custom[i].second;
    // Applied after sorting, so the first kCustomSkillLimit skills in that order are kept. Each
    // one beyond them is listed as a problem under its own file.
    if (i >= kCustomSkillLimit) {
      catalog->problems.push_back(
          SkillLoadProblem{custom_folder ? *custom_folder / (d.id + ".toml") : fs::path(),
                           fmt::format("at most {} custom skills are loaded", kCustomSkillLimit)});
      continue;
    }
    catalog->entries.push_back(SkillCatalogEntry{std::move(d), SkillSource::Custom});
  }
  // Built once the entries are complete, since it stores positions that later sorting or insertion
  // would make wrong. The seen set has already made the ids distinct.
  for (std::size_t i = 0; i < catalog->entries.size(); ++i) {
    catalog->index.emplace(catalog->entries[i].definition.id, i);
  }
  SharedSkillCatalog shared = std::move(catalog);
  // Replaces an outdated entry of the same language. Callers still holding the earlier catalogue
  // keep it alive through their shared pointer.
  entries_.insert_or_assign(std::string(language), Entry{builtin_fp, custom_fp, shared});
  return shared;
}

void SkillCatalogCache::clear() {
  std::lock_guard lock(mutex_);
  // Drops only the cache's own references; catalogues already handed out remain usable.
  entries_.clear();
}

namespace {
SkillCatalogCache& process_cache() {
  // Created on first use; the language makes that initialization thread-safe, so it needs no lock
  // of its own.
  static SkillCatalogCache cache;
  return cache;
}
}  // namespace

std::expected<SharedSkillCatalog, SkillCatalogError> load_skill_catalog(std::string_view language) {
  // Both folders are looked up again on each call. Without an app home the custom folder is empty
  // and only official skills are loaded.
  return process_cache().load(language, prompts::locate_resource_dir(), custom_skills_dir());
}

void clear_skill_catalog_cache() { process_cache().clear(); }

}  // namespace lorvex::skills
