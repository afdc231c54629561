// Page decoding and extraction. The HTML is parsed by gumbo (an HTML5 parser); the article is
// found by scoring the blocks that hold text (paragraph length, commas, class and id hints, link
// density) and keeping the best-scored container with its related siblings. Decoding goes
// through ICU's converters, chosen by the WHATWG label table below.
#include "infra/web_search/page_text.h"

#include <gumbo.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/http_url.h"

namespace lorvex::web_search {
namespace {

// ---- encodings ----

struct EncodingEntry {
  // Returned by encoding_for_label and also listed among the entry's own labels, so a name that
  // came out of the table can be looked up in it again; decode_page_body depends on that.
  const char* name;      // WHATWG name
  // Passed to ucnv_open, except for "UTF-8", which decode_with handles without ICU. Two entries
  // may share a converter: gbk and gb18030 both decode as GB18030.
  const char* icu_name;  // ICU converter
  std::vector<const char*> labels;
};

// Built on the first call and constant from then on. entry_for_label hands out pointers to its
// elements, so nothing may add, remove or reorder entries at run time.
const std::vector<EncodingEntry>& encoding_table() {
  // Labels must be written in lower case, because the lookup lowers the query and not the table. A
  // label need not resemble the encoding it selects: "iso-8859-1" and "ascii" select windows-1252,
  // and "iso-8859-9" selects windows-1254.
  static const std::vector<EncodingEntry> table = {
      {"utf-8",
       "UTF-8",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"ibm866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
      {"iso-8859-2",
       "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
        "iso_8859-2:1987", "l2", "latin2"}},
      {"iso-8859-3",
       "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
        "iso_8859-3:1988", "l3", "latin3"}},
      {"iso-8859-4",
       "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
        "iso_8859-4:1988", "l4", "latin4"}},
      {"iso-8859-5",
       "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5", "iso_8859-5:1988"}},
      {"iso-8859-6",
       "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
        "iso_8859-6", "iso_8859-6:1987"}},
      {"iso-8859-7",
       "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"iso-8859-8",
       "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
        "iso-8859-8-i", "logical"}},
      {"iso-8859-10",
       "iso-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"iso-8859-13", "iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"iso-8859-14", "iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"iso-8859-15",
       "ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"iso-8859-16", "iso-8859-16", {"iso-8859-16"}},
      {"koi8-r", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"koi8-u", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "macos-0_2-10.2", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874",
       "windows-874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       "windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       "windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"gbk",
       "GB18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk"}},
      {"gb18030", "GB18030", {"gb18030"}},
      {"big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"euc-jp", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"iso-2022-jp", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"shift_jis",
       "windows-31j",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {"euc-kr",
       "windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"utf-16be", "UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"utf-16le",
       "UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
  };
  return table;
}

// Returns the table entry for a label in any ASCII case, or nullptr when the label is unknown or
// empty. " Latin1 " is trimmed and lowered to "latin1" and finds the windows-1252 entry.
const EncodingEntry* entry_for_label(std::string_view label) {
  // The map is made once, by the first caller, and then only read, so later lookups need no lock.
  // Its values point into the static table. Were a label listed twice, the later entry would win.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string, const EncodingEntry*>();
    for (const auto& e : encoding_table()) {
      for (const char* l : e.labels) (*m)[l] = &e;
    }
    return m;
  }();
  // Labels are trimmed of ASCII white space only.
  while (!label.empty() &&
         std::string_view(" \t\n\f\r").find(label.front()) != std::string_view::npos) {
    label.remove_prefix(1);
  }
  while (!label.empty() &&
         std::string_view(" \t\n\f\r").find(label.back()) != std::string_view::npos) {
    label.remove_suffix(1);
  }
  auto it = index->find(helpers::ascii_lower(label));
  return it == index->end() ? nullptr : it->second;
}

// Every malformed or unmappable sequence becomes one U+FFFD (ICU's own substitute is the
// code page's substitution character for some converters).
void to_replacement_char(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this on reset, close and clone, whose reason codes lie above UCNV_IRREGULAR. No
  // input is being converted then, so nothing may be written.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The status arrives holding the conversion error. It has to be cleared before this call, since
  // ICU functions do nothing when handed a failing status, and a status left failing would stop
  // the conversion at the first bad sequence.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Converts bytes to UTF-8 and gives a result in every case: when ICU lacks the converter or the
// conversion fails as a whole, the bytes are read as lossy UTF-8 instead.
std::string decode_with(std::string_view bytes, const char* icu_name) {
  if (std::string_view(icu_name) == "UTF-8") return base::utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) return base::utf8_lossy(bytes);
  // Closes the converter on each return path below, including the one for a failed conversion.
  std::unique_ptr<UConverter, void (*)(UConverter*)> guard(conv, ucnv_close);
  // Malformed input becomes U+FFFD.
  ucnv_setToUCallBack(conv, &to_replacement_char, nullptr, nullptr, nullptr, &status);
  // The status still carries the result of setting the callback. The constructor converts nothing
  // if that failed, so the single check after it covers both steps.
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  if (U_FAILURE(status)) return base::utf8_lossy(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ---- HTML ----

// The parser's allocations come from large blocks that are released together with the tree:
// freeing the tree node by node took as long as a tenth of the parse. What the parser frees
// while it runs is kept until then, so a tree holds a few times the page size at most.
class ParseArena {
 public:
  // Copying is deleted because the arena owns its blocks and hands out raw pointers into them;
  // this also makes a Document impossible to copy or move.
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    // Whole blocks go back to this thread's spares: memory the next parse finds mapped already
    // (fresh pages cost a fault each, a tenth of a parse).
    auto& spare = spare_blocks();
    // Only blocks of exactly kBlock bytes are kept, which lets take() assume that size for a
    // spare. Oversized blocks, and those beyond the limit, are freed with blocks_.
    for (auto& b : blocks_) {
      if (b.size == kBlock && spare.size() < kSpareBlocks) spare.push_back(std::move(b.bytes));
    }
  }

  // Has the signature of gumbo's C allocator callback; `self` is the userdata pointer set in
  // Document, which must be the arena itself.
  static void* allocate(void* self, std::size_t size) {
    return static_cast<ParseArena*>(self)->take(size);
  }
  static void release(void*, void*) {}

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  // Caps what an idle thread holds on to: 16 blocks of 1 MiB, so 16 MiB for each thread that
  // parses.
  static constexpr std::size_t kSpareBlocks = 16;
  // The alignment malloc would give, which gumbo's structures expect of whatever its allocator
  // returns.
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
  };

  static std::vector<std::unique_ptr<std::byte[]>>& spare_blocks() {
    static thread_local std::vector<std::unique_ptr<std::byte[]>> spare;
    return spare;
  }

  // Bump allocation: hands out the next free bytes of the current block and opens another when
  // they don't suffice. The unused tail of the old block is given up until the arena dies. The
  // memory is uninitialised, as with malloc.
  void* take(std::size_t size) {
    // Rounds up to a multiple of kAlign so that the next allocation starts aligned too; the mask
    // works because kAlign is a power of two. With an alignment of 16, a request of 20 becomes (20
    // + 15) & ~15 = 32.
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > left_) {
      Block block;
      auto& spare = spare_blocks();
      if (size <= kBlock && !spare.empty()) {
        block = {std::move(spare.back()), kBlock};
        spare.pop_back();
      } else {
        // A request above 1 MiB gets a block of exactly its own size, which it fills completely;
        // the next request then opens a new block.
        block.size = std::max(size, kBlock);
        block.bytes = std::make_unique_for_overwrite<std::byte[]>(block.size);
      }
      next_ = block.bytes.get();
      left_ = block.size;
      // Moving the block moves only the owning pointer, and the bytes stay where they are. So
      // next_ remains valid here and when blocks_ grows later.
      blocks_.push_back(std::move(block));
    }
    void* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }

  std::vector<Block> blocks_;
  // next_ and left_ describe the free tail of the newest block. Both start empty, so the first
  // request opens a block.
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

// A parsed page: the tree lives in the arena and goes with it.
class Document {
 public:
  // Parses at once. The nodes are reachable only while this object lives, so anything that
  // outlasts it must copy its strings out of the tree.
  explicit Document(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    // The arena is a member declared before output_, so it exists before the parser first
    // allocates and its address stays the same for the life of the tree.
    options.userdata = &arena_;
    options.max_errors = 0;  // parse errors are not read: none are recorded
    // The result is never passed to gumbo's destroy function: that would walk the tree just to
    // call a release that does nothing. The arena's destructor frees it all.
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  explicit operator bool() const { return output_ != nullptr; }
  const GumboOutput* operator->() const { return output_; }

 private:
  ParseArena arena_;
  GumboOutput* output_ = nullptr;
};

// Template nodes have a type of their own in gumbo but use the same v.element member, so both
// types may be read through it. Call this before touching v.element: v is a union.
bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// Text, comment and document nodes give GUMBO_TAG_UNKNOWN, so callers can compare tags without
// checking the node type first.
GumboTag tag_of(const GumboNode* n) { return is_element(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }

// Works for any node type. Nodes without children get a shared empty vector, which lets the tree
// walks loop without a special case.
const GumboVector& children_of(const GumboNode* n) {
  static const GumboVector kEmpty = {nullptr, 0, 0};
  if (n->type == GUMBO_NODE_DOCUMENT) return n->v.document.children;
  if (is_element(n)) return n->v.element.children;
  return kEmpty;
}

// A missing attribute and an empty one both give an empty view. The view points into the tree and
// must not outlive the Document.
std::string_view attribute(const GumboNode* n, const char* name) {
  if (!is_element(n)) return {};
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a == nullptr ? std::string_view() : std::string_view(a->value);
}

// Subtrees left out of rendered text, scoring text and statistics. HEAD is among them, so the page
// title has to be fetched by walks that ignore this list.
bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
      return true;
    default:
      return false;
  }
}

// Elements that render() sets on lines of their own. TD and TH are absent, so the cells of a table
// row share one line unless they hold blocks themselves.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends text with each white space character written as one space, unless the text so far
// ends in a space (or, with `after_break`, in a line break) or is empty. Runs between spaces
// are copied whole.
void append_collapsed(std::string_view text, std::string& out, bool after_break) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !is_html_space(*p)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    for (; p < end && is_html_space(*p); ++p) {
      // The test looks at the output and not at the input, so white space also collapses across
      // node borders: "a " followed by " b" from the next node gives "a b".
      if (!out.empty() && out.back() != ' ' && !(after_break && out.back() == '\n')) {
        out.push_back(' ');
      }
    }
  }
}

// Appends the readable text of a node: white space collapsed outside <pre>, a line break around
// every block element and after <br>.
void render(const GumboNode* n, std::string& out, bool in_pre) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE: {
      std::string_view text = n->v.text.text;
      // Text in <pre> keeps its line breaks and inner spacing here. tidy_lines still trims each
      // line afterwards, so indentation does not reach the final text.
      if (in_pre) {
        out.append(text);
        return;
      }
      append_collapsed(text, out, true);
      return;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
    case GUMBO_NODE_DOCUMENT: {
      const GumboTag tag = tag_of(n);
      if (n->type != GUMBO_NODE_DOCUMENT && is_skipped(tag)) return;
      const bool block = is_block(tag);
      // Breaks are added without looking at what is there already. <div><p>a</p></div> gives two
      // breaks on either side of "a", and tidy_lines drops the empty lines they make.
      if (block) out.push_back('\n');
      const GumboVector& kids = children_of(n);
      for (unsigned i = 0; i < kids.length; ++i) {
        render(static_cast<const GumboNode*>(kids.data[i]), out, in_pre || tag == GUMBO_TAG_PRE);
      }
      if (block) out.push_back('\n');
      return;
    }
    default:
      return;
  }
}

// Lines trimmed, empty lines dropped.
std::string tidy_lines(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that the part after the last line break is handled too. An empty
  // input makes one pass over an empty line and returns an empty string.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = helpers::trim_white_space(raw.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

// Renders the nodes in the given order into one buffer and tidies it once, so empty lines at the
// borders between nodes vanish as well.
std::string text_of_nodes(const std::vector<const GumboNode*>& nodes) {
  std::string raw;
  for (const GumboNode* n : nodes) render(n, raw, false);
  return tidy_lines(raw);
}

// Text content without structure (for scoring), white space collapsed.
void inner_text(const GumboNode* n, std::string& out) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA ||
      n->type == GUMBO_NODE_WHITESPACE) {
    append_collapsed(n->v.text.text, out, false);
    return;
  }
  // A document node yields nothing here, unlike in render(). Block borders add no space either:
  // <p>a</p><p>b</p> counts as "ab".
  if (!is_element(n) || is_skipped(tag_of(n))) return;
  const GumboVector& kids = children_of(n);
  for (unsigned i = 0; i < kids.length; ++i) {
    inner_text(static_cast<const GumboNode*>(kids.data[i]), out);
  }
}

std::string inner_text(const GumboNode* n) {
  std::string out;
  inner_text(n, out);
  return std::string(helpers::trim_white_space(out));
}

// Gathers matching nodes in document order, the start node included. It enters skipped subtrees
// too, which is how a title inside the head is found.
void collect(const GumboNode* n, GumboTag tag, std::vector<const GumboNode*>& out) {
  if (tag_of(n) == tag) out.push_back(n);
  const GumboVector& kids = children_of(n);
  for (unsigned i = 0; i < kids.length; ++i) {
    collect(static_cast<const GumboNode*>(kids.data[i]), tag, out);
  }
}

// Whether the tree holds more than `limit` elements; the walk stops once it knows.
bool more_elements_than(const GumboNode* n, std::size_t limit, std::size_t& count) {
  // When the answer is false, `count` has become the exact number of elements, and
  // readable_article uses it to size the statistics map. The caller must start it at zero.
  if (is_element(n) && ++count > limit) return true;
  const GumboVector& kids = children_of(n);
  for (unsigned i = 0; i < kids.length; ++i) {
    if (more_elements_than(static_cast<const GumboNode*>(kids.data[i]), limit, count)) return true;
  }
  return false;
}

// Adds the http links below a node in document order, 20 at most, without duplicates. It does not
// consult is_skipped, so anchors in subtrees that give no text are still followed.
void links_of(const GumboNode* n, const url::Url& base, std::vector<std::string>& out,
              std::set<std::string>& seen) {
  // The loop below has its own limit; this one stops the calls links_of_nodes makes for further
  // start nodes once the list is full.
  if (out.size() >= 20) return;
  if (tag_of(n) == GUMBO_TAG_A) {
    const GumboAttribute* href = gumbo_get_attribute(&n->v.element.attributes, "href");
    if (href != nullptr) {
      const std::string_view value = helpers::trim_white_space(href->value);
      // An address that can't be resolved against the page, or that isn't accepted as an http
      // address, is passed over without an error.
      if (auto resolved = url::resolve_url_reference(base, value)) {
        if (auto normal = url::normalize_http_url(resolved->serialize())) {
          // Duplicates are judged after normalisation, so two spellings of one address count once.
          // The set takes a copy before the string is moved into the result; the order matters.
          if (seen.insert(*normal).second) out.push_back(std::move(*normal));
        }
      }
    }
  }
  const GumboVector& kids = children_of(n);
  for (unsigned i = 0; i < kids.length && out.size() < 20; ++i) {
    links_of(static_cast<const GumboNode*>(kids.data[i]), base, out, seen);
  }
}

std::vector<std::string> links_of_nodes(const std::vector<const GumboNode*>& nodes,
                                        std::string_view page_url) {
  std::vector<std::string> out;
  auto base = url::parse_url(page_url);
  // Without a valid page address there is no base to resolve against, so the result is empty even
  // if the page holds absolute links.
  if (!base) return out;
  std::set<std::string> seen;
  for (const GumboNode* n : nodes) links_of(n, *base, out, seen);
  return out;
}

// ---- the article ----

constexpr std::size_t kMaxElements = 20000;
constexpr std::size_t kTopCandidates = 5;
// An extracted article with fewer characters than this is dropped, and extract_html_page falls
// back to the whole page.
constexpr std::size_t kCharThreshold = 500;
constexpr double kReadableMinLength = 140;
constexpr double kReadableMinScore = 20;

// Looks for substrings, not whole words: "and" is found in "brand", and "header" in "subheader".
// Keep this in mind when adding to the word lists.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string class_and_id(const GumboNode* n) {
  const std::string_view cls = attribute(n, "class");
  const std::string_view id = attribute(n, "id");
  // A single space stands for "neither attribute". With either one present the result has two
  // characters or more, which is what the size test in is_unlikely relies on.
  if (cls.empty() && id.empty()) return " ";
  std::string out;
  out.reserve(cls.size() + 1 + id.size());
  out.append(cls).append(" ").append(id);
  return helpers::ascii_lower(out);
}

// Judges an element by its class and id. Words that suggest content overrule those that suggest
// clutter: "sidebar" is unlikely, but "comment-body" is not, because it contains "body". The
// structural tags and links are exempt whatever their class.
bool is_unlikely(const GumboNode* n) {
  const GumboTag tag = tag_of(n);
  if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_ARTICLE ||
      tag == GUMBO_TAG_MAIN || tag == GUMBO_TAG_A) {
    return false;
  }
  const std::string ci = class_and_id(n);
  if (ci.size() <= 1) return false;
  return contains_any(ci,
                      {"banner",  "breadcrumbs", "combx",  "comment", "community",    "cover-wrap",
                       "disqus",  "extra",       "footer", "gdpr",    "header",       "legends",
                       "menu",    "related",     "remark", "replies", "rss",          "shoutbox",
                       "sidebar", "skyscraper",  "social", "sponsor", "supplemental", "ad-break",
                       "agegate", "pagination",  "pager",  "popup",   "yom-remote"}) &&
         !contains_any(ci, {"and", "article", "body", "column", "content", "main", "shadow"});
}

// Each list counts once however many of its words match, so the result is -25, 0 or 25.
// "footer-text" matches both lists and comes out at 0.
int class_weight(const GumboNode* n) {
  const std::string ci = class_and_id(n);
  int weight = 0;
  if (contains_any(
          ci, {"hidden",  "banner",   "combx",  "comment",  "com-",     "contact", "foot",
               "footer",  "footnote", "gdpr",   "masthead", "media",    "meta",    "outbrain",
               "promo",   "related",  "scroll", "share",    "shoutbox", "sidebar", "skyscraper",
               "sponsor", "shopping", "tags",   "tool",     "widget"})) {
    weight -= 25;
  }
  if (contains_any(ci, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page",
                        "pagination", "post", "text", "blog", "story"})) {
    weight += 25;
  }
  return weight;
}

// The starting score of a container before its text adds to it; find_article adds class_weight to
// it once per element.
int tag_weight(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_DIV:
      return 5;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_BLOCKQUOTE:
      return 3;
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_FORM:
      return -3;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TH:
      return -5;
    default:
      return 0;
  }
}

// The blocks whose text is measured. DIV is missing on purpose of the scheme: a div gains its
// score as an ancestor of these blocks, not from its own text.
bool is_scored_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_P:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_PRE:
      return true;
    default:
      return false;
  }
}

// Counts code points and not bytes, so the length thresholds mean the same for Cyrillic or Chinese
// text as for English.
std::size_t char_count(std::string_view s) { return base::utf8_char_count(s); }

std::size_t commas(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') ++n;
  }
  // The fullwidth and ideographic commas of Chinese text count too.
  for (std::string_view c : {std::string_view("\xEF\xBC\x8C"), std::string_view("\xE3\x80\x81")}) {
    // Searching bytes is enough: in valid UTF-8 these three-byte sequences can't start inside
    // another character or overlap themselves, so moving on by one byte counts none twice.
    for (std::size_t at = s.find(c); at != std::string_view::npos; at = s.find(c, at + 1)) ++n;
  }
  return n;
}

// Character counts of every element's text and of the part inside links, gathered in one pass
// so that scoring many nested candidates stays linear in the page size. White space runs count
// as one character, like the collapsed text they stand for.
struct TextStats {
  std::size_t chars = 0;
  // Never more than `chars`: it is either the sum of the children's values or, for a link, equal
  // to `chars`. link_density therefore stays between 0 and 1.
  std::size_t link_chars = 0;
};
using StatsMap = std::unordered_map<const GumboNode*, TextStats>;

// What the article search reads of the tree, gathered in one walk: the nodes of the tags it
// looks at and the candidate blocks, each list in document order, and the text statistics.
struct PageIndex {
  // This list and the four after it also hold nodes inside skipped or unlikely subtrees, since
  // titles sit in the skipped head. Users of the lists must filter for themselves.
  std::vector<const GumboNode*> paragraphs;
  std::vector<const GumboNode*> preformatted;
  std::vector<const GumboNode*> articles;
  std::vector<const GumboNode*> titles;
  std::vector<const GumboNode*> first_level_headings;
  // Blocks that give their score to their ancestors: outside skipped and unlikely subtrees.
  std::vector<const GumboNode*> scored;
  // Every element outside skipped subtrees, and the document.
  StatsMap stats;
};

// Counts a run of white space as one character and a multi-byte character by its first byte: "a
// b" gives 3. Each text node is counted alone, so spaces at the ends of a node count too; the
// figures serve ratios, not exact lengths.
std::size_t collapsed_chars(std::string_view text) {
  std::size_t chars = 0;
  bool in_space = false;
  for (const char c : text) {
    if (is_html_space(c)) {
      if (!in_space) ++chars;
      in_space = true;
    } else {
      in_space = false;
      if (!base::is_utf8_continuation(static_cast<unsigned char>(c))) ++chars;
    }
  }
  return chars;
}

// `counted`: the node's text counts in the statistics (no skipped ancestor); `scoring`: it may
// be a candidate block (no skipped or unlikely ancestor).
TextStats index_node(const GumboNode* n, bool counted, bool scoring, PageIndex& index) {
  TextStats own;
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA ||
      n->type == GUMBO_NODE_WHITESPACE) {
    if (counted) own.chars = collapsed_chars(n->v.text.text);
    return own;
  }
  const bool element = is_element(n);
  if (!element && n->type != GUMBO_NODE_DOCUMENT) return own;
  const GumboTag tag = tag_of(n);
  switch (tag) {
    case GUMBO_TAG_P:
      index.paragraphs.push_back(n);
      break;
    case GUMBO_TAG_PRE:
      index.preformatted.push_back(n);
      break;
    case GUMBO_TAG_ARTICLE:
      index.articles.push_back(n);
      break;
    case GUMBO_TAG_TITLE:
      index.titles.push_back(n);
      break;
    case GUMBO_TAG_H1:
      index.first_level_headings.push_back(n);
      break;
    default:
      break;
  }
  const bool skipped = element && is_skipped(tag);
  counted = counted && !skipped;
  // is_unlikely builds and searches a string, so it comes last and is not run inside a subtree
  // that is already ruled out.
  scoring = scoring && !skipped && !(element && is_unlikely(n));
  if (scoring && is_scored_tag(tag)) index.scored.push_back(n);
  const GumboVector& kids = children_of(n);
  // Children are visited even below a skipped element, because the title is inside the head and
  // must still be listed.
  for (unsigned i = 0; i < kids.length; ++i) {
    const TextStats k =
        index_node(static_cast<const GumboNode*>(kids.data[i]), counted, scoring, index);
    own.chars += k.chars;
    own.link_chars += k.link_chars;
  }
  // Skipped elements add nothing to their parents and get no entry in the map; link_density treats
  // a missing entry as no links.
  if (!counted) return {};
  // All text inside a link is link text, nested elements included, so this replaces the sum from
  // the children. <p>ab <a>cd</a></p> has 5 characters, 2 of them in links: a density of 0.4.
  if (tag == GUMBO_TAG_A) own.link_chars = own.chars;
  index.stats[n] = own;
  return own;
}

PageIndex index_page(const GumboNode* root, std::size_t elements) {
  PageIndex index;
  // One more than the elements, for the document node. Reserving up front avoids rehashing while
  // the map fills.
  index.stats.reserve(elements + 1);
  index_node(root, true, true, index);
  return index;
}

double link_density(const GumboNode* n, const StatsMap& stats) {
  auto it = stats.find(n);
  // An element without text would divide by zero; it counts as free of links.
  if (it == stats.end() || it->second.chars == 0) return 0;
  return static_cast<double>(it->second.link_chars) / static_cast<double>(it->second.chars);
}

// The readable-page check: enough long paragraphs.
bool probably_readable(const PageIndex& index) {
  // Each text adds the square root of its length beyond 140 characters, and the sum must exceed
  // 20. One paragraph of 541 characters is enough, since the root of 401 is just over 20; two of
  // 240 give 10 + 10 and are not.
  double score = 0;
  for (const auto* nodes : {&index.paragraphs, &index.preformatted, &index.articles}) {
    for (const GumboNode* n : *nodes) {
      // Looks at the node itself only. A paragraph inside an unlikely container still counts here,
      // though it gives no score in find_article.
      if (is_unlikely(n)) continue;
      const double len = static_cast<double>(char_count(inner_text(n)));
      if (len < kReadableMinLength) continue;
      score += std::sqrt(len - kReadableMinLength);
      if (score > kReadableMinScore) return true;
    }
  }
  return false;
}

// Picks the article in steps: blocks score their ancestors, the best container is chosen and
// perhaps moved up, then related siblings join it. The result is nullopt if no block is long
// enough, else the body or html element alone, or children of one parent in document order.
std::optional<std::vector<const GumboNode*>> find_article(const PageIndex& index) {
  const StatsMap& stats = index.stats;
  const std::vector<const GumboNode*>& scored = index.scored;
  std::unordered_map<const GumboNode*, double> scores;
  scores.reserve(scored.size() * 2);
  // The order in which containers were first scored. Walking the hash map instead would follow
  // pointer values, and equal scores could then be ranked differently from run to run.
  std::vector<const GumboNode*> order;
  // Gives a container its starting score the first time one of its blocks reaches it; later blocks
  // only add to it.
  auto init = [&](const GumboNode* n) {
    if (scores.count(n) == 0) {
      scores[n] = tag_weight(tag_of(n)) + class_weight(n);
      order.push_back(n);
    }
  };
  for (const GumboNode* n : scored) {
    const std::string text = inner_text(n);
    const std::size_t len = char_count(text);
    if (len < 25) continue;
    // One point for the block, one for each comma and up to three for length. A block of 250
    // characters with 3 commas is worth 1 + 3 + 2 = 6.
    const double content = 1.0 + static_cast<double>(commas(text)) +
                           std::min<double>(std::floor(static_cast<double>(len) / 100.0), 3.0);
    const GumboNode* ancestor = n->parent;
    for (int level = 0; ancestor != nullptr && level < 5; ++level, ancestor = ancestor->parent) {
      if (!is_element(ancestor)) break;
      init(ancestor);
      // The share shrinks with distance: the five nearest ancestors get 1, 1/2, 1/6, 1/9 and 1/12
      // of the value. A block worth 6 gives its parent 6, its grandparent 3 and the next one up 1.
      const double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
      scores[ancestor] += content / divider;
    }
  }
  if (order.empty()) return std::nullopt;
  std::vector<std::pair<double, const GumboNode*>> ranked;
  for (const GumboNode* n : order) {
    // Scales the score down by the share of text in links, so that menus and link lists sink: a
    // score of 40 with half the text linked ranks as 20.
    ranked.emplace_back(scores[n] * (1.0 - link_density(n, stats)), n);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > kTopCandidates) ranked.resize(kTopCandidates);
  const GumboNode* top = ranked.front().second;
  // The score as used in the ranking, worked out afresh because `ranked` has been cut short. It is
  // nullopt for an element that no block scored, which is not the same as a score of 0.
  const auto final_score = [&](const GumboNode* n) -> std::optional<double> {
    auto it = scores.find(n);
    if (it == scores.end()) return std::nullopt;
    return it->second * (1.0 - link_density(n, stats));
  };
  // Marks where climbing ends. It is true for a null node as well, so the loops below may go on to
  // p->parent or top->parent without a check of their own.
  const auto is_body = [](const GumboNode* n) {
    return n == nullptr || !is_element(n) || tag_of(n) == GUMBO_TAG_BODY ||
           tag_of(n) == GUMBO_TAG_HTML;
  };
  // Several candidates of nearly the top score: the article is their common container.
  std::vector<const GumboNode*> alternatives;
  // Starts at 1 because the top candidate is no alternative to itself. With a top score of 40,
  // others qualify from 30 up. A top score that isn't positive would make the ratio meaningless,
  // so it yields none.
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    if (ranked.front().first > 0 && ranked[i].first / ranked.front().first >= 0.75) {
      alternatives.push_back(ranked[i].second);
    }
  }
  if (alternatives.size() >= 3) {
    // Climbs from the top candidate, so the container found holds it as well as at least three
    // alternatives, and is the nearest one that does. If none is met below the body, the top
    // candidate stays.
    for (const GumboNode* p = top->parent; !is_body(p); p = p->parent) {
      int containing = 0;
      for (const GumboNode* a : alternatives) {
        for (const GumboNode* up = a; up != nullptr; up = up->parent) {
          if (up == p) {
            ++containing;
            break;
          }
        }
      }
      if (containing >= 3) {
        top = p;
        break;
      }
    }
  }
  // A scored parent that beats its child holds more of the article.
  if (auto last = final_score(top)) {
    for (const GumboNode* p = top->parent; !is_body(p); p = p->parent) {
      auto parent_score = final_score(p);
      if (!parent_score) continue;
      // A parent below a third of the last score seen is taken as a sign that the article ended
      // further down, and the climb stops.
      if (*parent_score < *last / 3) break;
      if (*parent_score > *last) {
        top = p;
        break;
      }
      // Each parent is compared with the last scored one and not with the candidate: after scores
      // of 30 and then 12, a grandparent with 13 wins. Elements without a score are stepped over.
      last = parent_score;
    }
  }
  // A lone child stands for its parent.
  while (!is_body(top->parent)) {
    // Siblings are looked for beside the chosen element, and an only child has none, so the choice
    // moves up until its parent has other child elements. Text next to it does not count.
    const GumboVector& kids = children_of(top->parent);
    int elements = 0;
    for (unsigned i = 0; i < kids.length; ++i) {
      if (is_element(static_cast<const GumboNode*>(kids.data[i]))) ++elements;
    }
    if (elements != 1) break;
    top = top->parent;
  }
  // The body or the html element stands for the whole page, so there are no siblings to weigh.
  if (is_body(top)) return std::vector{top};
  // The moves above may have ended on an element without a score; the best ranked score then sets
  // the scale for the siblings.
  const double top_score = final_score(top).value_or(ranked.front().first);

  // The top candidate with the siblings that belong to the same article.
  std::vector<const GumboNode*> parts;
  const GumboNode* parent = top->parent;
  // A fifth of the top score but at least 10: a top score of 30 asks 10 of a sibling, one of 80
  // asks 16.
  const double threshold = std::max(10.0, top_score * 0.2);
  const GumboVector& siblings = children_of(parent);
  for (unsigned i = 0; i < siblings.length; ++i) {
    const auto* s = static_cast<const GumboNode*>(siblings.data[i]);
    if (!is_element(s)) continue;
    bool keep = s == top;
    if (!keep) {
      auto it = scores.find(s);
      double bonus = 0;
      // Sharing the top element's class lowers the bar by a fifth of the top score. At 80 that
      // cancels the threshold of 16, so a sibling of the same class needs only a score of 0; it
      // must still have a score.
      if (!attribute(s, "class").empty() && attribute(s, "class") == attribute(top, "class")) {
        bonus = top_score * 0.2;
      }
      keep = it != scores.end() && it->second * (1.0 - link_density(s, stats)) + bonus >= threshold;
    }
    // A paragraph beside the article often has no score, because scores go to ancestors. It is
    // judged by its text instead.
    if (!keep && tag_of(s) == GUMBO_TAG_P) {
      const std::string text = inner_text(s);
      const std::size_t len = char_count(text);
      const double density = link_density(s, stats);
      // Long paragraphs may hold some links. Short ones must have none and contain a full stop
      // followed by a space, a sign of running prose; the text is trimmed, so "Read more." does
      // not pass.
      keep = (len > 80 && density < 0.25) ||
             (len > 0 && len < 80 && density == 0 && text.find(". ") != std::string::npos);
    }
    if (keep) parts.push_back(s);
  }
  return parts;
}

// Joins the text of all title elements in the list with nothing between them, line breaks and
// spaces as they stand; article_title trims the result, the whole-page path does not.
std::string title_text(const std::vector<const GumboNode*>& titles) {
  std::string out;
  for (const GumboNode* t : titles) {
    const GumboVector& kids = children_of(t);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) out += k->v.text.text;
    }
  }
  return out;
}

// For the whole-page path, which has no PageIndex to take the titles from and so walks the tree
// itself.
std::string title_text(const GumboNode* root) {
  std::vector<const GumboNode*> titles;
  collect(root, GUMBO_TAG_TITLE, titles);
  return title_text(titles);
}

// The article's title: the page title without a trailing " - Site name" part when what remains
// still has three words or more; the first heading when the page has no title.
std::string article_title(const PageIndex& index) {
  std::string title(helpers::trim_white_space(title_text(index.titles)));
  if (title.empty()) {
    const auto& h1 = index.first_level_headings;
    if (!h1.empty()) return inner_text(h1.front());
    return title;
  }
  // The rightmost separator of any kind wins, so only the last part is cut: "How to bake bread -
  // Tips | Site" becomes "How to bake bread - Tips".
  std::size_t cut = std::string::npos;
  for (std::string_view sep :
       {" | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " \xC2\xBB ", " / ", " :: "}) {
    const std::size_t at = title.rfind(sep);
    if (at != std::string::npos && (cut == std::string::npos || at > cut)) cut = at;
  }
  if (cut != std::string::npos) {
    const std::string left(helpers::trim_white_space(std::string_view(title).substr(0, cut)));
    std::size_t words = 0;
    bool in_word = false;
    for (char c : left) {
      const bool space = c == ' ';
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    // With fewer words the left part may itself be the site's name or too vague, so "News today |
    // Site" is kept whole.
    if (words >= 3) return left;
  }
  return title;
}

// Runs its checks from cheap to costly and returns nullopt at the first that fails, on which
// extract_html_page uses the whole page. Title and links are worked out only once the text has
// passed.
std::optional<ExtractedPage> readable_article(const GumboNode* root, std::string_view page_url) {
  std::size_t elements = 0;
  // Bounds the work of scoring on huge pages. The same walk yields the element count that
  // index_page needs, so it has to come first.
  if (more_elements_than(root, kMaxElements, elements)) return std::nullopt;
  const PageIndex index = index_page(root, elements);
  if (!probably_readable(index)) return std::nullopt;
  auto parts = find_article(index);
  if (!parts || parts->empty()) return std::nullopt;
  ExtractedPage page;
  page.text = text_of_nodes(*parts);
  if (char_count(page.text) < kCharThreshold) return std::nullopt;
  page.title = article_title(index);
  page.links = links_of_nodes(*parts, page_url);
  return page;
}

}  // namespace

// Compares the whole string without regard to ASCII case, so parameters must be removed first, as
// parse_content_type does. Other types give nullopt.
std::optional<PageKind> page_kind_of_media_type(std::string_view media_type) {
  for (std::string_view html : {"text/html", "application/xhtml+xml"}) {
    if (helpers::ascii_iequals(media_type, html)) return PageKind::html;
  }
  for (std::string_view plain : {"text/plain", "text/markdown"}) {
    if (helpers::ascii_iequals(media_type, plain)) return PageKind::plain;
  }
  return std::nullopt;
}

// Splits at semicolons: the first piece is the media type, and the first charset parameter after
// it wins. text/html; charset="UTF-8" gives "text/html" and UTF-8 without its quotes. An empty
// value gives an empty media type and no charset.
ContentType parse_content_type(std::string_view value) {
  ContentType out;
  std::size_t start = 0;
  bool first = true;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = helpers::trim_white_space(value.substr(start, end - start));
    if (first) {
      out.media_type = std::string(piece);
      first = false;
    } else if (!out.charset) {
      const std::size_t eq = piece.find('=');
      // Without an equals sign `eq` is npos and the whole piece is taken as the name. A bare
      // "charset" then sets an empty charset, which differs from none at all.
      const std::string_view name = helpers::trim_white_space(piece.substr(0, eq));
      if (helpers::ascii_iequals(name, "charset")) {
        std::string_view v = eq == std::string_view::npos
                                 ? std::string_view()
                                 : helpers::trim_white_space(piece.substr(eq + 1));
        while (v.starts_with('"')) v.remove_prefix(1);
        while (v.ends_with('"')) v.remove_suffix(1);
        out.charset = std::string(v);
      }
    }
    start = end + 1;
  }
  return out;
}

// Turns any known label into the table's name for the encoding: "latin1" gives "windows-1252".
// Unknown labels give nullopt.
std::optional<std::string> encoding_for_label(std::string_view label) {
  const EncodingEntry* e = entry_for_label(label);
  if (e == nullptr) return std::nullopt;
  return std::string(e->name);
}

std::optional<std::string> sniff_meta_charset(std::string_view body) {
  // Only the first 1024 bytes are searched. The lossy decoding keeps ASCII as it is, so the
  // declaration can be read before the encoding is known.
  const std::string head = helpers::ascii_lower(base::utf8_lossy(body.substr(0, 1024)));
  const std::size_t at = head.find("charset");
  if (at == std::string::npos) return std::nullopt;
  // Steps over the 7 letters of "charset". Only the first occurrence is tried: if no equals sign
  // follows it, the search ends without a result.
  std::size_t i = at + 7;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (i < head.size() && is_space(head[i])) ++i;
  if (i >= head.size() || head[i] != '=') return std::nullopt;
  ++i;
  while (i < head.size() && (is_space(head[i]) || head[i] == '"' || head[i] == '\'')) ++i;
  // Quotes are skipped beforehand, so <meta charset="koi8-r"> and content="text/html;
  // charset=koi8-r" both give koi8-r. An empty or unknown name is not in the table and gives
  // nullopt.
  std::size_t end = i;
  while (end < head.size() &&
         ((head[end] >= 'a' && head[end] <= 'z') || (head[end] >= '0' && head[end] <= '9') ||
          head[end] == '-' || head[end] == '_')) {
    ++end;
  }
  return encoding_for_label(std::string_view(head).substr(i, end - i));
}

// The encoding from the header comes first, then, for HTML only, the one declared in the page;
// with neither, the body is read as lossy UTF-8.
std::string decode_page_body(std::string_view body, std::optional<std::string> header_encoding,
                             PageKind kind) {
  std::optional<std::string> encoding = std::move(header_encoding);
  if (!encoding && kind == PageKind::html) encoding = sniff_meta_charset(body);
  if (!encoding) return base::utf8_lossy(body);
  // A byte order mark outranks the encoding found above, and is removed so that it does not show
  // up in the text.
  if (body.starts_with("\xEF\xBB\xBF")) return base::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return decode_with(body.substr(2), "UTF-16BE");
  // A label missing from the table is treated as UTF-8 and not as an error, so the page still
  // gives text.
  const EncodingEntry* e = entry_for_label(*encoding);
  return decode_with(body, e != nullptr ? e->icu_name : "UTF-8");
}

// Tries the article first and falls back to the whole page. If parsing gives no tree the result is
// an empty page. The returned strings are copies, so they outlive the tree, which goes when this
// function ends.
ExtractedPage extract_html_page(std::string_view html, std::string_view page_url) {
  const Document doc(html);
  ExtractedPage page;
  if (!doc) return page;
  if (auto article = readable_article(doc->document, page_url)) return std::move(*article);
  // No article stands out: the whole page without its head, scripts, styles and drawings. The
  // search above only read the tree, so it serves as parsed.
  page.title = title_text(doc->document);
  page.text = text_of_nodes({doc->document});
  page.links = links_of_nodes({doc->document}, page_url);
  return page;
}

// Follows the same rules as the links of an extracted page, 20 at most and without duplicates, but
// over the whole document, with no search for the article.
std::vector<std::string> extract_page_links(std::string_view html, std::string_view page_url) {
  const Document doc(html);
  if (!doc) return {};
  return links_of_nodes({doc->document}, page_url);
}

std::string cut_page_text(std::string_view text, std::size_t max_chars, bool& cut) {
  const std::string_view trimmed = helpers::trim_white_space(text);
  const std::string_view kept = base::utf8_prefix_chars(trimmed, max_chars);
  // Compared with the trimmed text, so losing only outer white space is no cut: "  abc " with a
  // limit of 3 gives "abc" and false, with a limit of 2 "ab" and true.
  cut = kept.size() < trimmed.size();
  return std::string(kept);
}

}  // namespace lorvex::web_search
