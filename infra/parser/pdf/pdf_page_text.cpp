// MuPDF glue for page text. MuPDF reports errors by longjmp (fz_try/fz_catch): the blocks that can
// throw hold no C++ objects with destructors, and every MuPDF object that must outlive a throw is
// a volatile pointer dropped in fz_always. Warnings and errors are silenced: a damaged file is
// the normal case here, and the caller judges the text it gets.
#include "infra/parser/pdf/pdf_page_text.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "infra/parser/pdf/mupdf_limits.h"
#include "infra/parser/pdf/pdf_reading_order.h"

namespace lorvex::parser::pdf {
namespace {

void discard_message(void*, const char*) {}

// Ligatures spelled out (the default), white space made plain spaces, characters entirely outside
// the media box left out (what no reader of the page sees).
// (MuPDF's own dehyphenation is not used: in 1.21 it leaks a font reference per joined line, so
// hyphenated line ends are joined below.)
constexpr int kTextFlags = FZ_STEXT_MEDIABOX_CLIP;

// MuPDF keeps decoded objects in its store up to this size; text needs little of it.
constexpr std::size_t kStoreBytes = 64u << 20;

// The CMaps MuPDF 1.21 has built in (its tables cmap_<name>, '-' written '_'), those that build on
// others included.
constexpr const char* kBuiltinCmaps[] = {
    "83pv-RKSJ-H",
    "90ms-RKSJ-H",
    "90ms-RKSJ-V",
    "90msp-RKSJ-H",
    "90msp-RKSJ-V",
    "90pv-RKSJ-H",
    "Add-RKSJ-H",
    "Add-RKSJ-V",
    "Adobe-CNS1-UCS2",
    "Adobe-GB1-UCS2",
    "Adobe-Japan1-UCS2",
    "Adobe-Korea1-UCS2",
    "B5pc-H",
    "B5pc-V",
    "CNS-EUC-H",
    "CNS-EUC-V",
    "ETen-B5-H",
    "ETen-B5-V",
    "ETenms-B5-H",
    "ETenms-B5-V",
    "EUC-H",
    "EUC-V",
    "Ext-RKSJ-H",
    "Ext-RKSJ-V",
    "GBK2K-H",
    "GBK2K-V",
    "GBK-EUC-H",
    "GBK-EUC-V",
    "GBK-X",
    "GBKp-EUC-H",
    "GBKp-EUC-V",
    "GB-EUC-H",
    "GB-EUC-V",
    "GBpc-EUC-H",
    "GBpc-EUC-V",
    "H",
    "HKscs-B5-H",
    "HKscs-B5-V",
    "Identity-H",
    "Identity-V",
    "KSC-EUC-H",
    "KSC-EUC-V",
    "KSCms-UHC-H",
    "KSCms-UHC-HW-H",
    "KSCms-UHC-HW-V",
    "KSCms-UHC-V",
    "KSCpc-EUC-H",
    "UniCNS-UCS2-H",
    "UniCNS-UCS2-V",
    "UniCNS-UTF16-H",
    "UniCNS-UTF16-V",
    "UniCNS-X",
    "UniGB-UCS2-H",
    "UniGB-UCS2-V",
    "UniGB-UTF16-H",
    "UniGB-UTF16-V",
    "UniGB-X",
    "UniJIS-UCS2-H",
    "UniJIS-UCS2-HW-H",
    "UniJIS-UCS2-HW-V",
    "UniJIS-UCS2-V",
    "UniJIS-UTF16-H",
    "UniJIS-UTF16-V",
    "UniJIS-X",
    "UniKS-UCS2-H",
    "UniKS-UCS2-V",
    "UniKS-UTF16-H",
    "UniKS-UTF16-V",
    "UniKS-X",
    "V",
};

void load_builtin_cmaps() {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (ctx == nullptr) return;
  fz_set_warning_callback(ctx, discard_message, nullptr);
  fz_set_error_callback(ctx, discard_message, nullptr);
  for (const char* name : kBuiltinCmaps) {
    fz_try(ctx) { pdf_drop_cmap(ctx, pdf_load_system_cmap(ctx, name)); }
    fz_catch(ctx) {}
  }
  fz_drop_context(ctx);
}

}  // namespace

void prepare_mupdf_builtin_cmaps() {
  static std::once_flag once;
  std::call_once(once, load_builtin_cmaps);
}

struct PdfPageTextReader::Impl {
  explicit Impl(const PdfReadLimits& limits) : limits(limits), blocks(limits.memory_bytes) {}

  PdfReadLimits limits;
  MupdfBlockCache blocks;  // before the context: it outlives the context that allocates from it
  fz_alloc_context alloc = blocks.hooks();
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  State state = State::Unavailable;
  bool encrypted = false;
  bool page_tree_loaded = false;
  std::uint32_t page_count = 0;
  std::optional<PdfReadLimit> limit;
  std::optional<MupdfRunWatch> watch;  // started with the first page

  ~Impl() {
    if (ctx != nullptr) {
      if (page_tree_loaded) pdf_drop_page_tree(ctx, doc);
      pdf_drop_document(ctx, doc);
      fz_drop_context(ctx);
    }
  }
};

namespace {

void open_document(PdfPageTextReader::Impl* impl, std::string_view file) {
  fz_context* ctx = impl->ctx;
  fz_stream* volatile stm = nullptr;
  volatile int pages = 0;
  volatile bool encrypted = false;
  volatile bool locked = false;
  volatile bool tree = false;
  fz_var(stm);
  fz_try(ctx) {
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    impl->doc = pdf_open_document_with_stream(ctx, stm);
    encrypted = pdf_dict_get(ctx, pdf_trailer(ctx, impl->doc), PDF_NAME(Encrypt)) != nullptr;
    if (pdf_needs_password(ctx, impl->doc) && !pdf_authenticate_password(ctx, impl->doc, "")) {
      locked = true;
    } else {
      pages = pdf_count_pages(ctx, impl->doc);
      // Without the page map every page load walks the tree from the root, which makes a file
      // of many pages (a wide tree above all) cost the square of its page count.
      if (pages > 0) {
        fz_try(ctx) {
          pdf_load_page_tree(ctx, impl->doc);
          tree = true;
        }
        fz_catch(ctx) {}
      }
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) { pages = 0; }
  impl->page_tree_loaded = tree;
  impl->encrypted = encrypted;
  if (impl->blocks.budget_reached()) impl->limit = PdfReadLimit::Memory;
  if (locked) {
    impl->state = PdfPageTextReader::State::NeedsPassword;
  } else if (pages > 0) {
    impl->state = PdfPageTextReader::State::Open;
    impl->page_count = static_cast<std::uint32_t>(pages);
  }
}

// A run of text that MuPDF put on one line, and the visual line it ends up on.
struct Segment {
  float x0 = 0, x1 = 0;
  std::string text;
};
struct Row {
  bool horizontal = false;
  float y = 0, size = 0;
  float top = 0, bottom = 0;
  bool starts_block = false;
  std::vector<Segment> parts;  // left to right
};

// Rows looked back over when placing a segment: pieces of one visual line are written close
// together in the content stream, and the bound keeps a page linear in its lines.
constexpr std::size_t kRowWindow = 64;
// Pieces of one baseline at most this many font sizes apart are one line; wider gaps separate
// columns (a listing's line numbers and its code, a card's keywords and their descriptions).
constexpr float kJoinGap = 1.0f;
// A section number and its title stand further apart (the number's box in a contents line).
constexpr float kNumberGap = 3.0f;
// Gaps up to this many font sizes are word spaces, never a gutter between columns.
constexpr float kWordGap = 0.3f;
// The narrowest line of a column beside a gutter, in font sizes.
constexpr float kMinColumnWidth = 12.0f;
// The longest document title taken (bytes).
constexpr int kMaxTitleBytes = 4096;
// Pieces whose baselines differ by at most this many font sizes stand on one line (fonts of two
// scripts, a CJK one and a Latin one, put their glyphs on slightly different baselines).
constexpr float kMaxBaselineShift = 0.5f;
// Superscripts and subscripts: at most this share of the size of the text they belong to, raised
// or lowered by at most these shares of it, and at most this far from it.
constexpr float kMaxScriptRatio = 0.85f;
constexpr float kMaxScriptRise = 0.6f;
constexpr float kMaxScriptDrop = 0.35f;
constexpr float kScriptGap = 0.3f;

// The combining mark of a spacing accent as TeX draws it over a letter (its fonts' accent glyphs
// map to these), or 0.
char32_t combining_accent(int c) {
  switch (c) {
    case 0x0060:
      return 0x0300;  // grave
    case 0x00B4:
      return 0x0301;  // acute
    case 0x02C6:
    case 0x005E:
      return 0x0302;  // circumflex
    case 0x02DC:
    case 0x007E:
      return 0x0303;  // tilde
    case 0x00AF:
    case 0x02C9:
      return 0x0304;  // macron
    case 0x02D8:
      return 0x0306;  // breve
    case 0x02D9:
      return 0x0307;  // dot above
    case 0x00A8:
      return 0x0308;  // diaeresis
    case 0x02DA:
      return 0x030A;  // ring above
    case 0x02DD:
      return 0x030B;  // double acute
    case 0x02C7:
      return 0x030C;  // caron
    case 0x00B8:
      return 0x0327;  // cedilla
    case 0x02DB:
      return 0x0328;  // ogonek
    default:
      return 0;
  }
}

float char_left(const fz_stext_char* ch) { return std::min(ch->quad.ll.x, ch->quad.ul.x); }
float char_right(const fz_stext_char* ch) { return std::max(ch->quad.lr.x, ch->quad.ur.x); }

// Whether the accent `accent` is drawn over the letter `letter`: its middle lies inside the
// letter's width, which a glyph merely standing next to the letter never does.
bool drawn_over(const fz_stext_char* accent, const fz_stext_char* letter) {
  if (letter == nullptr || !u_isalpha(letter->c)) return false;
  const float middle = (char_left(accent) + char_right(accent)) / 2;
  return middle > char_left(letter) && middle < char_right(letter);
}

char32_t plain_char(int value) {
  char32_t c = value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)
                   ? U'\uFFFD'
                   : static_cast<char32_t>(value);
  if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
  return c;
}

// The letter followed by the accent's combining mark, composed where Unicode has one character
// for the pair ("o" and U+0308 become "ö").
void append_accented(std::string& text, char32_t letter, char32_t mark) {
  UChar pair[4];
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(pair, length, 4, static_cast<UChar32>(letter), error);
  U16_APPEND(pair, length, 4, static_cast<UChar32>(mark), error);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  UChar composed[8];
  const int32_t n =
      U_SUCCESS(status) ? unorm2_normalize(nfc, pair, length, composed, 8, &status) : 0;
  if (error || U_FAILURE(status) || n <= 0) {
    base::append_utf8(text, letter);
    base::append_utf8(text, mark);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(composed, i, n, c);
    base::append_utf8(text, static_cast<char32_t>(c));
  }
}

bool right_to_left(int c) {
  const UCharDirection direction = u_charDirection(static_cast<UChar32>(std::max(0, c)));
  return direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
}

// The line's text, its largest font size and the baseline of its first glyph of that size (a
// line starting with a subscript stands on the baseline of its other glyphs).
std::string line_text(const fz_stext_line* line, float& size, float& baseline) {
  std::string text;
  size = 0;
  baseline = line->first_char != nullptr ? line->first_char->origin.y : 0;
  const bool horizontal = line->wmode == 0 && line->dir.x > 0.99f && std::fabs(line->dir.y) < 0.01f;
  const fz_stext_char* previous = nullptr;
  for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
    if (ch->size > size) {
      size = ch->size;
      baseline = ch->origin.y;
    }
    // TeX draws an accented letter as the letter and a spacing accent placed over it, in either
    // order: the two become the accented letter.
    if (const char32_t mark = horizontal ? combining_accent(ch->c) : 0; mark != 0) {
      if (drawn_over(ch, ch->next)) {
        size = std::max(size, ch->next->size);
        append_accented(text, plain_char(ch->next->c), mark);
        ch = ch->next;
        continue;
      }
    }
    if (horizontal && ch->next != nullptr && combining_accent(ch->next->c) != 0 &&
        drawn_over(ch->next, ch)) {
      size = std::max(size, ch->next->size);
      append_accented(text, plain_char(ch->c), combining_accent(ch->next->c));
      ch = ch->next;
      continue;
    }
    // MuPDF leaves out the word spaces of right-to-left runs: a gap between two glyphs of such a
    // run is a space.
    if (horizontal && previous != nullptr && text.back() != ' ' &&
        (right_to_left(previous->c) || right_to_left(ch->c))) {
      const float gap =
          std::max(char_left(ch) - char_right(previous), char_left(previous) - char_right(ch));
      if (gap > 0.2f * std::max(ch->size, previous->size)) text.push_back(' ');
    }
    base::append_utf8(text, plain_char(ch->c));
    previous = ch;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  text.erase(0, lead);
  return text;
}

// A line's characters come left to right as they stand on the page. Arabic and Hebrew are read
// right to left, and their text is kept in the order it is read: a line holding such letters is
// turned from its visual order into its logical order (the inverse of the Unicode bidirectional
// algorithm), right to left as a whole when most of its letters are.
void to_logical_order(std::string& text) {
  std::u16string units;
  std::size_t rtl = 0, ltr = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::utf8_next(text, pos).value_or(U'\uFFFD');
    switch (u_charDirection(static_cast<UChar32>(c))) {
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        ++rtl;
        break;
      case U_LEFT_TO_RIGHT:
        ++ltr;
        break;
      default:
        break;
    }
    if (c <= 0xFFFF) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(U16_LEAD(c)));
      units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  if (rtl == 0 || units.size() > static_cast<std::size_t>(INT32_MAX / 2)) return;
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(units.size()), 0, &status);
  if (U_FAILURE(status)) return;
  ubidi_setReorderingMode(bidi, UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), rtl > ltr ? 1 : 0, nullptr, &status);
  std::u16string logical(units.size() * 2 + 8, u'\0');
  const int32_t n =
      U_SUCCESS(status)
          ? ubidi_writeReordered(bidi, reinterpret_cast<UChar*>(logical.data()),
                                 static_cast<int32_t>(logical.size()),
                                 UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status)
          : 0;
  ubidi_close(bidi);
  if (U_FAILURE(status) || n <= 0) return;
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(logical.data(), i, n, c);
    base::append_utf8(out, static_cast<char32_t>(c));
  }
  text = std::move(out);
}

// The horizontal distance between a segment and the nearest part of a row (0 when they overlap).
float gap_to(const Row& row, float x0, float x1) {
  float best = std::numeric_limits<float>::max();
  for (const Segment& part : row.parts) {
    float gap = std::max({0.0f, x0 - part.x1, part.x0 - x1});
    best = std::min(best, gap);
  }
  return best;
}

// Whether `text` is a section number: "2.1", "A.3", "1.12.4." (parts of at most two digits, at
// least one dot between them; a decimal number such as "2.772" is none).
bool section_number(std::string_view text) {
  if (text.empty() || text.size() > 12) return false;
  bool dot = false;
  std::size_t part = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c) || (std::isupper(c) && i == 0)) {
      if (++part > 2) return false;
    } else if (c == '.' && part > 0) {
      part = 0;
      dot = dot || i + 1 < text.size();
    } else {
      return false;
    }
  }
  return dot;
}

// Whether `text` is a page number in a contents line: one to four digits.
bool page_number(std::string_view text) {
  return !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Whether `text` ends as a title does: with a letter.
bool ends_with_letter(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  std::size_t at = pos;
  return u_isalpha(static_cast<UChar32>(base::utf8_next(text, at).value_or(0)));
}

// Whether `text` starts as a title does: with a letter.
bool starts_with_letter(std::string_view text) {
  std::size_t pos = 0;
  return !text.empty() && u_isalpha(static_cast<UChar32>(base::utf8_next(text, pos).value_or(0)));
}

// Whether a segment and a row on one baseline are a section number and the title it numbers (a
// contents line, a heading): the number is the left one of the two, whichever was drawn first.
bool numbers_its_neighbour(const Row& row, const Segment& segment) {
  if (row.parts.empty()) return false;
  const Segment& first = row.parts.front();
  const Segment& last = row.parts.back();
  if (segment.x0 >= last.x1)
    return (section_number(last.text) && starts_with_letter(segment.text)) ||
           (page_number(segment.text) && ends_with_letter(last.text));
  if (segment.x1 <= first.x0) return section_number(segment.text) && starts_with_letter(first.text);
  return false;
}

// Where a page's lines stand. A gap is the gutter between two columns when, on the rows near it,
// several lines fill the width left of it (starting and ending where the piece left of it does:
// justified lines), several start at its right side, and none runs across it. A table's keys
// or a text's margin notes, whose lines are of any width, have no gutter beside them.
class LineEdges {
 public:
  void add(float x0, float x1, float y0, float y1) { lines_.push_back({x0, x1, y0, y1}); }
  void done() {
    std::sort(lines_.begin(), lines_.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  }
  // Whether the gap from `left_end` to `right_start` on the row from `top` to `bottom` is a
  // gutter; the piece left of it starts at `left_start`.
  bool gutter(float left_start, float left_end, float right_start, float top, float bottom) {
    const float reach = kGutterReach * (bottom - top);
    auto it = std::lower_bound(lines_.begin(), lines_.end(), top - reach,
                               [](const Box& b, float y) { return b.y0 < y; });
    std::size_t looked = 0;
    int ending = 0, starting = 0;
    for (; it != lines_.end() && it->y0 <= bottom + reach; ++it) {
      if (++looked > kMaxLooked || budget_ == 0) return false;
      --budget_;
      if (it->x0 < left_end - kEdgeSlack && it->x1 > right_start + kEdgeSlack) return false;
      if (std::fabs(it->x1 - left_end) <= kEdgeSlack &&
          std::fabs(it->x0 - left_start) <= kEdgeSlack)
        ++ending;
      if (std::fabs(it->x0 - right_start) <= kEdgeSlack) ++starting;
    }
    return ending >= kColumnRows && starting >= kColumnRows;
  }

 private:
  struct Box {
    float x0, x1, y0, y1;
  };
  static constexpr int kColumnRows = 3;           // the row's own pieces count
  static constexpr float kGutterReach = 4.0f;     // rows' heights above and below
  static constexpr float kEdgeSlack = 1.5f;       // points
  static constexpr std::size_t kMaxLooked = 256;  // past this, no gutter is found
  // Lines one page may look at in all: past it no gutter is found, so a page of many pieces on
  // one baseline stays linear.
  std::size_t budget_ = 1'000'000;
  std::vector<Box> lines_;
};

// The gap between a segment and the part of `row` next to it, with the widths of the two pieces
// on either side; nothing when the segment overlaps the row.
struct SideGap {
  float left_start, left_end, right_start;
  float left_width, right_width;
};
std::optional<SideGap> side_gap(const Row& row, const Segment& segment) {
  const Segment* left = nullptr;
  const Segment* right = nullptr;
  for (const Segment& part : row.parts) {
    if (part.x1 <= segment.x0 && (left == nullptr || part.x1 > left->x1)) left = &part;
    if (part.x0 >= segment.x1 && (right == nullptr || part.x0 < right->x0)) right = &part;
  }
  if (left != nullptr && (right == nullptr || segment.x0 - left->x1 <= right->x0 - segment.x1))
    return SideGap{left->x0, left->x1, segment.x0, left->x1 - left->x0, segment.x1 - segment.x0};
  if (right != nullptr)
    return SideGap{segment.x0, segment.x1, right->x0, segment.x1 - segment.x0,
                   right->x1 - right->x0};
  return std::nullopt;
}

// Whether a segment (baseline `y`, font size `size`) stands on the visual line of `row`: on its
// baseline and close to it (not across the gutter between two columns), or a superscript or
// subscript in a smaller size raised or lowered against it and touching it.
bool joins_row(const Row& row, const Segment& segment, float y, float size, LineEdges& edges) {
  const float em = std::max(row.size, size);
  const float gap = gap_to(row, segment.x0, segment.x1);
  if (std::fabs(row.y - y) <= kMaxBaselineShift * em) {
    if (gap <= kNumberGap * em && numbers_its_neighbour(row, segment)) return true;
    if (gap > kJoinGap * em) return false;
    if (gap <= kWordGap * em) return true;
    // Two columns' lines each run over many font sizes (a table's key and its description
    // stand on one line, whatever their edges).
    const auto side = side_gap(row, segment);
    if (!side || std::min(side->left_width, side->right_width) < kMinColumnWidth * em) return true;
    return !edges.gutter(side->left_start, side->left_end, side->right_start,
                         std::min(row.top, y - size), std::max(row.bottom, y));
  }
  const float small = std::min(row.size, size);
  if (small <= 0 || small > kMaxScriptRatio * em || gap > kScriptGap * em) return false;
  // How far the smaller text's baseline is below the larger's (negative: raised).
  const float drop = row.size < size ? row.y - y : y - row.y;
  return drop >= -kMaxScriptRise * em && drop <= kMaxScriptDrop * em;
}

// Appends the text of one structured page. MuPDF's lines follow the content stream, so pieces of
// one visual line written out of order (a section number after its heading) come as separate
// lines: those on the same baseline and close together are put back on one line, left to right.
// The lines then go in reading order (pdf_reading_order.h).
void append_stext(const fz_stext_page* page, std::string& out) {
  LineEdges edges;
  for (const fz_stext_block* block = page->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next)
      edges.add(line->bbox.x0, line->bbox.x1, line->bbox.y0, line->bbox.y1);
  }
  edges.done();
  std::vector<Row> rows;
  for (const fz_stext_block* block = page->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    bool first_in_block = true;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      float size = 0;
      float y = 0;
      std::string text = line_text(line, size, y);
      if (text.empty()) continue;
      // A glyph drawn mirrored (the reversed E of the XeTeX logo) stands on its line too.
      const bool horizontal = line->wmode == 0 && std::fabs(line->dir.x) > 0.99f &&
                              std::fabs(line->dir.y) < 0.01f && line->first_char != nullptr;
      Segment segment{line->bbox.x0, line->bbox.x1, std::move(text)};
      Row* target = nullptr;
      if (horizontal) {
        const std::size_t floor = rows.size() > kRowWindow ? rows.size() - kRowWindow : 0;
        for (std::size_t i = rows.size(); i > floor; --i) {
          Row& row = rows[i - 1];
          if (row.horizontal && joins_row(row, segment, y, size, edges)) {
            target = &row;
            break;
          }
        }
      }
      if (target == nullptr) {
        rows.push_back(Row{horizontal, y, size, line->bbox.y0, line->bbox.y1, first_in_block, {}});
        target = &rows.back();
      }
      // A row keeps the baseline of its largest text: a superscript or subscript joined first
      // gives way to the line it belongs to.
      if (size > target->size) target->y = y;
      target->size = std::max(target->size, size);
      target->top = std::min(target->top, line->bbox.y0);
      target->bottom = std::max(target->bottom, line->bbox.y1);
      auto at = std::upper_bound(target->parts.begin(), target->parts.end(), segment.x0,
                                 [](float x, const Segment& part) { return x < part.x0; });
      target->parts.insert(at, std::move(segment));
      first_in_block = false;
    }
  }
  std::vector<TextRow> lines;
  lines.reserve(rows.size());
  for (Row& row : rows) {
    TextRow line;
    line.x0 = row.parts.front().x0;
    line.x1 = row.parts.front().x1;
    for (std::size_t i = 0; i < row.parts.size(); ++i) {
      if (i > 0 && row.parts[i].x0 - row.parts[i - 1].x1 > 0.15f * row.size)
        line.text.push_back(' ');
      line.text += row.parts[i].text;
      line.x1 = std::max(line.x1, row.parts[i].x1);
    }
    line.y0 = row.top;
    line.y1 = row.bottom;
    line.baseline = row.y;
    line.size = row.size;
    line.horizontal = row.horizontal;
    line.new_paragraph = row.starts_block;
    if (line.horizontal) to_logical_order(line.text);
    lines.push_back(std::move(line));
  }
  out += text_in_reading_order(lines);
}

}  // namespace

PdfPageTextReader::PdfPageTextReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPageTextReader::PdfPageTextReader(PdfPageTextReader&&) noexcept = default;
PdfPageTextReader& PdfPageTextReader::operator=(PdfPageTextReader&&) noexcept = default;
PdfPageTextReader::~PdfPageTextReader() = default;

PdfPageTextReader PdfPageTextReader::open(std::string_view file, const PdfReadLimits& limits) {
  prepare_mupdf_builtin_cmaps();
  auto impl = std::make_unique<Impl>(limits);
  impl->ctx = fz_new_context(&impl->alloc, nullptr, kStoreBytes);
  if (impl->ctx != nullptr && !file.empty()) {
    fz_set_warning_callback(impl->ctx, discard_message, nullptr);
    fz_set_error_callback(impl->ctx, discard_message, nullptr);
    open_document(impl.get(), file);
  }
  return PdfPageTextReader(std::move(impl));
}

PdfPageTextReader::State PdfPageTextReader::state() const { return impl_->state; }
bool PdfPageTextReader::encrypted() const { return impl_->encrypted; }
std::uint32_t PdfPageTextReader::page_count() const { return impl_->page_count; }

std::optional<PdfReadLimit> PdfPageTextReader::limit_reached() const { return impl_->limit; }

std::string PdfPageTextReader::info_title() const {
  if (impl_->state != State::Open) return {};
  fz_context* ctx = impl_->ctx;
  std::string title;
  fz_try(ctx) {
    fz_document* doc = reinterpret_cast<fz_document*>(impl_->doc);
    const int size = fz_lookup_metadata(ctx, doc, FZ_META_INFO_TITLE, nullptr, 0);
    if (size > 1 && size <= kMaxTitleBytes) {
      title.resize(static_cast<std::size_t>(size));
      fz_lookup_metadata(ctx, doc, FZ_META_INFO_TITLE, title.data(), size);
      title.resize(std::strlen(title.c_str()));
    }
  }
  fz_catch(ctx) { title.clear(); }
  return title;
}

std::string PdfPageTextReader::page_text(std::uint32_t index) {
  std::string out;
  if (impl_->state != State::Open || index >= impl_->page_count || impl_->limit) return out;
  fz_context* ctx = impl_->ctx;
  fz_cookie cookie{};
  if (!impl_->watch) impl_->watch.emplace();
  impl_->watch->arm(cookie, impl_->limits.page_operators, impl_->limits.page_time);
  pdf_page* volatile page = nullptr;
  fz_stext_page* volatile text = nullptr;
  fz_device* volatile dev = nullptr;
  fz_var(page);
  fz_var(text);
  fz_var(dev);
  fz_try(ctx) {
    page = pdf_load_page(ctx, impl_->doc, static_cast<int>(index));
#if FZ_VERSION_MAJOR == 1 && FZ_VERSION_MINOR == 21
    // With the page map loaded, MuPDF 1.21 hands the page dictionary to the page with one
    // reference too many, which kept every page's dictionary alive past the document.
    if (impl_->page_tree_loaded) pdf_drop_obj(ctx, page->obj);
#endif
    text = fz_new_stext_page(ctx, pdf_bound_page(ctx, page));
    fz_stext_options options{};
    options.flags = kTextFlags;
    dev = fz_new_stext_device(ctx, text, &options);
    pdf_run_page(ctx, page, dev, fz_identity, &cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, reinterpret_cast<fz_page*>(page));
  }
  fz_catch(ctx) {}
  std::optional<PdfReadLimit> run_limit = impl_->watch->disarm();
  if (impl_->blocks.budget_reached()) run_limit = PdfReadLimit::Memory;
  if (run_limit) {
    // A page over a limit gives no text: the document fails as a whole.
    impl_->limit = run_limit;
    if (text != nullptr) fz_drop_stext_page(ctx, text);
    return out;
  }
  // What was read before a failure is kept: the structured page is valid at every step.
  if (text != nullptr) {
    append_stext(text, out);
    fz_drop_stext_page(ctx, text);
  }
  return out;
}

}  // namespace lorvex::parser::pdf
