// Font resolution for page rendering: what the renderer draws with when a PDF does not embed a
// font program.
//
// Standard fonts and fonts without a Chinese character collection get the renderer's built-in
// standard fonts (Courier, Times or Helvetica family by the descriptor's flags). Chinese text in
// non-embedded CID fonts (Adobe-GB1, Adobe-CNS1) gets the system's Chinese fonts, read once per
// opened document through `PdfFontCache`. When Chinese, Japanese or Korean text would otherwise be
// drawn with a Latin substitute, `cjk_font_missing` is raised so that the page render fails
// instead of producing a picture of wrong glyphs.
//
// Thread safety: the cache's mutex serialises lookups and file reads (held across a read, so a
// second caller waits rather than reading the same file twice); the flag is atomic; the table is
// immutable. The resolver never fails: it always answers some font.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::parser::pdf_render {

enum class CharacterCollection : std::uint8_t {
  AdobeJapan1,
  AdobeGB1,
  AdobeCNS1,
  AdobeKorea1,
  AdobeIdentity,
  Other,
};

struct PdfCollection {
  CharacterCollection known = CharacterCollection::Other;
  std::string registry;  // Other only
  std::string ordering;  // Other only
  friend bool operator==(const PdfCollection&, const PdfCollection&) = default;
};

// "Adobe" + ordering as a CID font's CIDSystemInfo names it.
PdfCollection collection_from_names(std::string_view registry, std::string_view ordering);

struct PdfFontQuery {
  enum class Form : std::uint8_t { Standard, Fallback };
  Form form = Form::Fallback;
  std::string standard_name;  // Standard: one of the 14 standard font names
  std::optional<std::string> postscript_name, font_name, family_name;
  int stretch = 0;
  int weight = 400;
  bool fixed_pitch = false, serif = false, italic = false, bold = false, small_caps = false;
  std::optional<PdfCollection> collection;  // CID fonts only
};

// Either a file's shared bytes with a face index, or (file empty) the renderer's built-in
// standard font of that name, face 0.
struct PdfFontAnswer {
  std::shared_ptr<const std::vector<std::uint8_t>> file;
  std::uint32_t face_index = 0;
  std::string standard_font;  // "Times-Bold", ... when `file` is empty
};

struct FontCandidate {
  std::string_view path;
  std::uint32_t face_index;
};
struct CjkFallbackRow {
  CharacterCollection collection;
  std::span<const FontCandidate> candidates;
};

// The Chinese fonts of this system, in order of preference (Noto CJK, simplified faces for
// Adobe-GB1 and traditional faces for Adobe-CNS1). Adobe-Japan1 and Adobe-Korea1 have no row.
extern const std::span<const CjkFallbackRow> CJK_FONT_FALLBACKS;

// Per opened document: (path, face index) -> the whole file, or a remembered failure (null).
class PdfFontCache {
 public:
  // The file's bytes, reading it on the first request; a failed read is remembered and never
  // retried for this cache.
  std::shared_ptr<const std::vector<std::uint8_t>> load(std::string_view path, std::uint32_t face);
  std::size_t read_count() const;  // files read (or attempted) so far

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<const std::vector<std::uint8_t>>>
      entries_;
};

class PdfFontResolver {
 public:
  PdfFontResolver(std::span<const CjkFallbackRow> table, std::shared_ptr<PdfFontCache> cache,
                  std::shared_ptr<std::atomic<bool>> cjk_font_missing)
      : table_(table), cache_(std::move(cache)), cjk_font_missing_(std::move(cjk_font_missing)) {}

  PdfFontAnswer resolve_pdf_font(const PdfFontQuery& query) const;

 private:
  std::span<const CjkFallbackRow> table_;
  std::shared_ptr<PdfFontCache> cache_;
  std::shared_ptr<std::atomic<bool>> cjk_font_missing_;
};

// The built-in standard font for a descriptor's flags: Courier for fixed pitch, else Times for
// serif, else Helvetica; bold and italic pick the face.
std::string standard_font_for_flags(bool fixed_pitch, bool serif, bool bold, bool italic);

}  // namespace lorvex::parser::pdf_render
