// Turn context operations. The URL scan is a single left-to-right pass (linear in the text), so
// a hostile message cannot make it slow; matches never overlap.
#include "infra/rag/turn_context.h"

#include <array>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::rag {
namespace {

// These marks often follow a link directly in Chinese text, with no space between. They are
// compared as whole code points, so the text has to be decoded first, as `url_body_length` does;
// none of them fits in a single UTF-8 byte.
constexpr std::array<char32_t, 14> kFullWidthStops = {U'（', U'）', U'】', U'【', U'》',
                                                      U'《', U'」', U'「', U'，', U'。',
                                                      U'；', U'！', U'？', U'、'};

bool ends_url(char32_t c) {
  if (helpers::is_white_space(c)) return true;
  switch (c) {
    case U'<':
    case U'>':
    case U'"':
    case U'\'':
    case U'`':
    case U'[':
    case U']':
    case U')':
      return true;
    default:
      break;
  }
  for (char32_t stop : kFullWidthStops) {
    if (c == stop) return true;
  }
  return false;
}

bool is_trailing_punctuation(char c) {
  return c == ',' || c == '.' || c == '!' || c == ':' || c == ';' || c == '?';
}

// Length of the URL body starting at `pos` (0 when none).
std::size_t url_body_length(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  while (p < text.size()) {
    std::size_t next = p;
    // `next` moves ahead while `p` stays at the start of the character, so a stop mark is left out
    // of the length. A byte sequence that does not decode ends the URL too.
    auto c = base::utf8_next(text, next);
    if (!c || ends_url(*c)) break;
    p = next;
  }
  return p - pos;
}

}  // namespace

std::optional<std::string> normalize_http_url(std::string_view text) {
  auto parsed = url::parse_url(helpers::trim_white_space(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->has_host() ||
      parsed->host.empty()) {
    return std::nullopt;
  }
  // Links that differ in the fragment alone become the same text, and so one entry in
  // `KnownUrlSet`.
  parsed->fragment.reset();
  return parsed->serialize();
}

std::vector<std::string_view> find_evidence_urls(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i + 7 <= text.size()) {
    if (!helpers::ascii_istarts_with(text.substr(i), "http")) {
      ++i;
      continue;
    }
    std::size_t p = i + 4;
    if (p < text.size() && (text[p] == 's' || text[p] == 'S')) ++p;
    if (text.substr(p, 3) != "://") {
      ++i;
      continue;
    }
    p += 3;
    const std::size_t body = url_body_length(text, p);
    if (body == 0) {
      ++i;
      continue;
    }
    // The match is a view into `text`, so the caller's text must outlive the result.
    out.push_back(text.substr(i, p + body - i));
    i = p + body;
  }
  return out;
}

std::vector<std::string> extract_conversation_urls(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view match : find_evidence_urls(text)) {
    while (!match.empty() && is_trailing_punctuation(match.back())) match.remove_suffix(1);
    if (auto normalized = normalize_http_url(match)) out.push_back(std::move(*normalized));
  }
  return out;
}

KnownUrlSet collect_known_urls(std::string_view question,
                               std::span<const chat::ChatMessage> history,
                               std::span<const std::string> pre_search_urls) {
  KnownUrlSet out;
  auto scan = [&out](std::string_view text) {
    for (std::string& url : extract_conversation_urls(text)) out.insert(std::move(url));
  };
  scan(question);
  for (const chat::ChatMessage& m : history) {
    // Messages of other roles are passed over, so an address that stands only in an assistant's
    // answer does not become known.
    if (m.role == chat::ChatRole::user) scan(m.content);
  }
  for (const std::string& u : pre_search_urls) {
    // An entry here is taken as one whole address, so it is neither scanned for matches nor
    // stripped of trailing punctuation.
    if (auto normalized = normalize_http_url(u)) out.insert(std::move(*normalized));
  }
  return out;
}

std::vector<std::string> render_attached_documents(std::span<const AttachedDocument> documents) {
  std::vector<std::string> out;
  out.reserve(documents.size());
  for (const AttachedDocument& d : documents) {
    std::string block = "[Document: " + d.title + "]\n" + d.context;
    if (d.truncated) block += "\n[content truncated]";
    out.push_back(std::move(block));
  }
  return out;
}

bool offers_template_or_fill(std::span<const std::string> tool_names) {
  for (const std::string& n : tool_names) {
    // The comparison is exact, including case. Both names also count in `offers_drafting_tools`,
    // so whenever this test holds that one does too; a name added here needs adding there to keep
    // it so.
    if (n == "template_apply" || n == "fill_apply") return true;
  }
  return false;
}

bool offers_drafting_tools(std::span<const std::string> tool_names) {
  for (const std::string& n : tool_names) {
    if (n == "kb_edit" || n == "kb_create" || n == "kb_delete" || n == "fill_apply" ||
        n == "template_apply") {
      return true;
    }
  }
  return false;
}

}  // namespace lorvex::rag
