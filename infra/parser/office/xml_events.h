// XML event reading for Office package parts.
//
// The package walks are written against a pull reader: start, end, empty-element and text
// events, names compared by local name, references resolved only where a walk asks. pugixml parses
// the part (it never expands DTD entities, so entity bombs stay inert text, and it builds the tree
// without recursion, so deep nesting costs memory, not stack); `XmlEventReader` then replays the
// tree as those events:
// - an element written `<x/>` is one Empty event; `<x></x>` is a Start and an End;
// - text events carry the raw text (references unresolved); with trimming on, XML white space is
//   cut from both ends and a blank text produces no event;
// - comments, CDATA sections, processing instructions and the document type produce nothing;
// - after a parse error the events stop where the parser stopped: elements whose start tag was
//   never completed are not reported, and elements still open at that point get no End event.
// The reader keeps the source text by reference: it must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The part of a qualified name after its first ":" (the whole name when it has none).
std::string_view local_name(std::string_view qualified);

class XmlElement {
 public:
  XmlElement() = default;
  explicit XmlElement(pugi::xml_node node) : node_(node) {}

  std::string_view name() const { return node_.name(); }
  std::string_view local_name() const { return office::local_name(node_.name()); }

  // f(local name, raw value) for every attribute in written order.
  template <class F>
  void for_each_attribute(F&& f) const {
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
      f(office::local_name(a.name()), std::string_view(a.value()));
    }
  }

  // The first attribute with that local name, references resolved; nothing when absent or when its
  // references do not resolve.
  std::optional<std::string> attribute_value(std::string_view local) const;

 private:
  pugi::xml_node node_;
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
};

class XmlEventReader {
 public:
  XmlEventReader(std::string_view text, XmlReaderOptions options);
  XmlEventReader(const XmlEventReader&) = delete;
  XmlEventReader& operator=(const XmlEventReader&) = delete;

  // The parse error, if the text is not well formed.
  const std::optional<XmlReadError>& error() const { return error_; }

  // Replays the events in document order; `visit(const XmlEvent&)` returns false to stop early.
  template <class F>
  void walk(F&& visit) const;

 private:
  bool is_self_closing(pugi::xml_node node) const;
  bool is_open(pugi::xml_node node) const;
  bool emit_text(pugi::xml_node node, XmlEvent& event) const;

  std::string_view source_;
  XmlReaderOptions options_;
  pugi::xml_document doc_;
  std::optional<XmlReadError> error_;
  std::size_t element_limit_ = SIZE_MAX;    // elements whose start tag was complete
  std::vector<pugi::xml_node> open_nodes_;  // still open where parsing stopped
};

template <class F>
void XmlEventReader::walk(F&& visit) const {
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
