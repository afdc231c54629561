// Canonical http/https URL texts, relative reference resolution, and the splitting of
// multi-choice values.
//
// `normalize_http_url` is the one comparison form of web addresses: crawl keys, page links and
// the URLs the assistant's tools hand around all go through it, so two texts naming the same
// page compare equal (host case, default port, dot segments, fragment).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.h"

namespace lorvex::url {

// The trimmed text parsed as an absolute URL; only http and https URLs with a host are kept; the
// fragment is dropped and the standard serialisation returned (query kept). None otherwise.
std::optional<std::string> normalize_http_url(std::string_view text);

// Resolves a reference (absolute URL, "//host/...", "/path", "?query", "#fragment" or a relative
// path) against an absolute base URL. None when the result does not parse.
std::optional<Url> resolve_url_reference(const Url& base, std::string_view reference);

// Walks `text`, cutting at every occurrence of `separator` (a UTF-8 character), trimming white
// space from each piece and skipping empty pieces. The views point into `text`.
std::vector<std::string_view> split_trimmed_pieces(std::string_view text,
                                                   std::string_view separator);

// The items of a multi-choice value: split at ASCII commas when there is one, else at ideographic
// commas (U+3001) when there is one (both skip empty pieces and may give no item); otherwise the
// whole text trimmed as the only item (an empty item for a blank text).
std::vector<std::string_view> split_choice_values(std::string_view text);

}  // namespace lorvex::url
