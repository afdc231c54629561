// Small scanners over raw PDF bytes: names, indirect references, dictionary values, string bodies
// and the keyword tests ("/Type /Page", "/Subtype /Type0", ...) that decide what an object is.
//
// Nothing here builds an object model. Every function is pure, reads only the text it is given,
// never allocates beyond its result and runs in time linear in the text it looks at, so hostile
// files cost no more than their size. An unreadable name, reference or value is simply absent;
// the caller decides what that means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lorvex::parser::pdf {

// Object number to body (a view into the file's bytes); later insertions replace earlier ones,
// so incremental updates at the end of a file win over what they replace.
class PdfObjectMap {
 public:
  void insert(std::uint32_t number, std::string_view body) { bodies_[number] = body; }
  std::optional<std::string_view> find(std::uint32_t number) const {
    auto it = bodies_.find(number);
    if (it == bodies_.end()) return std::nullopt;
    return it->second;
  }
  bool empty() const { return bodies_.empty(); }
  std::size_t size() const { return bodies_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::string_view> bodies_;
};

// The six PDF white-space bytes: NUL, TAB, LF, FF, CR, SPACE.
bool is_pdf_space(unsigned char c);
// White space or one of % ( ) / < > [ ] { }: the bytes that end a name.
bool is_pdf_delimiter(unsigned char c);
std::size_t skip_pdf_space(std::string_view text, std::size_t pos);

// ASCII white space as byte-mode patterns know it: TAB, LF, VT, FF, CR, SPACE (no NUL).
bool is_ascii_space(unsigned char c);
// Length of the Unicode White_Space character at `pos` (UTF-8), or 0.
std::size_t unicode_space_len(std::string_view text, std::size_t pos);
std::size_t skip_unicode_space(std::string_view text, std::size_t pos);
// True when no Unicode word character (letters, marks, decimal digits, connector punctuation,
// joiners) starts at `pos`; invalid UTF-8 is not a word character.
bool unicode_word_ends_at(std::string_view text, std::size_t pos);

// Keyword tests, each true when the text holds the pattern anywhere.
bool has_page_type(std::string_view text);      // /Type\s*/Page\b
bool has_pages_type(std::string_view text);     // /Type\s*/Pages\b
bool has_image_subtype(std::string_view text);  // /Subtype\s*/Image
bool has_type0_subtype(std::string_view text);  // /Subtype\s*/Type0 then space, "/" or ">>"
bool has_identity_h(std::string_view text);     // /Encoding\s*/Identity-H\b
bool has_flate_filter(std::string_view text);   // /Filter /FlateDecode or [ /FlateDecode ]
// The raw content of the first "/Title (...)" whose characters up to the first ")" are UTF-8
// other than line feeds.
std::optional<std::string_view> find_title_literal(std::string_view text);

struct PdfName {
  std::string_view name;
  std::size_t end = 0;  // index of the delimiter that ended it, or the text length
};
// A name at `pos` ("/" then bytes up to a delimiter); "#xx" escapes are not decoded.
std::optional<PdfName> read_pdf_name(std::string_view text, std::size_t pos);

// The position right after the first name equal to `key` (without its slash), if any.
std::optional<std::size_t> after_first_pdf_name(std::string_view text, std::string_view key);

struct PdfReference {
  std::uint32_t number = 0;
  std::size_t end = 0;  // position after the "R"
};
// "12 0 R" or "12 0R" at `pos` (leading white space skipped); the byte after "R" must be a
// delimiter or the end.
std::optional<PdfReference> parse_pdf_reference(std::string_view text, std::size_t pos);

// The reference after the first name equal to `key` (given without its slash).
std::optional<std::uint32_t> pdf_ref_after_key(std::string_view text, std::string_view key);

// The value of the first name equal to `key`: an inline dictionary ("<<" through its matching
// ">>") or the body of the referenced object.
std::optional<std::string_view> pdf_dict_value(std::string_view text, std::string_view key,
                                               const PdfObjectMap& map);

// The bytes of a literal string body (between its outer parentheses) with escapes resolved.
std::string unescape_pdf_literal(std::string_view body);
// The bytes of a hexadecimal string body; nothing when a byte is neither hex digit nor space.
std::optional<std::string> decode_pdf_hex(std::string_view body);

// An ASCII decimal number that fits 32 bits (no sign, at least one digit).
std::optional<std::uint32_t> parse_u32(std::string_view digits);

}  // namespace lorvex::parser::pdf
