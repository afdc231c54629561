/*
 * Prepares model replies and page text for the crawler with plain string scans. JSON is cut out by
 * its outermost brackets and is not parsed here, so the slice may still be malformed. Text to be
 * compared must go through the same normalisation on both sides.
 */
#include "core/chat/crawler_reply.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {

std::string_view extract_json_text(std::string_view reply) {
  std::string_view t = helpers::trim_white_space(reply);
  if (t.starts_with("```")) {
    t.remove_prefix(3);
    // Drops the rest of the fence line, such as a language tag; without a line break the content
    // stays on that line and is kept.
    if (std::size_t nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    if (std::size_t close = t.find("```"); close != std::string_view::npos) t = t.substr(0, close);
    t = helpers::trim_white_space(t);
  }
  std::size_t first = t.find_first_of("[{");
  std::size_t last = t.find_last_of("]}");
  if (first != std::string_view::npos && last != std::string_view::npos && first < last)
    return t.substr(first, last - first + 1);
  return t;
}

std::string normalize_match_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = base::utf8_next(text, pos);
    if (cp && helpers::is_white_space(*cp)) {
      // White space is only remembered here and written before the next character, so runs become
      // one space and both ends are trimmed.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(text.substr(start, pos - start));
  }
  return helpers::unicode_lower(joined);
}

const CrawlField* first_missing_required_field(std::span<const CrawlField> fields,
                                               const CrawlRecord& record) {
  // Reports in field order and looks only for the key, so a null value counts as present.
  for (const auto& f : fields)
    if (f.required && f.writable && !record.contains(f.code)) return &f;
  return nullptr;
}

}  // namespace lorvex::chat
