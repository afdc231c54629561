// Finding, reading and caching the prompt file.
//
// The file is `prompts.<language>.toml` or, when no candidate folder holds that, `prompts.toml`,
// searched in the folders `locate_resource_dir` lists (beside the executable first, then the
// working folder and each of its ancestors with their `bin` and `client-lorvex` subfolders). A
// language-specific file anywhere wins over a generic one in an earlier folder.
//
// The cache holds one entry per language code: the path loaded, its last-write time at loading
// and the shared set. A call whose cached file still has that time costs one metadata query;
// otherwise the search and the read run again and a success replaces the entry. Failures never
// change the cache and never fall back to the built-in set. One mutex covers each whole load, so
// concurrent loads run one after another.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/prompts/app_prompts.h"

namespace lorvex::prompts {

enum class PromptLoadErrorKind : std::uint8_t { NotFound, Io, Parse };

struct PromptLoadError {
  PromptLoadErrorKind kind = PromptLoadErrorKind::Io;
  std::vector<std::filesystem::path> probed;  // NotFound: every path tried, in order
  std::string io_message;                     // Io: the system's error text
  PromptParseError parse;                     // Parse
};

// The Chinese text form shown to users and written into failure messages.
std::string prompt_load_error_text(const PromptLoadError& error);

// The ordered candidate folders; never fails, may be empty, nothing de-duplicated or tested.
std::vector<std::filesystem::path> locate_resource_dir();

class PromptCache {
 public:
  using Candidates = std::function<std::vector<std::filesystem::path>()>;

  // `language` is "zh-CN" or "en-US"; `candidates` is asked only when the cache cannot answer.
  std::expected<SharedPrompts, PromptLoadError> load(std::string_view language,
                                                     const Candidates& candidates);

 private:
  struct Entry {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
    SharedPrompts prompts;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache with the folders of `locate_resource_dir`.
std::expected<SharedPrompts, PromptLoadError> load_prompts(std::string_view language);

// `load_prompts` with "en-US" when the interface language is English, else "zh-CN".
std::expected<SharedPrompts, PromptLoadError> prompts_for_ui_language();

}  // namespace lorvex::prompts
