// Font resolution. The only state is the per-document cache (files read at most once, failures
// remembered) and the document's flag, which is only ever set here.
#include "infra/parser/pdf_render/pdf_font_resolver.h"

#include "infra/common/file_io.h"

namespace lorvex::parser::pdf_render {
namespace {

// Answers a font query with a named standard font, a file from the fallback table, or a standard
// font picked from the flags. Collection names become an enum value, which selects a table row.
// The row's candidates go through the cache in order, and the first file with bytes wins. A CJK
// collection that ends without a file sets the shared flag and still gets a Latin font, so a
// caller must clear the flag before a draw and read it afterwards.
constexpr FontCandidate kSimplified[] = {
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
    {"/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc", 2},
};
constexpr FontCandidate kTraditional[] = {
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 3},
    {"/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc", 3},
};
constexpr CjkFallbackRow kRows[] = {
    {CharacterCollection::AdobeGB1, kSimplified},
    {CharacterCollection::AdobeCNS1, kTraditional},
};

bool is_cjk(CharacterCollection c) {
  return c == CharacterCollection::AdobeJapan1 || c == CharacterCollection::AdobeGB1 ||
         c == CharacterCollection::AdobeCNS1 || c == CharacterCollection::AdobeKorea1;
}

}  // namespace

const std::span<const CjkFallbackRow> CJK_FONT_FALLBACKS(kRows);

PdfCollection collection_from_names(std::string_view registry, std::string_view ordering) {
  if (registry == "Adobe") {
    if (ordering == "Japan1") return {CharacterCollection::AdobeJapan1, {}, {}};
    if (ordering == "GB1") return {CharacterCollection::AdobeGB1, {}, {}};
    if (ordering == "CNS1") return {CharacterCollection::AdobeCNS1, {}, {}};
    if (ordering == "Korea1") return {CharacterCollection::AdobeKorea1, {}, {}};
    if (ordering == "Identity") return {CharacterCollection::AdobeIdentity, {}, {}};
  }
  // The strings are kept only here, so known collections compare equal by enum alone. "Adobe" with
  // "Japan2" ends here too.
  return {CharacterCollection::Other, std::string(registry), std::string(ordering)};
}

std::shared_ptr<const std::vector<std::uint8_t>> PdfFontCache::load(std::string_view path,
                                                                    std::uint32_t face) {
  std::lock_guard lock(mutex_);
  // The face is part of the key: one .ttc requested with faces 2 and 3 makes two entries, each
  // with its own read.
  auto key = std::pair{std::string(path), face};
  // Tests the entry, not its pointer, so a remembered null returns here without another read.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // An empty file counts as a failed read and leaves the pointer null.
  if (auto data = common::read_file_bytes(key.first); data && !data->empty()) {
    bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*data));
  }
  entries_.emplace(std::move(key), bytes);
  return bytes;
}

std::size_t PdfFontCache::read_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string standard_font_for_flags(bool fixed_pitch, bool serif, bool bold, bool italic) {
  if (fixed_pitch) {
    return bold ? (italic ? "Courier-BoldOblique" : "Courier-Bold")
                : (italic ? "Courier-Oblique" : "Courier");
  }
  if (serif) {
    return bold ? (italic ? "Times-BoldItalic" : "Times-Bold")
                : (italic ? "Times-Italic" : "Times-Roman");
  }
  return bold ? (italic ? "Helvetica-BoldOblique" : "Helvetica-Bold")
              : (italic ? "Helvetica-Oblique" : "Helvetica");
}

PdfFontAnswer PdfFontResolver::resolve_pdf_font(const PdfFontQuery& query) const {
  // Returns before the collection is looked at, so this form never raises the flag.
  if (query.form == PdfFontQuery::Form::Standard) return {nullptr, 0, query.standard_name};
  if (query.collection) {
    const PdfCollection& c = *query.collection;
    const CjkFallbackRow* row = nullptr;
    // A table row labelled Other can never match.
    if (c.known != CharacterCollection::Other) {
      for (const CjkFallbackRow& r : table_) {
        if (r.collection == c.known) {
          row = &r;
          break;
        }
      }
    }
    if (row != nullptr) {
      for (const FontCandidate& candidate : row->candidates) {
        // Null moves on to the next candidate.
        if (auto bytes = cache_->load(candidate.path, candidate.face_index))
          return {std::move(bytes), candidate.face_index, {}};
      }
      cjk_font_missing_->exchange(true);
    } else if (is_cjk(c.known)) {
      cjk_font_missing_->exchange(true);
    }
  }
  return {nullptr, 0,
          standard_font_for_flags(query.fixed_pitch, query.serif, query.bold, query.italic)};
}

}  // namespace lorvex::parser::pdf_render
