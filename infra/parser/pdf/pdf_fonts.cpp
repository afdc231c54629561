// Font maps and string decoding. The CMap reader is a single forward pass over tokens; the
// page-resource walk climbs at most 32 dictionaries; ToUnicode maps are cached per document by
// object number (the outcome "no map" included), so each CMap stream is decoded and parsed once.
#include "infra/parser/pdf/pdf_fonts.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "core/base/utf8.h"
#include "infra/parser/pdf/pdf_syntax.h"

namespace lorvex::parser::pdf {
namespace {

// Tested after each append, so a decoded string can exceed this by the text of one code.
constexpr std::size_t kMaxDecodedText = 0x7FFFFF;
constexpr std::size_t kMaxUnmappedChars = 4096;
// Three bytes of UTF-8 for U+FFFD, the character that count_text later counts as bad.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---- CMap tokens ----

enum class TokenKind : std::uint8_t { Hex, Keyword, ArrayStart, ArrayEnd, Other };
// The text is a view into the CMap being read and is valid only while those bytes are.
struct Token {
  TokenKind kind;
  std::string_view text;  // hex: the body between "<" and ">"
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits a CMap into tokens and never fails: an unterminated string runs to the end of the data,
// and an unexpected byte becomes a token of its own. Each call to next that returns a token moves
// forward, so the readers' loops end.
class CmapLexer {
 public:
  explicit CmapLexer(std::string_view text) : t_(text) {}

  std::optional<Token> next() {
    skip_space_and_comments();
    if (pos_ >= t_.size()) return std::nullopt;
    char c = t_[pos_];
    std::size_t start = pos_;
    if (c == '<') {
      // Tested before the hex string, so a dictionary opening is not taken for a code.
      if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '<') {
        pos_ += 2;
        return Token{TokenKind::Other, t_.substr(start, 2)};
      }
      std::size_t close = t_.find('>', pos_ + 1);
      std::size_t end = close == std::string_view::npos ? t_.size() : close;
      pos_ = close == std::string_view::npos ? t_.size() : close + 1;
      return Token{TokenKind::Hex, t_.substr(start + 1, end - start - 1)};
    }
    if (is_alpha(c)) {
      ++pos_;
      while (pos_ < t_.size() && (is_alpha(t_[pos_]) || (t_[pos_] >= '0' && t_[pos_] <= '9') ||
                                  t_[pos_] == '_' || t_[pos_] == '-'))
        ++pos_;
      return Token{TokenKind::Keyword, t_.substr(start, pos_ - start)};
    }
    if (c == '[') {
      ++pos_;
      return Token{TokenKind::ArrayStart, t_.substr(start, 1)};
    }
    if (c == ']') {
      ++pos_;
      return Token{TokenKind::ArrayEnd, t_.substr(start, 1)};
    }
    // Numbers become Other because the section readers act only on hex strings, keywords and array
    // brackets; the entry count before a section is thus ignored.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      while (pos_ < t_.size() && ((t_[pos_] >= '0' && t_[pos_] <= '9') || t_[pos_] == '+' ||
                                  t_[pos_] == '-' || t_[pos_] == '.'))
        ++pos_;
      return Token{TokenKind::Other, t_.substr(start, pos_ - start)};
    }
    // The slash stays in the token and the kind is Other, so a name spelled like a section keyword
    // does not open or close a section.
    if (c == '/') {
      ++pos_;
      while (pos_ < t_.size() && !is_pdf_delimiter(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      return Token{TokenKind::Other, t_.substr(start, pos_ - start)};
    }
    // The string is swallowed whole, so keywords and "<" inside it are not seen as tokens.
    if (c == '(') {
      std::size_t depth = 0;
      while (pos_ < t_.size()) {
        char d = t_[pos_];
        if (d == '\\') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) break;
      }
      // A backslash as the last byte steps one past the end.
      pos_ = std::min(pos_, t_.size());
      return Token{TokenKind::Other, t_.substr(start, pos_ - start)};
    }
    if (c == '>' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '>') {
      pos_ += 2;
      return Token{TokenKind::Other, t_.substr(start, 2)};
    }
    ++pos_;
    return Token{TokenKind::Other, t_.substr(start, 1)};
  }

 private:
  void skip_space_and_comments() {
    while (pos_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (is_pdf_space(c)) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < t_.size() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

bool is_keyword(const Token& t, std::string_view word) {
  return t.kind == TokenKind::Keyword && t.text == word;
}

// For callers that treat undecodable hex like an empty string; those that must tell the two apart
// call decode_pdf_hex themselves.
std::string hex_or_empty(std::string_view body) { return decode_pdf_hex(body).value_or(""); }

std::string units_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // A high and a low surrogate form one character: D83D DE00 gives 10000 + (3D << 10) + 200 =
      // 1F600, all in hex. The extra increment below skips the low half. A surrogate without its
      // partner becomes U+FFFD.
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      base::append_utf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      base::append_utf8(out, u);
    }
  }
  return out;
}

// The first entry for a code wins, and once the map is full further entries are dropped without an
// error.
void insert_cmap_entry(ToUnicodeMap& map, std::uint32_t code, std::string text) {
  if (map.entries.size() >= kMaxCmapEntries) return;
  map.entries.try_emplace(code, std::move(text));
}

// Callers pass at most four bytes, as a fifth would push the first out of the result. The bytes 01
// 41 give 0x0141.
std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// Keeps the longest code length seen, capped at 2 because the decoder reads codes of one or two
// bytes. The result stays 0 while only empty strings were seen.
void track_length(std::uint8_t& tracked, std::size_t a, std::size_t b) {
  std::size_t largest = std::max<std::size_t>({tracked, a, b});
  tracked = static_cast<std::uint8_t>(std::min<std::size_t>(2, largest));
}

// Only the byte lengths of the bounds matter, not their values: <00> <FF> tracks 1 and <0000>
// <FFFF> tracks 2.
void read_codespace(CmapLexer& lex, std::uint8_t& tracked) {
  while (auto t = lex.next()) {
    if (is_keyword(*t, "endcodespacerange")) return;
    if (t->kind != TokenKind::Hex) continue;
    auto t2 = lex.next();
    if (!t2) return;
    if (is_keyword(*t2, "endcodespacerange")) return;
    if (t2->kind != TokenKind::Hex) continue;
    track_length(tracked, hex_or_empty(t->text).size(), hex_or_empty(t2->text).size());
  }
}

// Reads pairs of code and text until the end keyword or the end of the data. The end keyword is
// looked for in the second place too, so an odd number of strings does not make the reader run
// into the next section.
void read_bfchar(CmapLexer& lex, ToUnicodeMap& map, std::uint8_t& tracked) {
  while (auto t = lex.next()) {
    if (is_keyword(*t, "endbfchar")) return;
    if (t->kind != TokenKind::Hex) continue;
    auto t2 = lex.next();
    if (!t2) return;
    if (is_keyword(*t2, "endbfchar")) return;
    if (t2->kind != TokenKind::Hex) continue;
    auto source = decode_pdf_hex(t->text);
    // The destination has been consumed by now, so skipping a bad source keeps the following pairs
    // aligned. Codes above four bytes do not fit the 32-bit key.
    if (!source || source->empty() || source->size() > 4) continue;
    tracked = std::max<std::uint8_t>(
        tracked, static_cast<std::uint8_t>(std::min<std::size_t>(2, source->size())));
    // A destination that does not decode is stored as empty text, so the code shows nothing
    // instead of a replacement character.
    insert_cmap_entry(map, big_endian(*source),
                      units_to_utf8(utf16be_units(hex_or_empty(t2->text))));
  }
}

void read_bfrange(CmapLexer& lex, ToUnicodeMap& map, std::uint8_t& tracked) {
  std::optional<Token> pending;
  while (true) {
    std::optional<Token> t = pending ? pending : lex.next();
    pending.reset();
    if (!t || is_keyword(*t, "endbfrange")) return;
    if (t->kind != TokenKind::Hex) continue;
    auto t2 = lex.next();
    if (!t2 || t2->kind != TokenKind::Hex) return;  // a broken range ends the section
    auto low = decode_pdf_hex(t->text);
    auto high = decode_pdf_hex(t2->text);
    // A range must have bounds of one to four bytes, with high not below low. The subtractions hi
    // - lo further down are unsigned and depend on this.
    if (!low || !high || low->empty() || low->size() > 4 || high->empty() || high->size() > 4 ||
        big_endian(*high) < big_endian(*low)) {
      continue;  // the next token starts the next range
    }
    track_length(tracked, low->size(), high->size());
    std::uint32_t lo = big_endian(*low);
    std::uint32_t hi = big_endian(*high);
    auto dst = lex.next();
    if (!dst) return;
    // One destination for the whole range: its last unit counts up with the code. <20> <22> <0041>
    // maps 20 to A, 21 to B and 22 to C.
    if (dst->kind == TokenKind::Hex) {
      std::vector<std::uint16_t> units = utf16be_units(hex_or_empty(dst->text));
      if (units.empty()) continue;
      // The last unit has 16 bits, so more than 65536 steps can add nothing; the cap also bounds
      // the work for a range as wide as 32 bits.
      std::uint64_t steps = std::min<std::uint64_t>(hi - lo, 65535) + 1;
      std::uint32_t last = units.back();
      for (std::uint64_t j = 0; j < steps; ++j) {
        // The range stops instead of carrying into the unit before it: a destination of FFFE
        // yields two entries however wide the range is.
        if (last + j >= 0x10000) break;
        // Units before the last stay the same for each code, so a destination of several
        // characters keeps its prefix.
        std::vector<std::uint16_t> v = units;
        v.back() = static_cast<std::uint16_t>(last + j);
        std::uint64_t code =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(lo) + j, 0xFFFFFFFFull);
        insert_cmap_entry(map, static_cast<std::uint32_t>(code), units_to_utf8(v));
      }
    } else if (dst->kind == TokenKind::ArrayStart) {
      // Computed in 64 bits because the range 00000000 to FFFFFFFF has one more code than 32 bits
      // can hold.
      std::uint64_t wanted = static_cast<std::uint64_t>(hi - lo) + 1;
      std::uint64_t count = 0;
      while (auto item = lex.next()) {
        if (item->kind == TokenKind::ArrayEnd) break;
        if (item->kind != TokenKind::Hex) continue;
        // Surplus items are still read, so the closing bracket is consumed with its array.
        if (count >= wanted) continue;
        auto bytes = decode_pdf_hex(item->text);
        // An undecodable item is stored as empty text and still counted, so the items after it
        // keep their codes.
        std::string text = bytes ? units_to_utf8(utf16be_units(*bytes)) : std::string();
        std::uint64_t code =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(lo) + count, 0xFFFFFFFFull);
        insert_cmap_entry(map, static_cast<std::uint32_t>(code), std::move(text));
        ++count;
      }
    } else if (is_keyword(*dst, "endbfrange")) {
      // The end keyword in the destination's place closes the section; the range before it is
      // dropped.
      return;
    }
  }
}

// The object numbers named by the first "/Contents": one reference or an array of them.
std::vector<std::uint32_t> content_streams(std::string_view page) {
  std::vector<std::uint32_t> out;
  auto after = after_first_pdf_name(page, "Contents");
  if (!after) return out;
  std::size_t pos = skip_pdf_space(page, *after);
  if (pos < page.size() && page[pos] == '[') {
    ++pos;
    while (true) {
      pos = skip_pdf_space(page, pos);
      // Running out of data ends the array like a bracket does, and the references found so far
      // are kept.
      if (pos >= page.size() || page[pos] == ']') break;
      if (auto ref = parse_pdf_reference(page, pos)) {
        out.push_back(ref->number);
        pos = ref->end;
        continue;
      }
      // A failed reference that starts in a digit run can only succeed again from the run's
      // last ten digits (a shorter number may fit 32 bits), so the rest of the run is skipped.
      std::size_t run_end = pos;
      while (run_end < page.size() && page[run_end] >= '0' && page[run_end] <= '9') ++run_end;
      // For a run of 15 digits the scan resumes 5 digits in, leaving ten to try; for ten digits or
      // fewer it moves on by one byte.
      pos = run_end > pos + 10 ? run_end - 10 : pos + 1;
    }
  } else if (auto ref = parse_pdf_reference(page, pos)) {
    out.push_back(ref->number);
  }
  return out;
}

// What one dictionary says about resources: its own value and its parent. Each dictionary body
// is read once per document, however many pages climb through it.
struct NodeFacts {
  std::optional<std::string_view> resources;
  // Filled only when the dictionary has no resources of its own, since the climb stops at the
  // first one that has.
  std::optional<std::uint32_t> parent;
};

// Finds the resources that apply to a page, its own or those inherited from the nearest ancestor.
// The cached facts are keyed by where a body lies in memory, so the bodies must stay in place
// while the finder is in use.
class ResourceFinder {
 public:
  explicit ResourceFinder(const PdfObjectMap& map) : map_(map) {}

  std::optional<std::string_view> page_resources(std::string_view page) {
    std::string_view node = page;
    // The fixed bound also ends the climb when Parent references form a loop.
    for (int examined = 0; examined < 32; ++examined) {
      const NodeFacts& facts = facts_of(node);
      if (facts.resources) return facts.resources;
      if (map_.empty() || !facts.parent) return std::nullopt;
      auto body = map_.find(*facts.parent);
      if (!body) return std::nullopt;
      node = *body;
    }
    return std::nullopt;
  }

 private:
  // The returned reference stays valid when later calls add entries, because unordered_map does
  // not move its elements on a rehash.
  const NodeFacts& facts_of(std::string_view node) {
    auto key = std::pair{node.data(), node.size()};
    auto it = facts_.find(key);
    if (it != facts_.end()) return it->second;
    NodeFacts facts;
    facts.resources = pdf_dict_value(node, "Resources", map_);
    if (!facts.resources) facts.parent = pdf_ref_after_key(node, "Parent");
    return facts_.emplace(key, facts).first->second;
  }

  struct KeyHash {
    std::size_t operator()(const std::pair<const char*, std::size_t>& k) const {
      // The standard library has no hash for pairs. Key equality compares the pointer and the
      // length, not the characters behind them.
      return std::hash<const char*>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull);
    }
  };
  const PdfObjectMap& map_;
  std::unordered_map<std::pair<const char*, std::size_t>, NodeFacts, KeyHash> facts_;
};

}  // namespace

std::vector<std::uint16_t> utf16be_units(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  std::size_t i = 0;
  // At most 32 units are taken, so bytes after the 64th are dropped.
  for (; i + 1 < bytes.size() && units.size() < 32; i += 2) {
    units.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                               static_cast<unsigned char>(bytes[i + 1])));
  }
  // A single byte left over becomes a unit of its own: <41> reads as 0041, and <004142> as 0041
  // and 0042.
  if (i < bytes.size() && i + 1 == bytes.size() && units.size() < 32) {
    units.push_back(static_cast<unsigned char>(bytes[i]));
  }
  return units;
}

// Hands the one lexer to the reader of each section, which consumes tokens through its end
// keyword. Tokens between sections are ignored, and sections may come in any order or repeat.
ToUnicodeMap parse_to_unicode_cmap(std::string_view cmap) {
  ToUnicodeMap map;
  std::uint8_t tracked = 0;
  CmapLexer lex(cmap);
  while (auto t = lex.next()) {
    if (is_keyword(*t, "begincodespacerange")) {
      read_codespace(lex, tracked);
    } else if (is_keyword(*t, "beginbfchar")) {
      read_bfchar(lex, map, tracked);
    } else if (is_keyword(*t, "beginbfrange")) {
      read_bfrange(lex, map, tracked);
    }
  }
  // Without any code length seen, codes are taken as single bytes.
  map.code_length = tracked == 0 ? 1 : tracked;
  // A direct lookup for one-byte codes that spares the hash map. A slot without a value means the
  // code is not mapped, which differs from a slot holding empty text.
  map.byte_table.resize(256);
  for (const auto& [code, text] : map.entries) {
    if (code < 256) map.byte_table[code] = text;
  }
  return map;
}

// Links each page's content streams to a font map: page, resources, font dictionary, font object,
// ToUnicode stream. Gaps along this path only leave out an entry; a stream that decode_pdf_stream
// rejects ends the whole build with that rejection.
std::expected<PdfFontIndex, ParseRejection> build_pdf_font_maps(
    const std::vector<PdfObject>& objects, const PdfObjectMap& map, std::uint64_t& counter) {
  PdfFontIndex index;
  std::unordered_map<std::uint32_t, std::shared_ptr<const ToUnicodeMap>> cmap_cache;

  // A null pointer in the result means the object holds no usable map; an error means its stream
  // could not be decoded.
  auto load_cmap = [&](std::uint32_t number)
      -> std::expected<std::shared_ptr<const ToUnicodeMap>, ParseRejection> {
    if (auto it = cmap_cache.find(number); it != cmap_cache.end()) return it->second;
    std::shared_ptr<const ToUnicodeMap> result;
    if (auto body = map.find(number)) {
      if (auto stream = first_pdf_stream(*body)) {
        auto bytes = decode_pdf_stream(stream->dict, stream->data, number, counter);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Recorded once the stream has decoded, even if it turns out to hold no entries.
        index.cmap_objects.insert(number);
        ToUnicodeMap parsed = parse_to_unicode_cmap(*bytes);
        if (!parsed.entries.empty())
          result = std::make_shared<const ToUnicodeMap>(std::move(parsed));
      }
    }
    cmap_cache.emplace(number, result);
    return result;
  };

  // One finder serves all pages, so ancestors they share are examined once.
  ResourceFinder finder(map);
  // Pages that share one resource dictionary share its font map; it is built once.
  std::map<std::pair<const char*, std::size_t>, std::shared_ptr<const PdfFontMap>> by_resources;

  for (const PdfObject& page : objects) {
    if (!has_page_type(page.body)) continue;
    auto resources = finder.page_resources(page.body);
    if (!resources) continue;
    auto resources_key = std::pair{resources->data(), resources->size()};
    if (auto known = by_resources.find(resources_key); known != by_resources.end()) {
      // Null marks resources already found to have no usable fonts; their pages get no entry in
      // the index.
      if (known->second) {
        // When pages share a content stream, the page that comes last in `objects` decides its
        // font map.
        for (std::uint32_t stream : content_streams(page.body))
          index.by_content_stream.insert_or_assign(stream, known->second);
      }
      continue;
    }
    auto fonts = pdf_dict_value(*resources, "Font", map);
    if (!fonts) {
      by_resources.emplace(resources_key, nullptr);
      continue;
    }

    PdfFontMap font_map;
    std::string_view f = *fonts;
    std::size_t pos = 0;
    while (pos < f.size()) {
      if (f[pos] != '/') {
        ++pos;
        continue;
      }
      auto name = read_pdf_name(f, pos);
      if (!name) {
        ++pos;
        continue;
      }
      pos = name->end;
      auto ref = parse_pdf_reference(f, skip_pdf_space(f, name->end));
      // Only fonts given by reference are followed. pos already stands after the name, so the scan
      // goes on from there.
      if (!ref) continue;
      pos = ref->end;
      auto font_body = map.find(ref->number);
      if (!font_body) continue;
      bool type0 = has_type0_subtype(*font_body);
      // Bytes per character code: two for a composite font or the Identity-H encoding, one
      // otherwise.
      std::uint8_t width = (type0 || has_identity_h(*font_body)) ? 2 : 1;
      auto to_unicode = pdf_ref_after_key(*font_body, "ToUnicode");
      std::optional<PdfFontDecoder> decoder;
      if (!to_unicode) {
        // A composite font's codes say nothing about characters without a map, so its strings are
        // marked unmapped. A simple font gets no decoder here, and its strings are read as they
        // stand.
        if (type0) decoder = PdfFontDecoder::unmapped(2);
      } else {
        auto cmap = load_cmap(*to_unicode);
        if (!cmap) return std::unexpected(std::move(cmap.error()));
        if (!*cmap) {
          // The width is passed on so that the number of replacement characters matches the number
          // of codes.
          decoder = PdfFontDecoder::unmapped(width);
        } else if (width == 2 && (*cmap)->code_length != 2) {
          // The cached map is shared and may serve another font with one-byte codes, so the length
          // is changed in a copy. The entries still match, since they are keyed by value: <41> and
          // <0041> are both 0x41.
          auto copy = std::make_shared<ToUnicodeMap>(**cmap);
          copy->code_length = 2;
          decoder = PdfFontDecoder::mapped(std::move(copy));
        } else {
          decoder = PdfFontDecoder::mapped(*cmap);
        }
      }
      // The key is made valid UTF-8, the form in which the content pass looks names up. The last
      // of several equal names wins.
      if (decoder) font_map.insert_or_assign(base::utf8_lossy(name->name), *decoder);
    }
    if (font_map.empty()) {
      by_resources.emplace(resources_key, nullptr);
      continue;
    }
    auto shared = std::make_shared<const PdfFontMap>(std::move(font_map));
    by_resources.emplace(resources_key, shared);
    for (std::uint32_t stream : content_streams(page.body)) {
      index.by_content_stream.insert_or_assign(stream, shared);
    }
  }
  return index;
}

// Decodes in one of three ways: without a decoder the bytes are read as UTF-8, an unmapped font
// yields one replacement character per code, and a mapped font looks each code up.
DecodedPdfText decode_pdf_text_string(std::string_view bytes, const PdfFontDecoder* decoder) {
  DecodedPdfText out;
  if (decoder == nullptr) {
    out.text = base::utf8_lossy(bytes);
    return out;
  }
  if (decoder->kind == PdfFontDecoder::Kind::Unmapped) {
    out.unmapped = true;
    // An empty string still reports the font as unmapped but adds no text.
    if (bytes.empty()) return out;
    std::size_t w = std::max<std::size_t>(decoder->width, 1);
    // A string shorter than one code still counts as one character. With a width of 2, seven bytes
    // give three characters and one byte gives one.
    std::size_t n = std::clamp<std::size_t>(bytes.size() / w, 1, kMaxUnmappedChars);
    out.text.reserve(n * kReplacement.size());
    for (std::size_t i = 0; i < n; ++i) out.text.append(kReplacement);
    return out;
  }
  const ToUnicodeMap& map = *decoder->map;
  std::size_t w = map.code_length == 0 ? 1 : std::min<std::size_t>(map.code_length, 2);
  // Only maps with one-byte codes may use the table; a map widened to two bytes still carries it
  // but must go through the entries.
  if (w == 1 && map.byte_table.size() == 256) {
    out.text.reserve(bytes.size());
    for (unsigned char b : bytes) {
      const std::optional<std::string>& text = map.byte_table[b];
      out.text.append(text ? std::string_view(*text) : kReplacement);
      if (out.text.size() > kMaxDecodedText) break;
    }
    return out;
  }
  for (std::size_t i = 0; i < bytes.size(); i += w) {
    // A last code cut short becomes one replacement character: three bytes at width 2 give one
    // lookup and one replacement.
    if (i + w > bytes.size()) {
      out.text.append(kReplacement);
      break;
    }
    std::uint32_t code = big_endian(bytes.substr(i, w));
    auto it = map.entries.find(code);
    out.text.append(it == map.entries.end() ? kReplacement : std::string_view(it->second));
    if (out.text.size() > kMaxDecodedText) break;
  }
  return out;
}

// Leaves exactly one line feed after existing text and nothing in an empty buffer, so repeated
// calls create no blank lines.
void end_pdf_line(std::string& buffer) {
  while (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
  if (!buffer.empty()) buffer.push_back('\n');
}

namespace {

struct TextCounts {
  std::size_t visible = 0;  // characters other than white space
  std::size_t bad = 0;      // replacement and control characters among them
  bool alnum = false;       // a letter or a digit among them
};

TextCounts count_text(std::string_view text) {
  std::size_t visible = 0, bad = 0;
  bool alnum = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // ASCII needs no property lookups.
      ++pos;
      // White space is dropped before the control test, so tabs and line feeds are neither visible
      // nor bad.
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) continue;
      ++visible;
      if (b < 0x20 || b == 0x7F) ++bad;
      alnum = alnum || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      continue;
    }
    // An invalid sequence is counted as U+FFFD and therefore as bad. The loop depends on utf8_next
    // moving pos forward.
    std::optional<char32_t> cp = base::utf8_next(text, pos);
    char32_t c = cp.value_or(0xFFFD);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    ++visible;
    if (c == 0xFFFD || (c < 0x20 && (c < 0x09 || c > 0x0D)) ||
        (c >= 0x7F && c <= 0x9F && c != 0x85)) {
      ++bad;
    }
    // One letter or digit settles the flag, so the property lookups stop after the first hit.
    if (!alnum) {
      UChar32 u = static_cast<UChar32>(c);
      int8_t type = u_charType(u);
      alnum = u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
              type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
  }
  return {visible, bad, alnum};
}

}  // namespace

PdfTextQuality classify_pdf_text(std::string_view text) {
  const TextCounts counts = count_text(text);
  if (counts.visible == 0) return PdfTextQuality::Empty;
  // Five percent bad characters are enough, tested without division: 5 of 100 is unreadable and 4
  // of 100 is not. In a text of up to 20 visible characters a single bad one suffices.
  if (counts.bad * 100 >= counts.visible * 5) return PdfTextQuality::Unreadable;
  // Text made only of punctuation or symbols counts as unreadable even with no bad character.
  return counts.alnum ? PdfTextQuality::Usable : PdfTextQuality::Unreadable;
}

PdfTextQuality classify_pdf_page_text(std::string_view text) {
  const TextCounts counts = count_text(text);
  if (counts.visible == 0) return PdfTextQuality::Empty;
  // More lenient than classify_pdf_text: half of the visible characters must be bad. A page with 4
  // bad out of 10 passes here, while the other test rejects the same text.
  if (counts.bad * 2 >= counts.visible) return PdfTextQuality::Unreadable;
  return counts.alnum ? PdfTextQuality::Usable : PdfTextQuality::Unreadable;
}

}  // namespace lorvex::parser::pdf
