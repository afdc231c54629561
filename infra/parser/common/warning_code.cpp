// Text forms of the parser warning codes. Counts come before the texts they qualify so that a
// text holding colons can still be read back as "everything after the last number".
#include "infra/parser/common/warning_code.h"

#include <fmt/format.h>

namespace lorvex::parser {

// Builds warning codes through one factory per kind and turns them into colon-separated text. A
// factory sets the kind and the fields that kind needs and leaves the others at their defaults;
// warning_code_text then chooses what to print by the kind alone, so a factory and its case have
// to agree on the fields. The container words come from one switch, used for printing and for
// reading back, so the two directions cannot drift apart.
std::string_view media_container_text(MediaContainer container) {
  switch (container) {
    case MediaContainer::Word:
      return "word";
    case MediaContainer::Ppt:
      return "ppt";
    case MediaContainer::Xl:
      return "xl";
  }
  // Reached only by a value outside the three enumerators, which then reads as "word".
  return "word";
}

ParserWarningCode ParserWarningCode::hidden_sheet_skipped(std::string sheet) {
  ParserWarningCode c;
  c.kind = Kind::HiddenSheetSkipped;
  c.text = std::move(sheet);
  return c;
}
ParserWarningCode ParserWarningCode::hidden_rows_skipped(std::string sheet, std::uint64_t count) {
  ParserWarningCode c;
  c.kind = Kind::HiddenRowsSkipped;
  c.text = std::move(sheet);
  c.count = count;
  return c;
}
// Inverts media_container_text by comparing the whole word with each container's text, case
// included: "xl" gives Xl, while "xlsx" and an empty word give nullopt. A new container has to
// join this list too, or its word is printed but cannot be read back.
std::optional<MediaContainer> parse_media_container(std::string_view word) {
  for (MediaContainer c : {MediaContainer::Word, MediaContainer::Ppt, MediaContainer::Xl}) {
    if (media_container_text(c) == word) return c;
  }
  return std::nullopt;
}

ParserWarningCode ParserWarningCode::unlinked_media_extracted(MediaContainer container,
                                                              std::uint64_t count) {
  ParserWarningCode c;
  c.kind = Kind::UnlinkedMediaExtracted;
  c.container = container;
  c.count = count;
  return c;
}
ParserWarningCode ParserWarningCode::pdf_unlinked_images(std::uint64_t count) {
  ParserWarningCode c;
  c.kind = Kind::PdfUnlinkedImages;
  c.count = count;
  return c;
}
ParserWarningCode ParserWarningCode::pdf_scanned_no_text() {
  ParserWarningCode c;
  c.kind = Kind::PdfScannedNoText;
  return c;
}
ParserWarningCode ParserWarningCode::image_ocr_pending() {
  ParserWarningCode c;
  c.kind = Kind::ImageOcrPending;
  return c;
}
ParserWarningCode ParserWarningCode::content_unavailable(std::string reason) {
  ParserWarningCode c;
  c.kind = Kind::ContentUnavailable;
  c.text = std::move(reason);
  return c;
}
// The four lengths have the same type, so swapped arguments would compile. Slots 0 to 3 are
// printed in this order.
ParserWarningCode ParserWarningCode::length_out_of_range(std::uint64_t candidate_len,
                                                         std::uint64_t min_len,
                                                         std::uint64_t max_len,
                                                         std::uint64_t source_len,
                                                         std::string density) {
  ParserWarningCode c;
  c.kind = Kind::LengthOutOfRange;
  c.lengths[0] = candidate_len;
  c.lengths[1] = min_len;
  c.lengths[2] = max_len;
  c.lengths[3] = source_len;
  c.text = std::move(density);
  return c;
}

std::string warning_code_text(const ParserWarningCode& code) {
  using Kind = ParserWarningCode::Kind;
  switch (code.kind) {
    case Kind::HiddenSheetSkipped:
      return "HIDDEN_SHEET_SKIPPED:" + code.text;
    case Kind::HiddenRowsSkipped:
      // A sheet named "a:b" with 3 rows gives "HIDDEN_ROWS_SKIPPED:3:a:b"; the name starts after
      // the second colon.
      return fmt::format("HIDDEN_ROWS_SKIPPED:{}:{}", code.count, code.text);
    case Kind::UnlinkedMediaExtracted:
      return fmt::format("UNLINKED_MEDIA_EXTRACTED:{}:{}", code.count,
                         media_container_text(code.container));
    case Kind::PdfUnlinkedImages:
      return fmt::format("PDF_UNLINKED_IMAGES:{}", code.count);
    case Kind::PdfScannedNoText:
      return "PDF_SCANNED_NO_TEXT";
    case Kind::ImageOcrPending:
      return "IMAGE_OCR_PENDING";
    case Kind::ContentUnavailable:
      return "CONTENT_UNAVAILABLE:" + code.text;
    case Kind::LengthOutOfRange:
      return fmt::format("LENGTH_OUT_OF_RANGE:{}:{}:{}:{}:{}", code.lengths[0], code.lengths[1],
                         code.lengths[2], code.lengths[3], code.text);
  }
  // A kind outside the enumerators gives an empty string.
  return {};
}

}  // namespace lorvex::parser
