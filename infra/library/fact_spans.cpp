// The text of a Markdown document comes from md4c's text callbacks, whose pointers point into
// the input buffer for ordinary text, code and math; replacement texts (entities, line breaks,
// NUL substitutes) point elsewhere and are skipped, so every offset is an offset into the input.
#include "infra/library/fact_spans.h"

#include <md4c.h>
#include <re2/re2.h>

namespace lorvex::library {
namespace {

const RE2& fact_token_pattern() {
  // "\s" is widened to Unicode white space.
  static const RE2 pattern(
      R"((?:[$€£¥￥][\s\x{0B}\x{85}\p{Z}]*[0-9０-９]+(?:[.:/,_%-][0-9０-９]+)*)"
      R"((?:[%元年月日时分秒]|[A-Za-z]+)?)"
      R"(|[0-9０-９]{2,}(?:[.:/,_%-][0-9０-９]+)*(?:[%元年月日时分秒]|[A-Za-z]+)?)"
      R"(|《[^》]+》))");
  return pattern;
}

struct Walk {
  std::string_view doc;
  std::vector<FactSpan>* out;
};

int on_block(MD_BLOCKTYPE, void*, void*) { return 0; }
int on_span(MD_SPANTYPE, void*, void*) { return 0; }

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto* walk = static_cast<Walk*>(user);
  if (type != MD_TEXT_NORMAL && type != MD_TEXT_CODE && type != MD_TEXT_LATEXMATH) return 0;
  const char* begin = walk->doc.data();
  if (text < begin || text + size > begin + walk->doc.size()) return 0;
  const std::size_t base = static_cast<std::size_t>(text - begin);
  re2::StringPiece input(text, size);
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= size && fact_token_pattern().Match(input, pos, size, RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - text);
    const std::size_t end = start + match.size();
    walk->out->push_back({std::string(match.data(), match.size()), base + start, base + end});
    pos = end > start ? end : end + 1;
  }
  return 0;
}

}  // namespace

std::vector<FactSpan> extract_fact_spans(std::string_view markdown) {
  std::vector<FactSpan> spans;
  if (markdown.empty()) return spans;
  Walk walk{markdown, &spans};
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_LATEXMATHSPANS;
  parser.enter_block = on_block;
  parser.leave_block = on_block;
  parser.enter_span = on_span;
  parser.leave_span = on_span;
  parser.text = on_text;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &walk);
  return spans;
}

}  // namespace lorvex::library
