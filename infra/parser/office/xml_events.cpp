// Pull-reader events from Office XML parts. Invariants: the tree is parsed once with references
// left unresolved, line ends kept and attribute white space untouched, so every text and attribute
// value is exactly as written; whether an element was written self-closing, and which elements
// were still open when a parse failed, are read back from the source text, whose offsets pugixml
// reports for every element name. The streaming way is taken only for text that pugixml parses
// without error and in which every construct is one whose events the streaming pass gives alike.
#include "infra/parser/office/xml_events.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "infra/parser/office/office_text.h"

namespace lorvex::parser::office {
namespace {

// Position just past the '>' that closes the tag whose text starts at `pos`, skipping quoted
// attribute values; npos when the text ends first.
std::size_t tag_end(std::string_view s, std::size_t pos) {
  char quote = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

// Counts, in the text before `limit`, the start tags that were completed and how many elements
// remain open. Comments, CDATA, processing instructions and declarations are skipped whole.
struct PrefixScan {
  std::size_t complete_start_tags = 0;
  std::size_t depth = 0;
};

PrefixScan scan_prefix(std::string_view s) {
  PrefixScan scan;
  std::size_t pos = 0;
  while (true) {
    pos = s.find('<', pos);
    if (pos == std::string_view::npos) return scan;
    const std::string_view rest = s.substr(pos);
    std::size_t next = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      const std::size_t end = s.find("-->", pos + 4);
      next = end == std::string_view::npos ? end : end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = s.find("]]>", pos + 9);
      next = end == std::string_view::npos ? end : end + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = s.find("?>", pos + 2);
      next = end == std::string_view::npos ? end : end + 2;
    } else if (rest.starts_with("<!")) {
      int brackets = 0;
      for (std::size_t i = pos + 2; i < s.size(); ++i) {
        if (s[i] == '[') ++brackets;
        if (s[i] == ']') --brackets;
        if (s[i] == '>' && brackets <= 0) {
          next = i + 1;
          break;
        }
      }
    } else if (rest.starts_with("</")) {
      next = tag_end(s, pos + 2);
      if (next != std::string_view::npos && scan.depth > 0) --scan.depth;
    } else {
      next = tag_end(s, pos + 1);
      if (next != std::string_view::npos) {
        ++scan.complete_start_tags;
        if (s[next - 2] != '/') ++scan.depth;
      }
    }
    if (next == std::string_view::npos) return scan;
    pos = next;
  }
}

pugi::xml_node last_element_child(pugi::xml_node node) {
  for (pugi::xml_node c = node.last_child(); c; c = c.previous_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// True when the streaming pass goes through the whole text: a text pugixml parses without error,
// made only of elements, attributes, text, processing instructions and white space.
bool stream_accepts(std::string_view text, bool trim) {
  if (text.empty() || text.starts_with("\xEF\xBB\xBF")) return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  std::vector<XmlElement> open;
  return detail::stream_xml_events(text, trim, open, [](const XmlEvent&) { return true; }) ==
         detail::XmlStreamEnd::Done;
}

}  // namespace

bool append_resolved_xml_references(std::string& out, std::string_view raw) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) {
    out.append(raw);
    return true;
  }
  const std::size_t original = out.size();
  auto fail = [&] {
    out.resize(original);
    return false;
  };
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(raw.substr(pos, amp - pos));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return fail();
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return fail();
      std::uint32_t cp = 0;
      for (char c : digits) {
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
          d = static_cast<std::uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
          return fail();
        }
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) return fail();
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
      base::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return fail();
    }
    pos = semi + 1;
    amp = raw.find('&', pos);
  }
  out.append(raw.substr(pos));
  return true;
}

std::optional<std::string> resolve_xml_references(std::string_view raw) {
  std::string out;
  if (!append_resolved_xml_references(out, raw)) return std::nullopt;
  return out;
}

std::optional<std::string> XmlElement::attribute_value(std::string_view local) const {
  const auto raw = raw_attribute(local);
  if (!raw) return std::nullopt;
  return resolve_xml_references(*raw);
}

XmlEventReader::XmlEventReader(std::string_view text, XmlReaderOptions options)
    : source_(text), options_(options) {
  if (!options.tree_only && stream_accepts(text, options.trim_text)) {
    streamed_ = true;
    return;
  }
  unsigned flags = pugi::parse_cdata;
  if (!options.trim_text) flags |= pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result =
      doc_.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (result) return;
  const std::size_t offset =
      result.offset < 0 ? 0 : std::min(static_cast<std::size_t>(result.offset), text.size());
  XmlReadError error;
  error.offset = offset;
  error.message = fmt::format("{} at byte {}", result.description(), offset);
  // pugixml reports a text that ends with elements still open as a mismatch at its last byte; a
  // wrong end tag is reported just after its "</", before the end of the text.
  error.open_at_end = result.status == pugi::status_end_element_mismatch &&
                      offset + 1 >= text.size() &&
                      !(offset >= 2 && text.substr(offset - 2, 2) == "</");
  error_ = std::move(error);

  const PrefixScan scan = scan_prefix(error_->open_at_end ? text : text.substr(0, offset));
  element_limit_ = scan.complete_start_tags;
  pugi::xml_node node = doc_;
  for (std::size_t d = 0; d < scan.depth; ++d) {
    node = last_element_child(node);
    if (!node) break;
    open_nodes_.push_back(node);
  }
}

bool XmlEventReader::is_open(pugi::xml_node node) const {
  for (const pugi::xml_node& n : open_nodes_) {
    if (n == node) return true;
  }
  return false;
}

bool XmlEventReader::is_self_closing(pugi::xml_node node) const {
  const std::ptrdiff_t offset = node.offset_debug();
  if (offset < 0 || static_cast<std::size_t>(offset) >= source_.size()) return false;
  const std::size_t end = tag_end(source_, static_cast<std::size_t>(offset));
  return end != std::string_view::npos && end >= 2 && source_[end - 2] == '/';
}

bool XmlEventReader::emit_text(pugi::xml_node node, XmlEvent& event) const {
  std::string_view text = node.value();
  if (options_.trim_text) {
    text = trim_xml_space(text);
    if (text.empty()) return false;
  }
  event.kind = XmlEventKind::Text;
  event.element = XmlElement();
  event.text = text;
  return true;
}

}  // namespace lorvex::parser::office
