// The conversions of the text codec tool, on UTF-8 bytes: Base64 (standard alphabet, padded;
// decoding accepts canonical input only), form URL encoding, Unix time to and from RFC 3339, and
// the UTF-8 check whose messages name the bad sequence (the form URL encoding is
// core/base/percent_encoding.h). Failures are the texts the tool shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::chat {

std::string base64_encode_standard(std::string_view bytes);
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}", "Invalid last symbol
// {byte}, offset {i}." or "Invalid padding".
std::expected<std::string, std::string> base64_decode_canonical(std::string_view text);

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from
// index {i}"; nothing when the bytes are UTF-8.
std::expected<void, std::string> check_utf8_text(std::string_view bytes);

enum class UnixTimeError { not_an_integer, out_of_range };
// The instant `text` seconds after the epoch as "YYYY-MM-DDTHH:MM:SS+00:00".
std::expected<std::string, UnixTimeError> unix_to_rfc3339(std::string_view text);
// An RFC 3339 date-time (its fraction dropped) or a "%Y-%m-%d" date (midnight UTC) as whole Unix
// seconds; nothing when neither form reads.
std::optional<std::int64_t> rfc3339_or_date_to_unix(std::string_view text);

}  // namespace lorvex::chat
