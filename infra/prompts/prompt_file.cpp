// The prompt file search, read and cache. Invariants: the cache mutex is held for a whole load
// and released on every path (lock_guard); an entry is only ever replaced by a successful load
// of its language; a shared set handed out is never changed.
#include "infra/prompts/prompt_file.h"

#include <fmt/format.h>

#include <system_error>

#include "core/base/utf8.h"
#include "infra/common/file_io.h"
#include "infra/i18n/language.h"

namespace lorvex::prompts {
namespace {

namespace fs = std::filesystem;

// The way a path is written inside the not-found message: in double quotes, with backslashes,
// quotes and control characters escaped.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  // Works byte by byte. The bytes of multi-byte UTF-8 characters match no case and pass unchanged,
  // so a Chinese folder name stays readable.
  for (char c : path.string()) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The first candidate holding a file (not a folder) of that name; every other path is probed.
std::optional<fs::path> find_file(const std::vector<fs::path>& folders, const std::string& name,
                                  std::vector<fs::path>& probed) {
  for (const fs::path& folder : folders) {
    fs::path path = folder / name;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A path whose status cannot be read counts as not found: it is listed as probed and the
    // search goes on.
    if (!ec && fs::exists(status) && !fs::is_directory(status)) return path;
    probed.push_back(std::move(path));
  }
  return std::nullopt;
}

PromptLoadError io_error(std::string message) {
  PromptLoadError e;
  e.kind = PromptLoadErrorKind::Io;
  e.io_message = std::move(message);
  return e;
}

std::expected<std::string, PromptLoadError> read_text_file(const fs::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::unexpected(io_error(std::move(bytes.error().message)));
  // The check covers the whole file, so a single bad byte refuses it as an Io error before the
  // TOML reader sees any text.
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(io_error("stream did not contain valid UTF-8"));
  }
  if (bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
  return std::move(*bytes);
}

}  // namespace

std::string prompt_load_error_text(const PromptLoadError& error) {
  switch (error.kind) {
    case PromptLoadErrorKind::NotFound: {
      std::string list = "[";
      for (std::size_t i = 0; i < error.probed.size(); ++i) {
        if (i > 0) list += ", ";
        list += quoted_path(error.probed[i]);
      }
      list += "]";
      return "未找到 prompts 提示词文件，请将其放置于运行程序同目录下（探测候选路径：" + list +
             "）";
    }
    case PromptLoadErrorKind::Io:
      return "读取提示词文件失败: " + error.io_message;
    case PromptLoadErrorKind::Parse:
      return "解析提示词文件失败: " + prompt_parse_error_text(error.parse);
  }
  // Reached only by a kind outside the enumeration; the switch returns for all three named ones.
  return {};
}

std::vector<fs::path> locate_resource_dir() {
  std::vector<fs::path> out;
  std::error_code ec;
  // Reads the executable's path from the Linux proc file system; if that fails, the list simply
  // starts with the working folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) out.push_back(exe.parent_path());
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    // Walks up to the root. From /a/b the list gets /a/b, /a/b/bin, /a/b/client-lorvex, then the
    // same three for /a and for /. The root is its own parent, so without the second test below
    // the loop would not end.
    for (fs::path folder = cwd;;) {
      out.push_back(folder);
      out.push_back(folder / "bin");
      out.push_back(folder / "client-lorvex");
      if (!folder.has_parent_path() || folder.parent_path() == folder) break;
      folder = folder.parent_path();
    }
  }
  return out;
}

// `candidates` is called with the mutex held, and std::mutex is not recursive, so it must not call
// load on the same cache.
std::expected<SharedPrompts, PromptLoadError> PromptCache::load(std::string_view language,
                                                                const Candidates& candidates) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(language); it != entries_.end()) {
    std::error_code ec;
    const auto written = fs::last_write_time(it->second.path, ec);
    // Tests for equality, not for a newer time, so restoring an older copy also triggers a reload.
    // A deleted file sets ec and leads to a new search. While the cached file is unchanged, a
    // better match added in another folder goes unnoticed.
    if (!ec && written == it->second.written) return it->second.prompts;
  }
  const std::vector<fs::path> folders = candidates();
  std::vector<fs::path> probed;
  std::optional<fs::path> chosen =
      find_file(folders, fmt::format("prompts.{}.toml", language), probed);
  // Appends to the same probed list: with two folders and no file, the error names four paths, the
  // language-specific ones first.
  if (!chosen) chosen = find_file(folders, "prompts.toml", probed);
  if (!chosen) {
    PromptLoadError e;
    e.kind = PromptLoadErrorKind::NotFound;
    e.probed = std::move(probed);
    return std::unexpected(std::move(e));
  }
  std::error_code ec;
  // The time is taken before the text. If the file is written in between, the entry holds the
  // older time and the next call reloads; in the reverse order, old text could be stored under the
  // new time and stay.
  const auto written = fs::last_write_time(*chosen, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  auto text = read_text_file(*chosen);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_prompts_text(*text);
  if (!parsed) {
    PromptLoadError e;
    e.kind = PromptLoadErrorKind::Parse;
    e.parse = std::move(parsed.error());
    return std::unexpected(std::move(e));
  }
  // Replacing the entry drops only the cache's reference, so sets handed out earlier live on with
  // their holders.
  auto shared = std::make_shared<const AppPrompts>(std::move(*parsed));
  entries_.insert_or_assign(std::string(language), Entry{*chosen, written, shared});
  return shared;
}

std::expected<SharedPrompts, PromptLoadError> load_prompts(std::string_view language) {
  // Initialised once, on the first call, even when several threads arrive together.
  static PromptCache cache;
  return cache.load(language, locate_resource_dir);
}

std::expected<SharedPrompts, PromptLoadError> prompts_for_ui_language() {
  // The language is asked for on each call, so a switch takes effect at the next one, and both
  // languages keep their own cache entry.
  return load_prompts(i18n::current_language() == i18n::Language::English ? "en-US" : "zh-CN");
}

}  // namespace lorvex::prompts
