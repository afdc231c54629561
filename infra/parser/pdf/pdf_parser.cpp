// PDF parsing: header and end checks, one object pass in file order (page count, title, image
// assets, and the size limits over every decoded stream), then the page text and the
// readable-or-scanned decision. One decoded-byte counter covers the object streams, the font maps
// and every stream of the file, so the document limit holds across all of them.
//
// The text comes from MuPDF whenever it finds the document's pages: real files keep their objects
// in object streams, name glyphs through encodings and embedded font programs, and leave word
// spaces to glyph positions, none of which the pattern scan can follow. Each page is judged on its
// own: a page with readable text becomes a section under its own page number, a page of mostly
// unreadable glyphs waits for OCR, and the file is scanned only when no page is readable. Only a
// file whose pages MuPDF cannot find (no page tree at all) has its content streams interpreted by
// the scan, one section per stream.
#include "infra/parser/pdf/pdf_parser.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/image_signature.h"
#include "infra/parser/common/warning_code.h"
#include "infra/parser/image/image_document.h"
#include "infra/parser/pdf/pdf_content_text.h"
#include "infra/parser/pdf/pdf_fonts.h"
#include "infra/parser/pdf/pdf_objects.h"
#include "infra/parser/pdf/pdf_page_text.h"

namespace lorvex::parser::pdf {
namespace {

constexpr std::string_view kTruncated = "truncated PDF or missing EOF marker";
constexpr std::string_view kScannedComment = "<!-- Scanned PDF document pending OCR -->";

bool has_visible_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b != ' ' && (b < 0x09 || b > 0x0D)) return true;
      ++pos;
      continue;
    }
    char32_t c = base::utf8_next(text, pos).value_or(0xFFFD);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return true;
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: step over white-space characters; trailing: walk back one character at a time.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    auto c = base::utf8_next(text, p);
    if (!c || !u_isUWhiteSpace(static_cast<UChar32>(*c))) break;
    start = p;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && base::is_utf8_continuation(static_cast<unsigned char>(text[b]))) --b;
    std::size_t p = b;
    auto c = base::utf8_next(text, p);
    if (!c || p != end || !u_isUWhiteSpace(static_cast<UChar32>(*c))) break;
    end = b;
  }
  return text.substr(start, end - start);
}

// A title string's bytes as text. PDF text strings are UTF-16BE when they start with the byte
// order mark FE FF (what most writers use for anything beyond ASCII, outline titles included);
// other bytes are read as UTF-8 with invalid sequences replaced.
std::string pdf_title_text(std::string_view bytes) {
  if (!bytes.starts_with("\xFE\xFF")) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return base::utf8_lossy(bytes);
  }
  std::string out;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    char32_t unit =
        (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) |
                     static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    base::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  if (bytes.size() % 2 != 0) out += "\uFFFD";
  return out;
}

// A bookmark title that is only a measurement, a number with an optional time unit ("0.77s",
// "2.2s", "12"): outlines of slides and benchmark reports hold such entries, and they name
// nothing. Such a literal never becomes the document's title.
bool is_measurement_title(std::string_view title) {
  title = trim_unicode_space(title);
  for (std::string_view unit : {"ms", "s"}) {
    if (title.ends_with(unit)) {
      title.remove_suffix(unit.size());
      break;
    }
  }
  title = trim_unicode_space(title);
  if (title.empty() || title.front() == '.' || title.back() == '.') return false;
  bool point = false;
  for (char c : title) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

struct ImageKind {
  std::string_view mime;
  std::string_view ext;
};

// PDF image streams hold JPEG data (DCTDecode) or raw samples; only PNG and JPEG are named.
ImageKind image_kind(std::string_view d) {
  const auto type = helpers::sniff_image_type(d);
  if (type == helpers::ImageType::Png) return {"image/png", "png"};
  if (type == helpers::ImageType::Jpeg) return {"image/jpeg", "jpg"};
  return {"application/octet-stream", "bin"};
}

// The rejection of a file whose reading met one of the reader's limits.
ParseRejection read_limit_rejection(PdfReadLimit limit, const PdfReadLimits& limits) {
  switch (limit) {
    case PdfReadLimit::Memory:
      return ParseRejection::resource_limit(
          "pdf", fmt::format("reading the pages needs more than {} MiB of memory",
                             limits.memory_bytes >> 20));
    case PdfReadLimit::Operators:
      return ParseRejection::resource_limit(
          "pdf", fmt::format("a page has more than {} content operators", limits.page_operators));
    case PdfReadLimit::Time:
      return ParseRejection::resource_limit("pdf",
                                            fmt::format("reading a page takes more than {} seconds",
                                                        limits.page_time.count() / 1000));
  }
  return ParseRejection::resource_limit("pdf", "reading the pages passed a limit");
}

struct PageText {
  std::uint64_t page;  // from 1
  std::string text;
};

struct PageTexts {
  std::vector<PageText> readable;         // in page order
  std::vector<std::uint64_t> unreadable;  // pages, in order
};

// Judges the pages in order: the extracted text is bounded like the decoded streams, so pages
// past the document limit are left out; each page is judged on its own, so one page of glyphs
// without Unicode values (or a few such glyphs on every page) never costs the readable pages
// their text.
class PageJudge {
 public:
  explicit PageJudge(PageTexts& out) : out_(out) {}
  bool wants_more() const { return text_bytes_ <= kMaxDocumentStreamBytes; }
  void take(std::uint32_t index, std::string text, PdfTextQuality quality) {
    text_bytes_ += text.size();
    if (trim_unicode_space(text).empty()) return;
    if (quality == PdfTextQuality::Usable) {
      out_.readable.push_back({index + 1ull, std::move(text)});
    } else {
      out_.unreadable.push_back(index + 1ull);
    }
  }

 private:
  PageTexts& out_;
  std::uint64_t text_bytes_ = 0;
};

PdfTextQuality page_quality(const std::string& text) {
  return trim_unicode_space(text).empty() ? PdfTextQuality::Usable : classify_pdf_page_text(text);
}

std::expected<PageTexts, PdfReadLimit> read_pages_in_turn(PdfPageTextReader& reader) {
  PageTexts out;
  PageJudge judge(out);
  for (std::uint32_t i = 0; i < reader.page_count() && judge.wants_more(); ++i) {
    std::string text = reader.page_text(i);
    if (auto limit = reader.limit_reached()) return std::unexpected(*limit);
    const PdfTextQuality quality = page_quality(text);
    judge.take(i, std::move(text), quality);
  }
  return out;
}

// The cores taken by the page readers of every PDF read in this process. A parse that shares its
// pages counts its own thread and adds readers for a wave only while cores are left, so files
// read side by side (import workers) do not crowd the machine with readers that each load the
// same fonts again; a long file read last gets the cores the others have given back.
class ReaderCores {
 public:
  static ReaderCores& instance() {
    static ReaderCores cores;
    return cores;
  }
  void enter() { in_use_.fetch_add(1); }
  void leave() { in_use_.fetch_sub(1); }
  // Up to `wanted` more cores, as many as are free.
  std::int64_t take(std::int64_t wanted) {
    const std::int64_t cores = tbb::this_task_arena::max_concurrency();
    std::int64_t in_use = in_use_.load();
    for (;;) {
      const std::int64_t granted = std::clamp<std::int64_t>(cores - in_use, 0, wanted);
      if (granted == 0 || in_use_.compare_exchange_weak(in_use, in_use + granted)) return granted;
    }
  }
  void give(std::int64_t cores) { in_use_.fetch_sub(cores); }

 private:
  std::atomic<std::int64_t> in_use_{0};
};

constexpr std::uint32_t kPagesForSharing = 64;  // fewer pages: one reader
constexpr std::uint32_t kPagesPerReader = 16;
constexpr std::uint32_t kPagesPerWave = 256;  // read side by side, then judged in order
constexpr std::uint32_t kPagesPerTask = 8;

// The pages of a long document read by several readers of the same bytes at once, a wave of
// pages at a time, and judged in page order as one reader would: the same sections and the same
// unreadable pages. A wave holds at most kPagesPerWave texts, so the document limit still bounds
// what is kept. When any reader meets a limit the whole document is read again by one new reader
// with the caller's limits, so a limit is met (or not) exactly as when reading in turn.
std::expected<PageTexts, PdfReadLimit> read_pages(PdfPageTextReader& reader, std::string_view file,
                                                  const PdfReadLimits& limits) {
  const std::uint32_t pages = reader.page_count();
  std::size_t readers = limits.page_readers;
  if (readers == 0) {
    readers = pages < kPagesForSharing
                  ? 1
                  : std::min<std::size_t>(
                        static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                        pages / kPagesPerReader);
  }
  readers = std::min<std::size_t>(readers, pages);
  if (readers <= 1) return read_pages_in_turn(reader);
  // The caller's count is used as it is; the automatic one is what the free cores allow, wave
  // by wave.
  const bool automatic = limits.page_readers == 0;
  ReaderCores& cores = ReaderCores::instance();
  struct Presence {
    ReaderCores* cores;
    ~Presence() {
      if (cores != nullptr) cores->leave();
    }
  } presence{automatic ? &cores : nullptr};
  if (automatic) cores.enter();

  PdfReadLimits shared = limits;
  shared.memory_bytes = std::max<std::size_t>(limits.memory_bytes / readers, 1);
  std::mutex pool_mutex;
  std::vector<PdfPageTextReader*> idle = {&reader};
  std::vector<std::unique_ptr<PdfPageTextReader>> opened;
  // A wave's arena runs at most `readers` tasks at once, so at most that many readers exist.
  auto take_reader = [&]() -> PdfPageTextReader* {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        PdfPageTextReader* r = idle.back();
        idle.pop_back();
        return r;
      }
    }
    auto fresh = std::make_unique<PdfPageTextReader>(PdfPageTextReader::open(file, shared));
    std::lock_guard lock(pool_mutex);
    opened.push_back(std::move(fresh));
    return opened.back().get();
  };
  auto give_back = [&](PdfPageTextReader* r) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(r);
  };

  PageTexts out;
  PageJudge judge(out);
  struct Read {
    std::string text;
    PdfTextQuality quality = PdfTextQuality::Usable;
  };
  std::vector<Read> wave;
  bool limited = false;
  for (std::uint32_t from = 0; from < pages && judge.wants_more() && !limited;
       from += kPagesPerWave) {
    const std::uint32_t to = std::min(pages, from + kPagesPerWave);
    wave.assign(to - from, Read{});
    std::atomic<bool> met{false};
    const std::int64_t granted = automatic ? cores.take(static_cast<std::int64_t>(readers) - 1) : 0;
    tbb::task_arena arena(automatic ? static_cast<int>(1 + granted) : static_cast<int>(readers));
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint32_t>(from, to, kPagesPerTask),
          [&](const tbb::blocked_range<std::uint32_t>& range) {
            if (met.load(std::memory_order_relaxed)) return;
            PdfPageTextReader* r = take_reader();
            bool usable = r->state() == PdfPageTextReader::State::Open &&
                          r->page_count() == pages && !r->limit_reached();
            for (std::uint32_t i = range.begin(); usable && i < range.end(); ++i) {
              std::string text = r->page_text(i);
              if (r->limit_reached()) {
                usable = false;
                break;
              }
              wave[i - from].quality = page_quality(text);
              wave[i - from].text = std::move(text);
            }
            // A reader that met a limit (or opened differently) is not used again.
            if (usable) {
              give_back(r);
            } else {
              met.store(true);
            }
          },
          tbb::simple_partitioner());
    });
    cores.give(granted);
    if (met.load()) {
      limited = true;
      break;
    }
    for (std::uint32_t i = from; i < to && judge.wants_more(); ++i) {
      judge.take(i, std::move(wave[i - from].text), wave[i - from].quality);
    }
  }
  if (!limited) return out;
  PdfPageTextReader alone = PdfPageTextReader::open(file, limits);
  if (auto limit = alone.limit_reached()) return std::unexpected(*limit);
  return read_pages_in_turn(alone);
}

}  // namespace

// How far into a file its "%PDF-" header may stand.
constexpr std::size_t kHeaderWindow = 1024;

ParseResult parse_pdf(std::string_view file_name, std::span<const std::uint8_t> data) {
  return parse_pdf(file_name, data, PdfReadLimits{});
}

ParseResult parse_pdf(std::string_view file_name, std::span<const std::uint8_t> data,
                      const PdfReadLimits& limits) {
  std::string_view file = as_text(data);
  // Readers take a header within the first 1024 bytes: some files start with comment lines.
  if (file.substr(0, kHeaderWindow).find("%PDF-") == std::string_view::npos) {
    return std::unexpected(ParseRejection::corrupt("pdf", "file does not start with %PDF- header"));
  }
  if (file.size() < 24)
    return std::unexpected(ParseRejection::corrupt("pdf", std::string(kTruncated)));
  std::string_view tail = file;
  while (!tail.empty()) {
    char c = tail.back();
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
    tail.remove_suffix(1);
  }
  if (tail.size() < 5 || !tail.ends_with("%%EOF")) {
    return std::unexpected(ParseRejection::corrupt("pdf", std::string(kTruncated)));
  }

  ParsedDocument doc;
  doc.title = image::image_title(file_name);

  PdfPageTextReader reader = PdfPageTextReader::open(file, limits);
  if (auto limit = reader.limit_reached())
    return std::unexpected(read_limit_rejection(*limit, limits));
  const bool page_text = reader.state() == PdfPageTextReader::State::Open;
  // The raw streams of an encrypted file are enciphered: neither images nor limits can be read
  // from them (MuPDF deciphers what it can for the text).
  const bool enciphered = reader.encrypted();
  // The document's own title: a bookmark ("Figure 1", "0.77s") or the information of a figure's
  // embedded file never names the document.
  if (page_text) {
    std::string title = pdf_title_text(reader.info_title());
    if (has_visible_char(title) && !is_measurement_title(title)) doc.title = std::move(title);
  }

  std::uint64_t counter = 0;
  auto scan = scan_pdf_file_objects(file, enciphered, counter);
  if (!scan) return std::unexpected(std::move(scan.error()));
  const std::vector<PdfObject>& objects = scan->objects;
  PdfObjectMap map = build_pdf_object_map(objects);
  PdfFontIndex no_fonts;
  auto fonts = page_text ? std::expected<PdfFontIndex, ParseRejection>(std::move(no_fonts))
                         : build_pdf_font_maps(objects, map, counter);
  if (!fonts) return std::unexpected(std::move(fonts.error()));

  std::uint64_t page_count = 0;
  std::uint64_t ordinal = 0;
  struct Section {
    std::uint64_t page;
    std::string text;
  };
  std::vector<Section> sections;
  bool unmappable = false;
  std::uint64_t images_left_out = 0;

  for (const PdfObject& object : objects) {
    if (has_page_type(object.body)) ++page_count;
    // A file MuPDF cannot open is titled by the last title literal of an object (a bookmark's
    // included); one it opens, by its information dictionary alone (below).
    if (auto raw = page_text ? std::nullopt : find_title_literal(object.body)) {
      std::string title = pdf_title_text(unescape_pdf_literal(*raw));
      if (has_visible_char(title) && !is_measurement_title(title)) doc.title = std::move(title);
    }
    ++ordinal;
    if (enciphered || scan->containers.contains(object.number)) continue;
    if (fonts->cmap_objects.contains(object.number)) continue;

    const PdfFontMap* font_map = nullptr;
    if (auto it = fonts->by_content_stream.find(object.number);
        it != fonts->by_content_stream.end()) {
      font_map = it->second.get();
    }
    PdfStreamScanner streams(object.body);
    while (auto stream = streams.next()) {
      const bool image = has_image_subtype(stream->dict);
      // MuPDF reads the text from the pages (within its own memory budget): the other streams
      // are not decoded here.
      if (page_text && !image) continue;
      // A file whose text MuPDF reads keeps that text whatever its pictures are: an image too
      // large, past the document's budget or undecodable is left out of the assets alone.
      if (page_text && counter > kMaxDocumentStreamBytes) {
        ++images_left_out;
        continue;
      }
      auto bytes = decode_pdf_stream(stream->dict, stream->data, object.number, counter);
      if (!bytes && page_text) {
        ++images_left_out;
        continue;
      }
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (image) {
        ImageKind kind = image_kind(*bytes);
        ParsedAsset asset;
        asset.name = fmt::format("pdf_image_{}.{}", doc.assets.size() + 1, kind.ext);
        asset.mime = std::string(kind.mime);
        asset.source_location = Json{{"binding", "unlinked_xobject_media"},
                                     {"in_body_position", "unverified"},
                                     {"object", ordinal},
                                     {"page", std::max<std::uint64_t>(page_count, 1)}};
        asset.bytes.assign(bytes->begin(), bytes->end());
        doc.assets.push_back(std::move(asset));
        continue;
      }
      ContentText text = extract_content_text(*bytes, font_map);
      if (text.unmapped) unmappable = true;
      if (!trim_unicode_space(text.text).empty())
        sections.push_back({sections.size() + 1, std::move(text.text)});
    }
  }

  // Pages whose text is unreadable (mostly glyphs without a Unicode value): left out of the text
  // of a readable document and named in its locations as waiting for OCR.
  std::vector<std::uint64_t> unreadable_pages;
  if (page_text) {
    auto pages = read_pages(reader, file, limits);
    if (!pages) return std::unexpected(read_limit_rejection(pages.error(), limits));
    for (PageText& page : pages->readable) sections.push_back({page.page, std::move(page.text)});
    unreadable_pages = std::move(pages->unreadable);
    page_count = reader.page_count();
  }

  if (!doc.assets.empty()) {
    doc.warnings.push_back(
        warning_code_text(ParserWarningCode::pdf_unlinked_images(doc.assets.size())));
  }
  if (page_count == 0) page_count = 1;
  std::string joined;
  std::size_t total = 0;
  for (const Section& section : sections) total += section.text.size() + 2;
  joined.reserve(total);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) joined.append("\n\n");
    joined.append(sections[i].text);
  }
  const bool has_text = has_visible_char(joined) || !unreadable_pages.empty();
  // The pages MuPDF read were judged one by one above: the document is readable when any page
  // is. The scan's own interpretation is judged as a whole, with its unmapped flag.
  const bool readable =
      page_text ? !sections.empty()
                : has_text && !unmappable && classify_pdf_text(joined) == PdfTextQuality::Usable;

  // A readable document has an outline entry and a location per text section (and a location
  // per unreadable page), a scanned one a location per page.
  const std::uint64_t entries =
      readable ? 2 * static_cast<std::uint64_t>(sections.size()) + unreadable_pages.size()
               : page_count;
  if (entries > kMaxStructureEntries) {
    return std::unexpected(structure_limit_rejection("pdf"));
  }
  Json locations = Json::array();
  if (readable) {
    doc.markdown.reserve(total + sections.size() * 16);
    std::size_t next_unreadable = 0;
    for (const Section& section : sections) {
      const std::uint64_t n = section.page;
      for (; next_unreadable < unreadable_pages.size() && unreadable_pages[next_unreadable] < n;
           ++next_unreadable) {
        locations.push_back(
            Json{{"page", unreadable_pages[next_unreadable]}, {"status", "pending_ocr"}});
      }
      doc.markdown += fmt::format("## Page {}\n\n", n);
      doc.markdown += trim_unicode_space(section.text);
      doc.markdown += "\n\n";
      doc.outline->push_back(Json{{"level", 2}, {"page", n}, {"title", fmt::format("Page {}", n)}});
      locations.push_back(Json{
          {"page", n}, {"text_snippet", std::string(base::utf8_prefix_chars(section.text, 80))}});
    }
    for (; next_unreadable < unreadable_pages.size(); ++next_unreadable) {
      locations.push_back(
          Json{{"page", unreadable_pages[next_unreadable]}, {"status", "pending_ocr"}});
    }
  } else {
    doc.warnings.push_back(warning_code_text(ParserWarningCode::pdf_scanned_no_text()));
    doc.markdown = kScannedComment;
    if (!doc.assets.empty()) {
      doc.markdown += "\n\n";
      for (const ParsedAsset& asset : doc.assets) {
        doc.markdown += fmt::format("![{0}]({0})\n\n", asset.name);
      }
    }
    for (std::uint64_t p = 1; p <= page_count; ++p) {
      locations.push_back(Json{{"page", p}, {"status", "pending_ocr"}});
    }
    doc.outline = Json::array();
    doc.pending_ocr = true;
  }
  doc.source_location = std::move(locations);
  doc.structure = Json{{"asset_count", doc.assets.size()},
                       {"format", "pdf"},
                       {"has_text", has_text},
                       {"images_left_out", images_left_out},
                       {"object_count", objects.size()},
                       {"page_count", page_count}};
  return doc;
}

}  // namespace lorvex::parser::pdf
