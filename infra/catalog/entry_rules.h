// The value rules that every catalogue entry with a download obeys (embedding, rerank and chat
// models, engine packages). They keep a catalogue, which a user may edit, from pointing a
// download at anything but a public HTTPS folder, or a model folder outside the models folder.
#pragma once

#include <string_view>

namespace lorvex::catalog {

// Non-empty; ASCII letters, digits, '-', '.' and '_' only; does not begin with '.'. Such an id
// is safe as a folder name.
bool is_model_id(std::string_view id);

// Exactly 64 characters of '0'-'9' and 'a'-'f' (upper-case hexadecimal is refused).
bool is_sha256_text(std::string_view text);

// Not empty after trimming white space.
bool is_non_blank(std::string_view text);

// A download folder: does not end with '/', passes the provider URL policy, parses as an
// absolute URL and has no query part (a bare '?' counts).
bool is_download_base(std::string_view url);

// A package archive: passes the provider URL policy, parses, has no query part, and its path is
// at least four bytes long and ends in ".zip" (letter case matters).
bool is_archive_url(std::string_view url);

}  // namespace lorvex::catalog
