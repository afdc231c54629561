// The line history store: see line_history.h.
#include "cli/repl/line_history.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "infra/common/atomic_file.h"

namespace lorvex::cli::repl {
namespace {

// Keeps past input lines in memory and moves them to and from a file with one entry per line.
// escape and unescape are inverse, so an entry holding line feeds still takes one line of the
// file. load passes what it reads through add, which enforces the limit and drops repeats, and
// save writes all the entries back. A count of entries added since the last load or save decides
// whether there is anything to write.
std::string escape(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash before any other character, or at the end, is kept as it is. The pair is
    // consumed together, so an escaped backslash followed by n gives a backslash and the letter n,
    // not a line feed.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

void LineHistory::add(std::string_view text) {
  if (text.empty() || capacity_ == 0) return;
  if (!entries_.empty() && entries_.back() == text) return;
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.emplace_back(text);
  ++new_entries_;
}

std::expected<void, std::string> LineHistory::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string line;
  bool first = true, escaped = false;
  while (std::getline(in, line)) {
    // Accepts files with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      // The marker counts only as the very first line. Without it the lines are taken literally
      // and backslashes are not decoded.
      if (line == "#V2") {
        escaped = true;
        continue;
      }
    }
    if (line.empty()) continue;
    add(escaped ? unescape(line) : line);
  }
  if (in.bad()) return std::unexpected(std::string("read error"));
  // add has counted the loaded entries as new; resetting the count keeps save from rewriting an
  // unchanged file.
  new_entries_ = 0;
  return {};
}

std::expected<void, std::string> LineHistory::save(const std::filesystem::path& path) {
  if (entries_.empty() || new_entries_ == 0) return {};
  std::string text = "#V2\n";
  for (const auto& e : entries_) text += escape(e) + "\n";
  // Replaced whole through a flushed temporary file, so a crash leaves the old or the new
  // history, never a truncated one.
  common::AtomicWriteOptions options;
  options.mode = 0600;
  auto writer = common::AtomicFileWriter::create(path, options);
  if (!writer) return std::unexpected(writer.error().code.message());
  if (auto w = writer->write(text); !w) return std::unexpected(w.error().code.message());
  if (auto c = writer->commit(); !c) return std::unexpected(c.error().code.message());
  // Reset only after the commit, so a failed save leaves the entries due for the next one.
  new_entries_ = 0;
  return {};
}

std::optional<std::size_t> LineHistory::search_back(std::string_view text, std::size_t from) const {
  if (entries_.empty()) return std::nullopt;
  // Clamps from to the newest entry and counts down without passing below 0: with 3 entries and
  // from 5 it tests 2, 1 and 0.
  for (std::size_t i = std::min(from, entries_.size() - 1) + 1; i-- > 0;) {
    if (entries_[i].find(text) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace lorvex::cli::repl
