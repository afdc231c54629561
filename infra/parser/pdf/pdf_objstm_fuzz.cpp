// Fuzz entry for object streams: the bytes become the decoded content of an object stream (with
// /N and /First taken from its first bytes), are unfiltered as PNG-predicted rows, and are read as
// a whole file whose objects may hold object streams; nothing may crash, hang or grow unbounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/parser/pdf/pdf_objects.h"

using namespace lorvex::parser::pdf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size >= 3) {
    // One stored object stream around the rest of the input.
    const unsigned n = data[0], first = data[1] | (data[2] << 8);
    std::string_view payload = bytes.substr(3);
    std::string file = "%PDF-1.5\n1 0 obj\n<< /Type /ObjStm /N " + std::to_string(n) + " /First " +
                       std::to_string(first) + " /Length " + std::to_string(payload.size()) +
                       " >>\nstream\n" + std::string(payload) + "\nendstream\nendobj\n";
    std::uint64_t counter = 0;
    auto scan = scan_pdf_file_objects(file, false, counter);
    if (scan) (void)build_pdf_object_map(scan->objects);
    (void)undo_png_predictor(payload, 1 + n % 4, 8, 1 + first % 64);
  }
  std::uint64_t counter = 0;
  auto scan = scan_pdf_file_objects(bytes, false, counter);
  if (scan) (void)build_pdf_object_map(scan->objects);
  return 0;
}
