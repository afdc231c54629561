// Parser warning codes: the short, stable texts a parser leaves in `ParsedDocument::warnings` for
// what it skipped or could not do.
//
// The text form is a contract with the readers that parse stored warnings back, so it never
// changes: the variant name in upper case, then each parameter after a colon, numbers in plain
// decimal and texts verbatim (a text may itself hold colons, which is why texts come last).
// Only the text is stored; the variant is rebuilt by whoever reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::parser {

// The package a media file came from: Word ("word"), PowerPoint ("ppt") or Excel ("xl").
enum class MediaContainer : std::uint8_t { Word, Ppt, Xl };
std::string_view media_container_text(MediaContainer container);
// The container whose folder word is exactly the text ("word", "ppt", "xl"), or none.
std::optional<MediaContainer> parse_media_container(std::string_view word);

struct ParserWarningCode {
  enum class Kind : std::uint8_t {
    HiddenSheetSkipped,
    HiddenRowsSkipped,
    UnlinkedMediaExtracted,
    PdfUnlinkedImages,
    PdfScannedNoText,
    ImageOcrPending,
    ContentUnavailable,
    LengthOutOfRange,
  };
  Kind kind = Kind::ImageOcrPending;
  std::string text;  // sheet name, reason or density, by kind
  std::uint64_t count = 0;
  MediaContainer container = MediaContainer::Word;
  // LengthOutOfRange: candidate, minimum, maximum and source lengths.
  std::uint64_t lengths[4] = {0, 0, 0, 0};

  static ParserWarningCode hidden_sheet_skipped(std::string sheet);
  static ParserWarningCode hidden_rows_skipped(std::string sheet, std::uint64_t count);
  static ParserWarningCode unlinked_media_extracted(MediaContainer container, std::uint64_t count);
  static ParserWarningCode pdf_unlinked_images(std::uint64_t count);
  static ParserWarningCode pdf_scanned_no_text();
  static ParserWarningCode image_ocr_pending();
  static ParserWarningCode content_unavailable(std::string reason);
  static ParserWarningCode length_out_of_range(std::uint64_t candidate_len, std::uint64_t min_len,
                                               std::uint64_t max_len, std::uint64_t source_len,
                                               std::string density);
};

// "HIDDEN_ROWS_SKIPPED:3:Sheet1", "UNLINKED_MEDIA_EXTRACTED:2:ppt", "IMAGE_OCR_PENDING", ...
std::string warning_code_text(const ParserWarningCode& code);

}  // namespace lorvex::parser
