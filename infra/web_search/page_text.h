// From the bytes of a fetched page to readable text: the charset of the page (header, then a
// declaration among the first 1024 bytes of an HTML page, with a byte order mark overriding),
// lossy decoding to UTF-8, and the article (or, when no article stands out, the whole page
// without its scripts and styles) as plain text with its title and links.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::web_search {

enum class PageKind : std::uint8_t { html, plain };

// The kind of an accepted media type ("text/html", "application/xhtml+xml", "text/plain",
// "text/markdown", ASCII case-insensitive, exact); none for any other.
std::optional<PageKind> page_kind_of_media_type(std::string_view media_type);

struct ContentType {
  std::string media_type;              // trimmed, as sent
  std::optional<std::string> charset;  // the charset parameter's value, trimmed and unquoted
};

// Splits a Content-Type value at ";": the first piece is the media type, the first parameter
// named "charset" (any case) gives the label.
ContentType parse_content_type(std::string_view value);

// The canonical name of the encoding a WHATWG label names ("utf-8", "gbk", "windows-1252", ...),
// none when the label names no supported encoding. Labels are matched trimmed and case-free.
std::optional<std::string> encoding_for_label(std::string_view label);

// The label of a "charset=" declaration among the first 1024 bytes, when it names an encoding.
std::optional<std::string> sniff_meta_charset(std::string_view body);

// The body as UTF-8: the header's encoding, else (HTML only) the sniffed one; with an encoding, a
// byte order mark overrides it and is removed; without one, lossy UTF-8.
std::string decode_page_body(std::string_view body, std::optional<std::string> header_encoding,
                             PageKind kind);

struct ExtractedPage {
  std::string title;
  std::string text;
  std::vector<std::string> links;
};

// The article of an HTML page (title, text, links of the article), or the whole page's text when
// the article cannot be told apart. `page_url` resolves relative links.
ExtractedPage extract_html_page(std::string_view html, std::string_view page_url);

// Up to 20 distinct normalised http/https links of "a[href]" elements in document order.
std::vector<std::string> extract_page_links(std::string_view html, std::string_view page_url);

// The text trimmed and cut to `max_chars` characters; `cut` says whether it was cut.
std::string cut_page_text(std::string_view text, std::size_t max_chars, bool& cut);

}  // namespace lorvex::web_search
