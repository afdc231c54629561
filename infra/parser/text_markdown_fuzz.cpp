// Fuzz entry point of the plain-text and Markdown parsers: any bytes end in a document or an
// encoding or limit rejection, never a crash; an accepted document keeps the text byte for byte
// (without a leading byte-order mark), every line span lies inside it, and the outline, blocks
// and assets stay within the structure limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "infra/parser/text_parser.h"

namespace {

using lorvex::parser::ParseRejectionKind;

void check_rejection(const lorvex::parser::ParseRejection& r) {
  if (r.kind != ParseRejectionKind::Encoding && r.kind != ParseRejectionKind::ResourceLimit) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  auto txt = lorvex::parser::parse_text("fuzz.txt", bytes);
  if (txt) {
    if (txt->markdown != text) std::abort();
    // The locations are written as JSON text: it must read back as JSON.
    const auto spans =
        nlohmann::json::parse(lorvex::parser::source_location_json(*txt), nullptr, false);
    if (!spans.is_array() || spans.size() > lorvex::parser::kMaxStructureEntries) std::abort();
    for (const auto& span : spans) {
      const auto start = span["start_byte"].get<std::size_t>();
      const auto end = span["end_byte"].get<std::size_t>();
      if (start > end || end > text.size()) std::abort();
      if (text.substr(start, end - start).find('\n') != std::string_view::npos) std::abort();
    }
  } else {
    check_rejection(txt.error());
  }

  auto md = lorvex::parser::parse_markdown("fuzz.md", bytes);
  if (md) {
    if (md->markdown != text) std::abort();
    const auto blocks =
        nlohmann::json::parse(lorvex::parser::source_location_json(*md), nullptr, false);
    if (!blocks.is_array()) std::abort();
    if (md->outline->size() + blocks.size() + md->assets.size() >
        lorvex::parser::kMaxStructureEntries) {
      std::abort();
    }
    if ((*md->structure)["heading_count"].get<std::size_t>() != md->outline->size()) std::abort();
  } else {
    check_rejection(md.error());
  }
  return 0;
}
