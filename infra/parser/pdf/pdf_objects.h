// The object scan and stream decoding of the text side of PDF support.
//
// A PDF file is read without an object model: numbered objects are found by scanning for
// "N G obj ... endobj" (the body ends at the first "endobj"), streams inside a body by
// "<< dict >> stream EOL data EOL endstream" (the data ends at the first line break followed by
// "endstream", unless a direct /Length reaches an "endstream" exactly, with or without a line
// break before it). Matches never overlap, so an object nested in another one's text is not seen.
// Objects kept in object streams (/Type /ObjStm) are taken out of them and stand in the list
// right after their stream, so later definitions (incremental updates) still come later.
// Bodies and stream parts are views into the caller's bytes or into the decoded object streams
// that the scan result owns; the only owned copies are decoded stream bytes, bounded per stream
// and per document by the limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/parser/parsed_document.h"
#include "infra/parser/pdf/pdf_syntax.h"

namespace lorvex::parser::pdf {

inline constexpr std::uint64_t kMaxStreamBytes = 8'388'608;
inline constexpr std::uint64_t kMaxDocumentStreamBytes = 33'554'432;
// Objects taken out of object streams per document; more are left out.
inline constexpr std::size_t kMaxCompressedObjects = 1'048'576;

struct PdfObject {
  std::uint32_t number = 0;
  std::string_view body;  // between "obj" and "endobj", surrounding white space left out
};

// Lazy, forward-only scan of the numbered objects of a file, in file order. Objects whose
// number does not fit 32 bits are skipped.
class PdfObjectScanner {
 public:
  explicit PdfObjectScanner(std::string_view file) : file_(file) {}
  std::optional<PdfObject> next();

 private:
  std::string_view file_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

inline PdfObjectScanner scan_pdf_objects(std::string_view file) { return PdfObjectScanner(file); }
// All objects of a file in file order.
std::vector<PdfObject> collect_pdf_objects(std::string_view file);
// The map of a list in file order: later definitions of a number win.
PdfObjectMap build_pdf_object_map(const std::vector<PdfObject>& objects);

struct PdfStream {
  std::string_view dict;  // the text between "<<" and ">>"
  std::string_view data;  // the raw stream bytes
};

// Forward-only scan of the streams of one object body, in order.
class PdfStreamScanner {
 public:
  explicit PdfStreamScanner(std::string_view body) : body_(body) {}
  std::optional<PdfStream> next();

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// The first stream of a body, if any.
std::optional<PdfStream> first_pdf_stream(std::string_view body);

// Zlib (RFC 1950) inflation that keeps at most `max_output` bytes. A stream cut short is
// accepted with what it produced; a corrupt stream is an error with the decompressor's words.
struct InflateOutcome {
  std::string bytes;
  bool over_limit = false;  // more than max_output bytes would have come out
};
std::expected<InflateOutcome, std::string> inflate_zlib(std::string_view data,
                                                        std::size_t max_output);

// A stream's bytes: inflated when the dictionary names FlateDecode as its only filter, else as
// stored. The result's length is added to `counter` (saturating), also when it crosses the
// document limit.
std::expected<std::string, ParseRejection> decode_pdf_stream(std::string_view dict,
                                                             std::string_view data,
                                                             std::uint32_t object_number,
                                                             std::uint64_t& counter);

// The rows of PNG-predicted data (/Predictor 10 to 15: each row one filter byte, then `columns`
// samples of `colors` components of `bits` bits), unfiltered. Nothing when the parameters are
// out of range or the data is not a whole number of rows (a cut-off last row is dropped).
std::optional<std::string> undo_png_predictor(std::string_view data, std::uint32_t colors,
                                              std::uint32_t bits, std::uint32_t columns);

// A stream's bytes as `decode_pdf_stream` gives them, then unfiltered when its /DecodeParms name
// a PNG predictor; a predictor that cannot be undone gives nothing.
std::expected<std::optional<std::string>, ParseRejection> decode_predicted_pdf_stream(
    std::string_view dict, std::string_view data, std::uint32_t object_number,
    std::uint64_t& counter);

// Everything the object scan finds in a file, those inside object streams included.
struct PdfObjectScan {
  std::vector<PdfObject> objects;                     // file order, members after their stream
  std::unordered_set<std::uint32_t> containers;       // the object streams that were opened
  std::vector<std::unique_ptr<std::string>> decoded;  // the bytes member bodies point into
};

// With `enciphered` the object streams stay shut (their bytes are encrypted). The decoded object
// streams count against `counter`; a stream that does not inflate, or a limit passed, is the
// rejection of `decode_pdf_stream`.
std::expected<PdfObjectScan, ParseRejection> scan_pdf_file_objects(std::string_view file,
                                                                   bool enciphered,
                                                                   std::uint64_t& counter);

}  // namespace lorvex::parser::pdf
