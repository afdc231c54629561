// XML event reading for Office package parts.
//
// The package walks are written against a pull reader: start, end, empty-element and text
// events, names compared by local name, references resolved only where a walk asks. The events
// are those of a pugixml parse of the package part (pugixml never expands DTD entities, so entity
// bombs stay inert text, and it builds its tree without recursion, so deep nesting costs memory,
// not stack):
// - an element written `<x/>` is one Empty event; `<x></x>` is a Start and an End;
// - text events carry the raw text (references unresolved); with trimming on, XML white space is
//   cut from both ends and a blank text produces no event;
// - comments, CDATA sections, processing instructions and the document type produce nothing;
// - after a parse error the events stop where the parser stopped: elements whose start tag was
//   never completed are not reported, and elements still open at that point get no End event.
//
// Two ways give those events. Most parts are plain elements, attributes and text; a first
// streaming pass checks that the whole part is in that form and that pugixml accepts it (the
// checks below follow pugixml's own grammar), and the walk then streams the events straight from
// the text without building a tree. Anything else - comments, CDATA, a document type, a byte
// order mark, a NUL byte, any error - is parsed by pugixml and its tree replayed. Both ways give
// the same events for every text the streaming pass accepts.
// The reader keeps the source text by reference: it must outlive the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::parser::office {

// Resolves the five predefined entities and decimal or hexadecimal character references;
// nothing when any other "&...;" sequence, an unterminated "&" or a reference to an invalid
// character occurs.
std::optional<std::string> resolve_xml_references(std::string_view raw);

// The same resolution appended to `out`; false, with `out` as it was, when it does not resolve.
bool append_resolved_xml_references(std::string& out, std::string_view raw);

// The local name: what follows the first ":" (the whole name when it has none).
inline std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

namespace detail {

// pugixml's character classes for markup: white space, name characters and name start
// characters (every byte of 0x80 and above counts as a name character, as in pugixml).
inline constexpr std::uint8_t kXmlSpace = 1;
inline constexpr std::uint8_t kXmlSymbol = 2;
inline constexpr std::uint8_t kXmlStartSymbol = 4;

inline constexpr std::array<std::uint8_t, 256> kXmlCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kXmlSpace;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':' || c >= 0x80) t[c] |= kXmlSymbol | kXmlStartSymbol;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kXmlSymbol;
  }
  return t;
}();

inline bool xml_is(char c, std::uint8_t cls) {
  return (kXmlCharClass[static_cast<unsigned char>(c)] & cls) != 0;
}

}  // namespace detail

class XmlElement {
 public:
  XmlElement() = default;
  explicit XmlElement(pugi::xml_node node) : node_(node), name_(node.name()) {}
  // A streamed element: its name and the checked text between the name and the tag's ">" or
  // "/>" (attributes and white space only).
  XmlElement(std::string_view name, std::string_view attributes)
      : name_(name), attributes_(attributes) {}

  std::string_view name() const { return name_; }
  std::string_view local_name() const { return office::local_name(name_); }

  // f(local name, raw value) for every attribute in written order.
  template <class F>
  void for_each_attribute(F&& f) const {
    for_each_qualified_attribute(
        [&f](std::string_view name, std::string_view raw) { f(office::local_name(name), raw); });
  }

  // f(name as written, prefix included, raw value) for every attribute in written order.
  template <class F>
  void for_each_qualified_attribute(F&& f) const {
    if (node_) {
      for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
        f(std::string_view(a.name()), std::string_view(a.value()));
      }
      return;
    }
    const std::string_view s = attributes_;
    std::size_t i = 0;
    while (true) {
      while (i < s.size() && detail::xml_is(s[i], detail::kXmlSpace)) ++i;
      if (i >= s.size()) return;
      const std::size_t name_begin = i;
      while (i < s.size() && detail::xml_is(s[i], detail::kXmlSymbol)) ++i;
      const std::string_view name = s.substr(name_begin, i - name_begin);
      while (s[i] != '"' && s[i] != '\'') ++i;  // white space and "=" (checked when streamed)
      const char quote = s[i++];
      const std::size_t close = s.find(quote, i);
      f(name, s.substr(i, close - i));
      i = close + 1;
    }
  }

  // The raw value of the first attribute with that local name; nothing when absent.
  std::optional<std::string_view> raw_attribute(std::string_view local) const {
    std::optional<std::string_view> found;
    for_each_attribute([&](std::string_view name, std::string_view raw) {
      if (!found && name == local) found = raw;
    });
    return found;
  }

  // The first attribute with that local name, references resolved; nothing when absent or when its
  // references do not resolve.
  std::optional<std::string> attribute_value(std::string_view local) const;

 private:
  pugi::xml_node node_;
  std::string_view name_;
  std::string_view attributes_;
};

enum class XmlEventKind : std::uint8_t { Start, End, Empty, Text };

struct XmlEvent {
  XmlEventKind kind;
  XmlElement element;     // Start, End, Empty
  std::string_view text;  // Text: raw, trimmed when the reader trims
};

struct XmlReadError {
  std::string message;       // pugixml's description and the byte offset
  std::size_t offset = 0;    // where parsing stopped
  bool open_at_end = false;  // the text merely ended with elements still open
};

struct XmlReaderOptions {
  bool trim_text = true;
  // Always parse with pugixml and replay its tree, even for text the streaming pass accepts (the
  // tests compare the two ways with it).
  bool tree_only = false;
};

namespace detail {

enum class XmlStreamEnd : std::uint8_t { Done, Stopped, Unsupported };

inline std::string_view trim_xml_white_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && xml_is(text[b], kXmlSpace)) ++b;
  while (e > b && xml_is(text[e - 1], kXmlSpace)) --e;
  return text.substr(b, e - b);
}

// One streaming pass over `s`, calling `visit` for each event until it returns false (Stopped).
// Unsupported as soon as the text leaves the plain form: the events given before that point are
// then not to be trusted, and the caller falls back to the tree. `open` is working space for the
// open elements. The caller has already refused empty text and text holding a NUL byte or
// starting with a byte order mark.
template <class F>
XmlStreamEnd stream_xml_events(std::string_view s, bool trim, std::vector<XmlElement>& open,
                               F&& visit) {
  const char* const b = s.data();
  const std::size_t n = s.size();
  std::size_t pos = 0;
  bool any_element = false;
  open.clear();
  XmlEvent ev{XmlEventKind::Text, {}, {}};
  auto skip_space = [&] {
    while (pos < n && xml_is(b[pos], kXmlSpace)) ++pos;
  };
  auto skip_symbols = [&] {
    while (pos < n && xml_is(b[pos], kXmlSymbol)) ++pos;
  };
  while (true) {
    const void* lt = std::memchr(b + pos, '<', n - pos);
    const std::size_t next =
        lt != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lt) - b) : n;
    if (open.empty()) {
      // Text outside every element is passed over, as pugixml does.
      if (next == n) return any_element ? XmlStreamEnd::Done : XmlStreamEnd::Unsupported;
    } else {
      if (next == n) return XmlStreamEnd::Unsupported;  // elements left open
      if (next > pos) {
        std::string_view text(b + pos, next - pos);
        if (trim) text = trim_xml_white_space(text);
        if (!text.empty()) {
          ev.kind = XmlEventKind::Text;
          ev.element = XmlElement();
          ev.text = text;
          if (!visit(static_cast<const XmlEvent&>(ev))) return XmlStreamEnd::Stopped;
        }
      }
    }
    pos = next + 1;
    if (pos >= n) return XmlStreamEnd::Unsupported;
    const char c = b[pos];
    if (xml_is(c, kXmlStartSymbol)) {
      const std::size_t name_begin = pos;
      skip_symbols();
      const std::string_view name(b + name_begin, pos - name_begin);
      const std::size_t attributes_begin = pos;
      std::size_t attributes_end = pos;
      bool empty = false;
      if (pos >= n) return XmlStreamEnd::Unsupported;
      if (xml_is(b[pos], kXmlSpace)) {
        while (true) {
          skip_space();
          if (pos >= n) return XmlStreamEnd::Unsupported;
          if (xml_is(b[pos], kXmlStartSymbol)) {
            skip_symbols();
            skip_space();
            if (pos >= n || b[pos] != '=') return XmlStreamEnd::Unsupported;
            ++pos;
            skip_space();
            if (pos >= n || (b[pos] != '"' && b[pos] != '\'')) return XmlStreamEnd::Unsupported;
            const char quote = b[pos++];
            const void* close = std::memchr(b + pos, quote, n - pos);
            if (close == nullptr) return XmlStreamEnd::Unsupported;
            pos = static_cast<std::size_t>(static_cast<const char*>(close) - b) + 1;
            // pugixml wants white space, "/" or ">" after a value, never a name.
            if (pos < n && xml_is(b[pos], kXmlStartSymbol)) return XmlStreamEnd::Unsupported;
            continue;
          }
          break;
        }
      }
      attributes_end = pos;
      if (b[pos] == '>') {
        ++pos;
      } else if (b[pos] == '/' && pos + 1 < n && b[pos + 1] == '>') {
        empty = true;
        pos += 2;
      } else {
        return XmlStreamEnd::Unsupported;
      }
      any_element = true;
      ev.element = XmlElement(name, s.substr(attributes_begin, attributes_end - attributes_begin));
      ev.text = {};
      if (empty) {
        ev.kind = XmlEventKind::Empty;
      } else {
        ev.kind = XmlEventKind::Start;
        open.push_back(ev.element);
      }
      if (!visit(static_cast<const XmlEvent&>(ev))) return XmlStreamEnd::Stopped;
    } else if (c == '/') {
      if (open.empty()) return XmlStreamEnd::Unsupported;
      const std::size_t name_begin = ++pos;
      skip_symbols();
      if (std::string_view(b + name_begin, pos - name_begin) != open.back().name()) {
        return XmlStreamEnd::Unsupported;
      }
      skip_space();
      if (pos >= n || b[pos] != '>') return XmlStreamEnd::Unsupported;
      ++pos;
      ev.kind = XmlEventKind::End;
      ev.element = open.back();
      ev.text = {};
      open.pop_back();
      if (!visit(static_cast<const XmlEvent&>(ev))) return XmlStreamEnd::Stopped;
    } else if (c == '?') {
      // A processing instruction (the declaration included): its target, then up to "?>".
      ++pos;
      if (pos >= n || !xml_is(b[pos], kXmlStartSymbol)) return XmlStreamEnd::Unsupported;
      skip_symbols();
      const std::size_t close = s.find("?>", pos);
      if (close == std::string_view::npos) return XmlStreamEnd::Unsupported;
      pos = close + 2;
    } else {
      return XmlStreamEnd::Unsupported;  // comments, CDATA, document types, stray "<"
    }
  }
}

}  // namespace detail

class XmlEventReader {
 public:
  XmlEventReader(std::string_view text, XmlReaderOptions options);
  XmlEventReader(const XmlEventReader&) = delete;
  XmlEventReader& operator=(const XmlEventReader&) = delete;

  // The parse error, if the text is not well formed.
  const std::optional<XmlReadError>& error() const { return error_; }

  // True when the events are streamed from the text rather than replayed from a tree.
  bool streamed() const { return streamed_; }

  // Replays the events in document order; `visit(const XmlEvent&)` returns false to stop early.
  template <class F>
  void walk(F&& visit) const;

 private:
  bool is_self_closing(pugi::xml_node node) const;
  bool is_open(pugi::xml_node node) const;
  bool emit_text(pugi::xml_node node, XmlEvent& event) const;
  template <class F>
  void walk_tree(F&& visit) const;

  std::string_view source_;
  XmlReaderOptions options_;
  bool streamed_ = false;
  pugi::xml_document doc_;
  std::optional<XmlReadError> error_;
  std::size_t element_limit_ = SIZE_MAX;    // elements whose start tag was complete
  std::vector<pugi::xml_node> open_nodes_;  // still open where parsing stopped
};

template <class F>
void XmlEventReader::walk(F&& visit) const {
  if (streamed_) {
    std::vector<XmlElement> open;
    detail::stream_xml_events(source_, options_.trim_text, open, visit);
    return;
  }
  walk_tree(visit);
}

template <class F>
void XmlEventReader::walk_tree(F&& visit) const {
  pugi::xml_node cur = doc_.first_child();
  std::size_t elements = 0;
  XmlEvent event{XmlEventKind::Text, {}, {}};
  while (cur) {
    bool descend = false;
    if (cur.type() == pugi::node_element) {
      if (elements++ >= element_limit_) return;
      event.element = XmlElement(cur);
      event.text = {};
      const bool has_children = static_cast<bool>(cur.first_child());
      if (!has_children && is_self_closing(cur)) {
        event.kind = XmlEventKind::Empty;
        if (!visit(static_cast<const XmlEvent&>(event))) return;
      } else {
        event.kind = XmlEventKind::Start;
        if (!visit(static_cast<const XmlEvent&>(event))) return;
        if (has_children) {
          descend = true;
        } else if (!is_open(cur)) {
          event.kind = XmlEventKind::End;
          if (!visit(static_cast<const XmlEvent&>(event))) return;
        }
      }
    } else if (cur.type() == pugi::node_pcdata) {
      if (emit_text(cur, event) && !visit(static_cast<const XmlEvent&>(event))) return;
    }
    if (descend) {
      cur = cur.first_child();
      continue;
    }
    while (!cur.next_sibling()) {
      cur = cur.parent();
      if (!cur || cur.type() != pugi::node_element) return;
      if (!is_open(cur)) {
        event.kind = XmlEventKind::End;
        event.element = XmlElement(cur);
        event.text = {};
        if (!visit(static_cast<const XmlEvent&>(event))) return;
      }
    }
    cur = cur.next_sibling();
  }
}

}  // namespace lorvex::parser::office
