// MuPDF glue. Each document has its own fz_context, so documents never share MuPDF state and a
// document needs no locks of its own beyond the font cache's. MuPDF reports errors by longjmp
// (fz_try/fz_catch): every block that can throw is kept free of C++ objects with destructors, and
// the font hooks finish all C++ work (cache lookups, file reads) before calling into MuPDF.
#include "infra/parser/pdf_render/pdf_page_document.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "infra/image_decode/png_encode.h"
#include "infra/parser/pdf/mupdf_limits.h"
#include "infra/parser/pdf/pdf_page_text.h"

namespace lorvex::parser::pdf_render {

struct PdfPageDocument::Impl {
  explicit Impl(const pdf::PdfReadLimits& limits) : limits(limits), blocks(limits.memory_bytes) {}

  pdf::PdfReadLimits limits;
  pdf::MupdfBlockCache
      blocks;  // before the context: it outlives the context that allocates from it
  fz_alloc_context alloc = blocks.hooks();
  std::optional<pdf::MupdfRunWatch> watch;  // started with the first render
  std::vector<std::uint8_t> bytes;          // the file, read-only for the life of the handle
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  std::uint32_t page_count = 0;
  std::shared_ptr<PdfFontCache> font_cache = std::make_shared<PdfFontCache>();
  std::shared_ptr<std::atomic<bool>> cjk_font_missing = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PdfFontResolver> resolver;

  ~Impl() {
    if (ctx != nullptr) {
      pdf_drop_document(ctx, doc);
      fz_drop_context(ctx);
    }
  }
};

namespace {

void discard_message(void*, const char*) {}

struct ResolvedFont {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  int index = 0;
  char name[64] = {};
};

// All C++ work of a font request: returns plain data only.
ResolvedFont resolve_for_mupdf(PdfPageDocument::Impl* impl, const PdfFontQuery& query) {
  ResolvedFont out;
  PdfFontAnswer answer = impl->resolver->resolve_pdf_font(query);
  if (answer.file) {
    // The cache keeps the bytes alive for the life of the document, which outlives the context.
    out.data = answer.file->data();
    out.size = answer.file->size();
    out.index = static_cast<int>(answer.face_index);
  } else {
    std::strncpy(out.name, answer.standard_font.c_str(), sizeof(out.name) - 1);
  }
  return out;
}

fz_font* font_from(fz_context* ctx, const ResolvedFont& r) {
  fz_font* font = nullptr;
  fz_try(ctx) {
    if (r.data != nullptr) {
      font = fz_new_font_from_memory(ctx, nullptr, r.data, static_cast<int>(r.size), r.index, 0);
    } else {
      int len = 0;
      const unsigned char* data = fz_lookup_base14_font(ctx, r.name, &len);
      if (data != nullptr) font = fz_new_font_from_memory(ctx, r.name, data, len, 0, 1);
    }
  }
  fz_catch(ctx) { font = nullptr; }
  return font;
}

// Non-CID and unknown-collection fonts: nothing from the system, so MuPDF uses its built-in
// standard fonts (the named one, or the substitute its descriptor flags choose).
fz_font* load_system_font(fz_context*, const char*, int, int, int) { return nullptr; }

fz_font* load_system_cjk_font(fz_context* ctx, const char* name, int ordering, int serif) {
  auto* impl = static_cast<PdfPageDocument::Impl*>(fz_user_context(ctx));
  if (impl == nullptr) return nullptr;
  ResolvedFont resolved;
  {
    PdfFontQuery query;
    query.form = PdfFontQuery::Form::Fallback;
    if (name != nullptr) query.font_name = name;
    query.serif = serif != 0;
    PdfCollection collection;
    switch (ordering) {
      case FZ_ADOBE_CNS:
        collection.known = CharacterCollection::AdobeCNS1;
        break;
      case FZ_ADOBE_GB:
        collection.known = CharacterCollection::AdobeGB1;
        break;
      case FZ_ADOBE_JAPAN:
        collection.known = CharacterCollection::AdobeJapan1;
        break;
      case FZ_ADOBE_KOREA:
        collection.known = CharacterCollection::AdobeKorea1;
        break;
      default:
        collection.known = CharacterCollection::Other;
        break;
    }
    query.collection = collection;
    resolved = resolve_for_mupdf(impl, query);
  }
  return font_from(ctx, resolved);
}

fz_font* load_system_fallback_font(fz_context*, int, int, int, int, int) { return nullptr; }

enum class OpenOutcome { Ok, Invalid, NeedsPassword };

OpenOutcome open_document(PdfPageDocument::Impl* impl) {
  fz_context* ctx = impl->ctx;
  fz_stream* volatile stm = nullptr;
  volatile OpenOutcome outcome = OpenOutcome::Ok;
  fz_var(stm);
  fz_try(ctx) {
    stm = fz_open_memory(ctx, impl->bytes.data(), impl->bytes.size());
    impl->doc = pdf_open_document_with_stream(ctx, stm);
    if (pdf_needs_password(ctx, impl->doc) && !pdf_authenticate_password(ctx, impl->doc, "")) {
      outcome = OpenOutcome::NeedsPassword;
    } else {
      int count = pdf_count_pages(ctx, impl->doc);
      if (count <= 0) {
        outcome = OpenOutcome::Invalid;
      } else {
        impl->page_count = static_cast<std::uint32_t>(count);
      }
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) { outcome = OpenOutcome::Invalid; }
  return outcome;
}

struct PageBoxes {
  fz_rect media{0, 0, 612, 792};
  fz_rect crop{0, 0, 612, 792};
  int rotate = 0;
  bool ok = false;
};

PageBoxes read_page_boxes(fz_context* ctx, pdf_document* doc, int index) {
  PageBoxes boxes;
  fz_try(ctx) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, index);
    pdf_obj* media = pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox));
    if (pdf_is_array(ctx, media)) boxes.media = pdf_to_rect(ctx, media);
    pdf_obj* crop = pdf_dict_get_inheritable(ctx, page, PDF_NAME(CropBox));
    boxes.crop = pdf_is_array(ctx, crop) ? pdf_to_rect(ctx, crop) : boxes.media;
    boxes.rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate)));
    boxes.ok = true;
  }
  fz_catch(ctx) { boxes.ok = false; }
  return boxes;
}

enum class DrawOutcome { Drawn, LoadFailed };

// Draws page `index` onto `pix` (already white) with `ctm`. Content the renderer cannot read is
// skipped; only a page that cannot be loaded at all is a failure.
DrawOutcome draw_page(fz_context* ctx, pdf_document* doc, int index, fz_matrix ctm, fz_pixmap* pix,
                      fz_cookie* cookie) {
  pdf_page* volatile page = nullptr;
  fz_device* volatile dev = nullptr;
  volatile DrawOutcome outcome = DrawOutcome::Drawn;
  fz_var(page);
  fz_var(dev);
  fz_try(ctx) { page = pdf_load_page(ctx, doc, index); }
  fz_catch(ctx) { outcome = DrawOutcome::LoadFailed; }
  if (outcome != DrawOutcome::Drawn) return outcome;
  fz_try(ctx) {
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    pdf_run_page(ctx, page, dev, ctm, cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, reinterpret_cast<fz_page*>(page));
  }
  fz_catch(ctx) {}
  return outcome;
}

// A white RGB pixmap, or null. `pix` is volatile because it is set inside the try block and read
// after a longjmp: a pixmap made before the clearing failed is dropped, not leaked.
fz_pixmap* new_white_pixmap(fz_context* ctx, int w, int h) {
  fz_pixmap* volatile pix = nullptr;
  fz_var(pix);
  fz_try(ctx) {
    pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pix, 255);
  }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    return nullptr;
  }
  return pix;
}

}  // namespace

std::string_view pdf_page_error_code(PdfPageError::Kind kind) {
  switch (kind) {
    case PdfPageError::Kind::PasswordProtected:
      return "pdf_password_protected";
    case PdfPageError::Kind::Invalid:
      return "pdf_invalid";
    case PdfPageError::Kind::PageOutOfRange:
      return "pdf_page_out_of_range";
    case PdfPageError::Kind::PageUnsupported:
      return "pdf_page_unsupported";
    case PdfPageError::Kind::FontUnavailable:
      return "pdf_font_unavailable";
    case PdfPageError::Kind::RenderFailed:
      return "pdf_render_failed";
  }
  return "pdf_invalid";
}

PdfPageDocument::PdfPageDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPageDocument::PdfPageDocument(PdfPageDocument&&) noexcept = default;
PdfPageDocument& PdfPageDocument::operator=(PdfPageDocument&&) noexcept = default;
PdfPageDocument::~PdfPageDocument() = default;

std::uint32_t PdfPageDocument::page_count() const { return impl_->page_count; }
bool PdfPageDocument::cjk_font_missing() const { return impl_->cjk_font_missing->load(); }
std::size_t PdfPageDocument::font_files_read() const { return impl_->font_cache->read_count(); }

std::expected<PdfPageDocument, PdfPageError> open_pdf_pages(
    std::vector<std::uint8_t> bytes, std::span<const CjkFallbackRow> fallbacks,
    const pdf::PdfReadLimits& limits) {
  if (bytes.empty()) return std::unexpected(PdfPageError{PdfPageError::Kind::Invalid, 0});
  pdf::prepare_mupdf_builtin_cmaps();
  auto impl = std::make_unique<PdfPageDocument::Impl>(limits);
  impl->bytes = std::move(bytes);
  impl->resolver =
      std::make_unique<PdfFontResolver>(fallbacks, impl->font_cache, impl->cjk_font_missing);
  impl->ctx = fz_new_context(&impl->alloc, nullptr, FZ_STORE_DEFAULT);
  if (impl->ctx == nullptr) return std::unexpected(PdfPageError{PdfPageError::Kind::Invalid, 0});
  fz_set_warning_callback(impl->ctx, discard_message, nullptr);
  fz_set_error_callback(impl->ctx, discard_message, nullptr);
  fz_set_user_context(impl->ctx, impl.get());
  fz_install_load_system_font_funcs(impl->ctx, load_system_font, load_system_cjk_font,
                                    load_system_fallback_font);
  switch (open_document(impl.get())) {
    case OpenOutcome::Ok:
      break;
    case OpenOutcome::NeedsPassword:
      return std::unexpected(PdfPageError{PdfPageError::Kind::PasswordProtected, 0});
    case OpenOutcome::Invalid:
      return std::unexpected(PdfPageError{PdfPageError::Kind::Invalid, 0});
  }
  return PdfPageDocument(std::move(impl));
}

std::optional<PageGeometry> pdf_page_geometry(const PdfBox& media, const PdfBox& crop,
                                              unsigned rotation) {
  // Single precision throughout, as the pixel sizes are defined. fmax/fmin let a coordinate
  // that is not a number give way to the other box's value.
  const float mx0 = static_cast<float>(media.x0), my0 = static_cast<float>(media.y0);
  const float mx1 = static_cast<float>(media.x1), my1 = static_cast<float>(media.y1);
  const float cx0 = static_cast<float>(crop.x0), cy0 = static_cast<float>(crop.y0);
  const float cx1 = static_cast<float>(crop.x1), cy1 = static_cast<float>(crop.y1);
  const float left = std::fmax(cx0, mx0);
  const float right = std::fmax(std::fmin(cx1, mx1), left);
  const float bottom = std::fmax(cy0, my0);
  const float top = std::fmax(std::fmin(cy1, my1), bottom);
  float bw = right - left, bh = top - bottom;
  constexpr float kTiny = 1.0f / 4096.0f;
  if (bw <= kTiny || bh <= kTiny) {
    bw = 595.2756f;  // A4
    bh = 841.8898f;
  } else {
    bw = std::fmax(bw, 1.0f);
    bh = std::fmax(bh, 1.0f);
  }
  const bool swap = rotation == 90 || rotation == 270;
  const float rw = swap ? bh : bw, rh = swap ? bw : bh;
  if (!std::isfinite(rw) || !std::isfinite(rh) || !(rw > 0) || !(rh > 0)) return std::nullopt;
  float s = 2048.0f / std::fmax(bw, bh);
  s = std::fmin(s, 4.0f);
  if (rw * s < 1.0f || rh * s < 1.0f) return std::nullopt;
  PageGeometry g;
  g.left = left;
  g.bottom = bottom;
  g.base_width = bw;
  g.base_height = bh;
  g.scale = s;
  g.width = static_cast<std::uint32_t>(std::clamp(rw * s, 0.0f, 65535.0f));
  g.height = static_cast<std::uint32_t>(std::clamp(rh * s, 0.0f, 65535.0f));
  return g;
}

std::expected<RenderedPdfPage, PdfPageError> render_pdf_page_png(PdfPageDocument& document,
                                                                 std::uint32_t page) {
  PdfPageDocument::Impl& impl = *document.impl_;
  using Kind = PdfPageError::Kind;
  if (page == 0 || page - 1 >= impl.page_count)
    return std::unexpected(PdfPageError{Kind::PageOutOfRange, page});
  const int index = static_cast<int>(page - 1);
  PageBoxes boxes = read_page_boxes(impl.ctx, impl.doc, index);
  if (!boxes.ok) return std::unexpected(PdfPageError{Kind::RenderFailed, page});
  int r = boxes.rotate % 360;
  if (r < 0) r += 360;
  const unsigned rotation = static_cast<unsigned>(r - r % 90);
  auto g =
      pdf_page_geometry({boxes.media.x0, boxes.media.y0, boxes.media.x1, boxes.media.y1},
                        {boxes.crop.x0, boxes.crop.y0, boxes.crop.x1, boxes.crop.y1}, rotation);
  if (!g) return std::unexpected(PdfPageError{Kind::PageUnsupported, page});

  impl.cjk_font_missing->store(false);
  // Page space to pixels: the visible box's top-left corner at the origin, y downwards, turned
  // clockwise by the rotation, then scaled.
  const float l = g->left, t = g->bottom + g->base_height, bw = g->base_width, bh = g->base_height;
  fz_matrix m;
  switch (rotation) {
    case 90:
      m = fz_make_matrix(0, 1, 1, 0, bh - t, -l);
      break;
    case 180:
      m = fz_make_matrix(-1, 0, 0, 1, bw + l, bh - t);
      break;
    case 270:
      m = fz_make_matrix(0, -1, -1, 0, t, bw + l);
      break;
    default:
      m = fz_make_matrix(1, 0, 0, -1, -l, t);
      break;
  }
  m = fz_concat(m, fz_scale(g->scale, g->scale));

  fz_pixmap* pix =
      new_white_pixmap(impl.ctx, static_cast<int>(g->width), static_cast<int>(g->height));
  if (pix == nullptr) return std::unexpected(PdfPageError{Kind::RenderFailed, page});
  // The run stops at the limits of the document: its memory budget, and the operators and time
  // one page may take. A page stopped there is not drawn whole, so it is a failure.
  if (!impl.watch) impl.watch.emplace();
  fz_cookie cookie{};
  impl.watch->arm(cookie, impl.limits.page_operators, impl.limits.page_time);
  DrawOutcome drawn = draw_page(impl.ctx, impl.doc, index, m, pix, &cookie);
  const bool limited = impl.watch->disarm().has_value() || impl.blocks.budget_reached();
  if (drawn != DrawOutcome::Drawn || limited) {
    fz_drop_pixmap(impl.ctx, pix);
    return std::unexpected(PdfPageError{Kind::RenderFailed, page});
  }
  if (impl.cjk_font_missing->load()) {
    fz_drop_pixmap(impl.ctx, pix);
    return std::unexpected(PdfPageError{Kind::FontUnavailable, page});
  }
  // Opaque white under everything: no transparency, so the PNG is RGB.
  const std::size_t row = static_cast<std::size_t>(g->width) * 3;
  std::vector<std::uint8_t> pixels(row * g->height);
  const unsigned char* samples = fz_pixmap_samples(impl.ctx, pix);
  const std::size_t stride = static_cast<std::size_t>(fz_pixmap_stride(impl.ctx, pix));
  for (std::uint32_t y = 0; y < g->height; ++y)
    std::memcpy(pixels.data() + y * row, samples + y * stride, row);
  fz_drop_pixmap(impl.ctx, pix);
  auto png = image_decode::encode_png(g->width, g->height, image_decode::PngColor::Rgb, pixels);
  if (!png) return std::unexpected(PdfPageError{Kind::RenderFailed, page});
  RenderedPdfPage out;
  out.png = std::move(*png);
  out.page = page;
  out.width = g->width;
  out.height = g->height;
  return out;
}

}  // namespace lorvex::parser::pdf_render
