// Fuzz entry for the object scan and stream decoding: any bytes must scan, resolve and decode
// within the per-stream and per-document limits without crashing or growing without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/parser/pdf/pdf_objects.h"
#include "infra/parser/pdf/pdf_pages.h"

using namespace lorvex::parser::pdf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto objects = collect_pdf_objects(file);
  PdfObjectMap map = build_pdf_object_map(objects);
  std::uint64_t counter = 0;
  for (const PdfObject& o : objects) {
    (void)pdf_ref_after_key(o.body, "Parent");
    (void)pdf_dict_value(o.body, "Resources", map);
    (void)find_title_literal(o.body);
    PdfStreamScanner streams(o.body);
    while (auto s = streams.next()) {
      auto bytes = decode_pdf_stream(s->dict, s->data, o.number, counter);
      if (!bytes) break;
    }
  }
  // The page-image side walks the same objects through the page tree.
  (void)extract_pdf_page_images(file);
  return 0;
}
