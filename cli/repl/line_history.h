// The REPL's line history: at most `capacity` entries, oldest first, consecutive duplicates
// dropped, and the file format "#V2" (one entry per line, backslash and line feed escaped).
//
// Saving writes the whole store only when an entry was stored since the last load or save, to a
// flushed temporary file renamed over the history (mode 0600): a crash or a second session saving
// at once leaves one complete history, never a truncated or interleaved one.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::cli::repl {

class LineHistory {
 public:
  explicit LineHistory(std::size_t capacity) : capacity_(capacity) {}

  // Stores nothing for an empty text, a capacity of 0 or a repeat of the newest entry; drops the
  // oldest entry when full. Always succeeds.
  void add(std::string_view text);
  std::expected<void, std::string> load(const std::filesystem::path& path);
  std::expected<void, std::string> save(const std::filesystem::path& path);

  std::size_t len() const { return entries_.size(); }
  const std::string& entry(std::size_t i) const { return entries_[i]; }
  // The newest entry at or before index `from` that contains `text`.
  std::optional<std::size_t> search_back(std::string_view text, std::size_t from) const;

 private:
  std::size_t capacity_;
  std::deque<std::string> entries_;
  std::size_t new_entries_ = 0;
};

}  // namespace lorvex::cli::repl
