// A PowerPoint file the user picked to import as a deck template: its bytes (at most 20 MiB,
// the size checked before anything is read) and the template name taken from the file name
// (its stem, trimmed). Whether the file carries a usable theme is the store's check on saving.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvex::chat_deck {

inline constexpr std::uint64_t kDeckTemplateMaxBytes = 20'971'520;

enum class DeckTemplateFileError : std::uint8_t {
  io,             // the file's metadata or contents cannot be read (a folder included)
  invalid_input,  // larger than 20 MiB, or its name gives no template name
};

struct DeckTemplateFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::expected<DeckTemplateFile, DeckTemplateFileError> read_deck_template_file(
    const std::filesystem::path& path);

// The last component's stem (a name whose only dot is its first character, or that has none,
// stays whole), invalid Unicode replaced, Unicode white space trimmed; empty when nothing is left.
std::string deck_template_name(const std::filesystem::path& path);

}  // namespace lorvex::chat_deck
