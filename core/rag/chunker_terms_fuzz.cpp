// Fuzz entry point of the chunker and term extraction: any text is cut into chunks that are the
// exact byte ranges they claim, with consecutive ordinals, or refused as empty or too large;
// blocks tile the text; a term record counts exactly the extracted terms and encodes to its
// documented size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rag/chunker.h"
#include "core/rag/terms.h"
#include "core/text/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte picks the title allowance, so the body budget varies too.
  const std::uint64_t title_allowance = size > 0 ? data[0] % 64 : 0;
  auto chunks = lorvex::rag::chunk_document(text, title_allowance);
  const std::string normalised = lorvex::text::normalize_newlines(text);
  if (chunks) {
    if (chunks->empty()) std::abort();
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& c = (*chunks)[i];
      if (c.ordinal != i || c.start_byte >= c.end_byte || c.end_byte > normalised.size()) {
        std::abort();
      }
      if (normalised.compare(c.start_byte, c.end_byte - c.start_byte, c.text) != 0) std::abort();
    }
  }

  const auto blocks = lorvex::rag::split_markdown_blocks(normalised);
  std::uint64_t at = 0;
  for (const auto& b : blocks) {
    if (b.start != at || b.end <= b.start) std::abort();
    at = b.end;
  }
  if (at != normalised.size()) std::abort();

  const auto ids = lorvex::rag::extract_terms(text);
  const auto record = lorvex::rag::build_term_record(text);
  if (record.total != std::min<std::size_t>(ids.size(), 0xFFFFFFFFu)) std::abort();
  const auto encoded = lorvex::rag::encode_term_record(record);
  if (encoded.size() != 8 + 10 * record.entries.size()) std::abort();
  return 0;
}
