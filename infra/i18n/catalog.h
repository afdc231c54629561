// Message catalogues: every text a person sees is found by a message key in one of four catalogue
// parts (gui, cli, backend, common), each held in English and Simplified Chinese. The eight texts
// are JSON objects built into the program (see embedded_catalogs.h); each is parsed on first use
// into a hash map that is then kept, unchanged, until the process ends, so the views handed out
// by `message_text` stay valid for the life of the process.
//
// A key's part is chosen by its first segment alone and a key is never looked up in another
// part. A missing text falls back to English, then to kUnavailableMessage; a lookup never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/i18n/catalog_part.h"
#include "infra/i18n/language.h"

namespace lorvex::i18n {

// The text of a key that has no text in either language (English in both languages).
inline constexpr std::string_view kUnavailableMessage = "The requested message is unavailable.";

// Prefix of the message that ends the process when a built-in catalogue text is broken.
inline constexpr std::string_view kInvalidCatalogMessage =
    "invalid embedded Lorvex language catalog";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Key to text; looked up with a string_view without building a string.
using Catalog = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// "gui", "cli", "backend" or "common".
std::string_view part_name(CatalogPart part);

// The catalogue part a key belongs to, by the text before its first '.' (the whole key when there
// is none), compared exactly: gui -> Gui, cli -> Cli, backend/error/quality -> Backend, anything
// else -> Common.
CatalogPart catalog_part_for_key(std::string_view key);

// Parses one catalogue text: white space, one JSON object whose members all have string values,
// white space. A member name given twice keeps its later value. The error is the parser's text.
std::expected<Catalog, std::string> parse_catalog_text(std::string_view text);

// Like parse_catalog_text, but a broken text ends the process with kInvalidCatalogMessage and
// the parser's error on standard error. Only built-in texts go through here.
Catalog parse_catalog_text_or_die(std::string_view text);

// The parsed catalogue of one part and language, built from its embedded text on first use.
const Catalog& catalog_part(Language language, CatalogPart part);

// Every key of the gui, backend and common parts (in that order, a later part winning on a key
// given twice) with its English text; for Chinese, the Chinese texts of the same parts laid over
// the English ones, so a key without a Chinese text keeps its English text. Built on first use.
const Catalog& web_catalog(Language language);

// The lookup rule on given catalogues: the text in `requested`, else the text in `english`
// (pass the same catalogue twice for English), else kUnavailableMessage.
std::string_view lookup_message(const Catalog& requested, const Catalog& english,
                                std::string_view key);

// The merge rule of the web catalogue: every entry of the `english` catalogues in order, then,
// when `localized` is not empty, every entry of those in order, a later entry replacing an
// earlier one with the same key.
Catalog merge_web_catalog(std::span<const Catalog* const> english,
                          std::span<const Catalog* const> localized);

// The text of `key` in `language`, else its English text, else kUnavailableMessage.
std::string_view message_text(Language language, std::string_view key);
// The same in the current interface language.
std::string_view message_text(std::string_view key);
// The same text as an owned string, for building output.
inline std::string text(std::string_view key) { return std::string(message_text(key)); }

}  // namespace lorvex::i18n
