// The canonical text form and the digests that name texts and blobs.
//
// `normalize_newlines` gives every document text one form before it is fingerprinted, chunked,
// compared or pushed; all byte offsets into a version's text refer to that form. The digest
// functions return 64 lower-case hexadecimal digits. Nothing here fails or keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::text {

// Drops a leading UTF-8 byte-order mark, turns CR LF and lone CR into LF, and cuts a trailing run
// of two or more LF down to one. Nothing else changes (a mark elsewhere stays; no final newline is
// added).
std::string normalize_newlines(std::string_view text);

// SHA-256 of the text with every CR and CR LF fed as one LF, streamed without building the
// converted text. It keeps a byte-order mark and trailing newlines as they are.
std::string normalized_text_sha256(std::string_view text);

// The unkeyed BLAKE3 digest of the bytes, unchanged.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

}  // namespace lorvex::text
