// The report PDF assembly; see the header. The PDF is written by cairo: its fonts come from the
// report font bytes through FreeType, each text is shaped with HarfBuzz and drawn as glyphs that
// keep their clusters, so the text extracts as written, and cairo embeds subsets of the glyphs
// used. cairo has no language entry, so the catalogue gets its "/Lang" through an incremental
// update appended to cairo's output.
#include "infra/pdf_report/report_pdf.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <ft2build.h>
#include <hb.h>
#include FT_FREETYPE_H

#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "infra/pdf_report/report_layout.h"
#include "infra/pdf_report/report_markdown.h"
#include "infra/pdf_report/report_text.h"

namespace lorvex::pdf_report {
namespace {

// The report is laid out in memory as pages of rectangle and text operations, and these are
// replayed onto a cairo PDF surface only once the column and page limits hold. The same font bytes
// are opened twice: as WriterFont for drawing and as ReportFaces for measuring, so that layout and
// drawing agree on the glyphs. cairo's output gathers in one byte vector through append_bytes, and
// add_language edits that vector after the surface is finished, because it needs the complete
// trailer. Calls share the FreeType library and its mutex. A failure at a stage returns an error
// value and drops the bytes written so far.
constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;
constexpr Rgb kTitleRgb{31, 35, 40};
constexpr Rgb kGreyRgb{107, 114, 128};
constexpr Rgb kHeaderRule{128, 128, 128};

// One FreeType library for the process: cairo may release a face after the call that made it
// (its font caches), so the library never goes away. Face creation and release are serialised.
std::mutex& freetype_mutex() {
  static std::mutex mutex;
  return mutex;
}

FT_Library freetype_library() {
  // The static initialiser runs once, even with several threads arriving together. A failed start
  // is kept as null, so later calls do not try again and WriterFont::open refuses every font.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return static_cast<FT_Library>(nullptr);
    return lib;
  }();
  return library;
}

// cairo tells user data keys apart by their address, not their content, so this must stay one
// object with a fixed address.
const cairo_user_data_key_t kFaceKey{};

// cairo calls this when its last reference to the font face goes, which can be later than the
// WriterFont's end. It takes the mutex itself, and the mutex is not recursive, so a caller must
// not hold it already.
void release_ft_face(void* face) {
  std::lock_guard lock(freetype_mutex());
  FT_Done_Face(static_cast<FT_Face>(face));
}

// A font of the writer: the cairo face for drawing and a HarfBuzz font for shaping.
struct WriterFont {
  cairo_font_face_t* cairo = nullptr;
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  float units_per_em = 1000;

  WriterFont() = default;
  // The members are raw handles that the destructor releases, so a copy would release them twice.
  WriterFont(const WriterFont&) = delete;
  WriterFont& operator=(const WriterFont&) = delete;
  // open can stop halfway, so each handle is tested before it is released. The FreeType face has
  // no member here because cairo's face owns it.
  ~WriterFont() {
    if (font != nullptr) hb_font_destroy(font);
    if (face != nullptr) hb_face_destroy(face);
    if (blob != nullptr) hb_blob_destroy(blob);
    if (cairo != nullptr) cairo_font_face_destroy(cairo);
  }

  // Neither FreeType nor the read-only blob copies the bytes, so the vector must stay alive and
  // unchanged as long as these handles, or cairo's cached face, exist. Call it once for each
  // object, since it overwrites the handles. After false, the destructor still releases what was
  // made.
  bool open(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
    FT_Library library = freetype_library();
    if (library == nullptr || bytes.empty()) return false;
    FT_Face ft = nullptr;
    {
      // The lock covers only the face creation. The failure path below calls release_ft_face,
      // which takes the same mutex and would deadlock if this scope reached that far.
      std::lock_guard lock(freetype_mutex());
      if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()),
                             static_cast<FT_Long>(index), &ft) != 0) {
        return false;
      }
    }
    cairo = cairo_ft_font_face_create_for_ft_face(ft, 0);
    // Attaching the face as user data hands its ownership to cairo. Until that succeeds no
    // callback will free it, so the failure branch releases it by hand.
    if (cairo_font_face_status(cairo) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(cairo, &kFaceKey, ft, release_ft_face) !=
            CAIRO_STATUS_SUCCESS) {
      release_ft_face(ft);
      return false;
    }
    blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                          nullptr);
    face = hb_face_create(blob, index);
    const unsigned upem = hb_face_get_upem(face);
    if (upem == 0) return false;
    units_per_em = static_cast<float>(upem);
    font = hb_font_create(face);
    // With the scale equal to the units per em, HarfBuzz gives positions in plain font units, and
    // draw_text turns them into points with one factor.
    hb_font_set_scale(font, static_cast<int>(upem), static_cast<int>(upem));
    return true;
  }
};

void set_rgb(cairo_t* cr, Rgb rgb) {
  cairo_set_source_rgb(cr, rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
}

// Shapes the text and draws it with its baseline starting at (x, y).
void draw_text(cairo_t* cr, const WriterFont& font, const TextOp& op) {
  if (op.text.empty()) return;
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, op.text.data(), static_cast<int>(op.text.size()), 0,
                     static_cast<int>(op.text.size()));
  hb_buffer_guess_segment_properties(buffer);
  // The guess fills in script and language but may choose right to left from the text. The
  // direction is then forced, because the pen and the byte counts below assume clusters that rise
  // from left to right.
  hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
  hb_shape(font.font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
  // Font units to points: at size 10 and 1000 units per em, an advance of 500 moves the pen by 5.
  const double scale = op.size / font.units_per_em;
  std::vector<cairo_glyph_t> glyphs(count);
  std::vector<cairo_text_cluster_t> clusters;
  double pen = op.x;
  for (unsigned i = 0; i < count; ++i) {
    glyphs[i].index = infos[i].codepoint;
    glyphs[i].x = pen + positions[i].x_offset * scale;
    // HarfBuzz offsets grow upwards while cairo's y grows downwards, hence the minus sign.
    glyphs[i].y = op.y - positions[i].y_offset * scale;
    pen += positions[i].x_advance * scale;
    // Neighbouring glyphs with the same cluster value belong together. A base letter and its mark
    // drawn as two glyphs give one cluster with num_glyphs 2.
    if (i == 0 || infos[i].cluster != infos[i - 1].cluster) {
      clusters.push_back(cairo_text_cluster_t{0, 0});
    }
    clusters.back().num_glyphs += 1;
  }
  // Each cluster covers the bytes up to the next cluster's start.
  std::size_t c = 0;
  // A cluster value is the byte offset where its text starts. Two three-byte characters with
  // clusters 0 and 3 in a text of 6 bytes get 3 - 0 = 3 and 6 - 3 = 3 bytes; a ligature of two
  // ASCII letters gets 2.
  for (unsigned i = 0; i < count; ++i) {
    if (i > 0 && infos[i].cluster == infos[i - 1].cluster) continue;
    std::uint32_t next = static_cast<std::uint32_t>(op.text.size());
    for (unsigned j = i + 1; j < count; ++j) {
      if (infos[j].cluster != infos[i].cluster) {
        next = infos[j].cluster;
        break;
      }
    }
    clusters[c++].num_bytes = static_cast<int>(next - infos[i].cluster);
  }
  // cairo rejects clusters whose byte counts do not add up to the text length, so bytes before the
  // first cluster are counted into it.
  if (count > 0 && infos[0].cluster > 0)
    clusters.front().num_bytes += static_cast<int>(infos[0].cluster);
  cairo_set_font_face(cr, font.cairo);
  cairo_set_font_size(cr, op.size);
  set_rgb(cr, op.rgb);
  cairo_show_text_glyphs(cr, op.text.data(), static_cast<int>(op.text.size()), glyphs.data(),
                         static_cast<int>(glyphs.size()), clusters.data(),
                         static_cast<int>(clusters.size()), cairo_text_cluster_flags_t{});
  hb_buffer_destroy(buffer);
}

// cairo's write callback: closure is the vector given to the surface, which must outlive the
// surface because finishing it still writes.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The integer after `key` in the last trailer; none when absent.
std::optional<long> trailer_number(std::string_view trailer, std::string_view key) {
  auto pos = trailer.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += key.size();
  while (pos < trailer.size() &&
         (trailer[pos] == ' ' || trailer[pos] == '\n' || trailer[pos] == '\r')) {
    ++pos;
  }
  // Reading stops at the first character that is not a digit, so "/Root 12 0 R" gives 12. The flag
  // tells a real 0 from a key with no number behind it.
  long value = 0;
  bool any = false;
  while (pos < trailer.size() && trailer[pos] >= '0' && trailer[pos] <= '9') {
    value = value * 10 + (trailer[pos++] - '0');
    any = true;
  }
  return any ? std::optional<long>(value) : std::nullopt;
}

// Appends an incremental update that gives the document catalogue "/Lang (zh-CN)".
bool add_language(std::vector<std::uint8_t>& pdf) {
  // This and the views cut from it point into pdf, so everything needed from them is copied into
  // strings and numbers before the insert at the end can move the bytes.
  const std::string_view text = as_text(pdf);
  const auto trailer_at = text.rfind("trailer");
  const auto startxref_at = text.rfind("startxref");
  if (trailer_at == std::string_view::npos || startxref_at == std::string_view::npos) return false;
  const std::string_view trailer = text.substr(trailer_at, startxref_at - trailer_at);
  auto size = trailer_number(trailer, "/Size");
  auto root = trailer_number(trailer, "/Root");
  auto info = trailer_number(trailer, "/Info");
  auto prev = trailer_number(text.substr(startxref_at), "startxref");
  if (!size || !root || !prev) return false;
  // The leading newline keeps a search for object 5 from matching inside "15 0 obj".
  const std::string header = fmt::format("\n{} 0 obj", *root);
  auto obj_at = text.find(header);
  if (obj_at == std::string_view::npos) return false;
  const auto dict_start = text.find("<<", obj_at);
  const auto end_at = text.find("endobj", obj_at);
  if (dict_start == std::string_view::npos || end_at == std::string_view::npos) return false;
  // The search runs backwards from "endobj" to find the outer closing brackets, so a nested
  // dictionary does not end the copy early.
  const auto dict_end = text.rfind(">>", end_at);
  if (dict_end == std::string_view::npos || dict_end < dict_start) return false;
  std::string dict(text.substr(dict_start, dict_end - dict_start));
  dict += "/Lang (zh-CN)\n>>";
  std::string update = "\n";
  // Offsets count from the start of the whole file. With 1000 bytes of PDF and the one newline
  // already in update, the object starts at 1001.
  const std::size_t object_offset = pdf.size() + update.size();
  update += fmt::format("{} 0 obj\n{}\nendobj\n", *root, dict);
  const std::size_t xref_offset = pdf.size() + update.size();
  // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
  // the letter, then a space and a newline. The trailing space is therefore needed.
  update +=
      fmt::format("xref\n0 1\n0000000000 65535 f \n{} 1\n{:010} 00000 n \n", *root, object_offset);
  // The catalogue is rewritten under its old number, so "/Size" stays as it was. "/Prev" points to
  // cairo's own table, where readers find all the other objects.
  update += fmt::format("trailer\n<< /Size {} /Root {} 0 R", *size, *root);
  if (info) update += fmt::format(" /Info {} 0 R", *info);
  update += fmt::format(" /Prev {} >>\nstartxref\n{}\n%%EOF\n", *prev, xref_offset);
  pdf.insert(pdf.end(), update.begin(), update.end());
  return true;
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

std::expected<std::vector<std::uint8_t>, PdfReportError> render_report_pdf(
    std::string_view title, std::string_view markdown, std::optional<std::string_view> subtitle) {
  // The pointer is passed on unchecked, since the function below turns null into ReportFailed.
  return render_report_pdf_with(report_fonts(), title, markdown, subtitle);
}

std::expected<std::vector<std::uint8_t>, PdfReportError> render_report_pdf_with(
    const ReportFonts* fonts, std::string_view title, std::string_view markdown,
    std::optional<std::string_view> subtitle) {
  using Result = std::expected<std::vector<std::uint8_t>, PdfReportError>;
  const auto failed = [] { return Result(std::unexpect, ReportFailed{}); };
  // The checks run in a fixed order: fonts, then table width, then page count. A report that
  // breaks several limits gets the first of these errors.
  if (fonts == nullptr) return failed();
  WriterFont regular_font;
  WriterFont bold_font;
  if (!regular_font.open(fonts->regular, fonts->regular_index) ||
      !bold_font.open(fonts->bold, fonts->bold_index)) {
    return failed();
  }
  auto faces = ReportFaces::create(*fonts);
  if (!faces) return failed();

  Blocks body = read_report_markdown(markdown);
  strip_title_heading(body, title);
  if (const std::size_t columns = max_table_columns(body); columns > kMaxReportColumns) {
    return Result(std::unexpect, ReportTooWide{columns});
  }

  // The layout state keeps a pointer to the faces, so faces must stay in place until the last
  // footer is measured.
  LayoutState state(&*faces);
  // The side margins are equal: 89.85 + 415.58 + 89.85 = 595.28, the page width.
  const ContentBox box{{}, 89.85F, 415.58F};
  for (const TextLine& line : break_lines(Runs{StyledRun{std::string(title), {}}},
                                          TextStyle{&*faces, 26, true}, box.width)) {
    draw_line(state, line, box, 1, 26, 36, kTitleRgb, true);
  }
  if (subtitle) {
    state.y += 4;
    for (const TextLine& line : break_lines(Runs{StyledRun{std::string(*subtitle), {}}},
                                            TextStyle{&*faces, 14, false}, box.width)) {
      draw_line(state, line, box, 1, 14, 22, kGreyRgb, false);
    }
  }
  state.y += 10;
  state.page().push_back(RectOp{box.x, state.y, box.width, 0.5F, kHeaderRule});
  state.y += 14;
  layout_blocks(state, body, box, 0, 0, kTitleRgb);
  body.clear();

  const std::size_t page_count = state.pages.size();
  if (page_count > kMaxReportPages) return Result(std::unexpect, ReportTooLong{page_count});

  std::vector<std::uint8_t> pdf;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_bytes, &pdf, kPageWidth, kPageHeight);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_guard(
      surface, cairo_surface_destroy);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return failed();
  // cairo wants a zero-terminated string, which a string_view does not promise.
  const std::string title_text(title);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title_text.c_str());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "LorVEX");
  cairo_t* cr = cairo_create(surface);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_guard(cr, cairo_destroy);
  bool ok = true;
  for (std::size_t n = 1; n <= page_count && ok; ++n) {
    cairo_pdf_surface_set_size(surface, kPageWidth, kPageHeight);
    for (const PageOp& op : state.pages[n - 1]) {
      if (const auto* rect = std::get_if<RectOp>(&op)) {
        // NaN fails every comparison, so the tests for negative sizes would let it through;
        // finiteness is tested separately.
        if (!finite(rect->x) || !finite(rect->y) || !finite(rect->width) || !finite(rect->height) ||
            rect->width < 0 || rect->height < 0) {
          ok = false;
          // This leaves only the operation loop. The page still gets its footer, and then the
          // false flag ends the page loop.
          break;
        }
        cairo_rectangle(cr, rect->x, rect->y, rect->width, rect->height);
        set_rgb(cr, rect->rgb);
        cairo_fill(cr);
      } else {
        const auto& text = std::get<TextOp>(op);
        draw_text(cr, text.bold ? bold_font : regular_font, text);
      }
    }
    const std::string footer = fmt::format("{} / {}", n, page_count);
    const float w = measure_text(*faces, false, footer, 9);
    // Half of the space left beside the text goes on each side: a footer 20 points wide starts at
    // (595.28 - 20) / 2 = 287.64.
    draw_text(
        cr, regular_font,
        TextOp{footer, static_cast<float>((kPageWidth - w) * 0.5), 803.89F, 9, false, kGreyRgb});
    cairo_show_page(cr);
    ok = ok && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  }
  // The order matters. The context goes first, then finishing the surface writes the remaining
  // bytes, fonts and trailer included, and only then does the status tell whether the output is
  // complete.
  cr_guard.reset();
  cairo_surface_finish(surface);
  ok = ok && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  surface_guard.reset();
  if (!ok || !add_language(pdf)) return failed();
  return pdf;
}

}  // namespace lorvex::pdf_report
