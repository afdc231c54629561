// The text of a PDF's pages as MuPDF reads them: the page list, the cross-reference (tables,
// streams with predictors, repair of broken ones), object streams, incremental updates,
// decryption with the empty user password, and each font's way from codes to Unicode (ToUnicode,
// the encoding with its /Differences and the standard glyph names, the encoding built into an
// embedded font program, CID collections). Word spaces come from glyph positions, ligatures are
// spelled out, and characters that have no Unicode value come out as U+FFFD, so the caller's
// judgement of the text sees them.
//
// A `PdfPageTextReader` views the caller's bytes (they must outlive it), owns its own MuPDF
// context and is used by one thread at a time; readers of different files share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::parser::pdf {

// MuPDF links each built-in CMap to the CMap it builds on the first time it is loaded, writing
// into process-wide tables; documents read on several threads at once would race there. This
// loads every built-in CMap once per process (later calls return at once); opening a reader
// calls it, and so must every other user of MuPDF contexts (page rendering).
void prepare_mupdf_builtin_cmaps();

// What one reader may spend. A hostile file can ask MuPDF for memory without end (every saved
// graphics state is kept until it is restored), or for a run without end (a content stream
// compressed twice over unfolds to gigabytes of operators): past a limit the reader stops and
// says which limit it met.
struct PdfReadLimits {
  std::size_t memory_bytes = std::size_t{512} << 20;  // all MuPDF memory of the reader
  std::uint64_t page_operators = 8'000'000;           // content operators of one page
  std::chrono::milliseconds page_time{60'000};        // one page's run
  // Readers that share the pages of a long document (parse_pdf): 0 lets the parser choose (one
  // per core, at most one per 16 pages, none beside the first below 64 pages); 1 reads every
  // page with one reader. Each added reader may spend memory_bytes divided by their number.
  std::size_t page_readers = 0;
};

enum class PdfReadLimit : std::uint8_t { Memory, Operators, Time };

class PdfPageTextReader {
 public:
  enum class State : std::uint8_t {
    Open,           // pages can be read
    NeedsPassword,  // encrypted with a password other than the empty one
    Unavailable,    // not a PDF MuPDF can open, or one without pages
  };

  // Never fails: what could not be opened is in the state.
  static PdfPageTextReader open(std::string_view file, const PdfReadLimits& limits = {});

  PdfPageTextReader(PdfPageTextReader&&) noexcept;
  PdfPageTextReader& operator=(PdfPageTextReader&&) noexcept;
  ~PdfPageTextReader();

  State state() const;
  // The trailer names an encryption dictionary: the raw streams of the file are enciphered.
  bool encrypted() const;
  // Pages of an open document (at least 1), else 0.
  std::uint32_t page_count() const;

  // The text of page `index` (from 0): characters of a line in reading order with spaces where
  // the glyphs stand apart, lines ended by a line feed, text blocks separated by an empty line.
  // A page that cannot be read gives what was read of it before the failure (possibly nothing).
  // Once a limit is met (while opening or on a page) no further page is read and this names it;
  // the page that met it gives no text.
  std::string page_text(std::uint32_t index);
  std::optional<PdfReadLimit> limit_reached() const;
  // The title of the document information dictionary (UTF-8), or empty: an open document's
  // own title, never a bookmark's or that of a figure's embedded file.
  std::string info_title() const;

  struct Impl;

 private:
  explicit PdfPageTextReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvex::parser::pdf
