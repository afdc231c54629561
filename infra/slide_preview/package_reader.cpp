// The package part reader; see package_reader.h.
#include "infra/slide_preview/package_reader.h"

#include <algorithm>
#include <charconv>

#include "core/base/utf8.h"
#include "infra/parser/office/xml_events.h"

namespace lorvex::slide_preview {
namespace {

namespace office = parser::office;

// Opens a ZIP package held in memory, turns single XML parts of it into owned trees, and answers
// the lookups built on such trees. PackageReader holds the archive and the running budget;
// read_xml_part takes a part's text through that budget and feeds its events to TreeBuilder. The
// relationship routines read a second part, found from the first one's name, and turn its targets
// into entry names that can go back into read_xml_part. Failure travels as an empty optional, a
// null pointer or a shorter list, so callers test a result before using it.
constexpr std::string_view kKind = "pptx";

// The stack of open elements, its bottom the unnamed document node.
struct TreeBuilder {
  std::vector<XmlNode> stack = std::vector<XmlNode>(1);
  std::size_t elements = 0;
  bool failed = false;

  // Elements lose their namespace prefix here and attributes keep theirs, so lookups ask for
  // "sldSz" but for "r:id".
  XmlNode make(const office::XmlElement& e) {
    XmlNode node;
    node.name = base::utf8_lossy(e.local_name());
    e.for_each_qualified_attribute([&node](std::string_view name, std::string_view raw) {
      // An attribute whose references do not resolve is left out; the element stays.
      if (auto value = office::resolve_xml_references(raw)) {
        node.attributes.emplace_back(base::utf8_lossy(name), std::move(*value));
      }
    });
    return node;
  }

  bool visit(const office::XmlEvent& ev) {
    switch (ev.kind) {
      case office::XmlEventKind::Start:
        // The stack also holds the document node, so its size is one more than the open depth:
        // with 64 elements open it is 65, and the next start tag fails. Empty tags count as
        // elements but add no level.
        if (stack.size() > kMaxXmlDepth || ++elements > kMaxXmlElements) return fail();
        stack.push_back(make(ev.element));
        return true;
      case office::XmlEventKind::Empty:
        if (++elements > kMaxXmlElements) return fail();
        stack.back().children.push_back(make(ev.element));
        return true;
      case office::XmlEventKind::End: {
        // Only the document node is left, so this end tag closes nothing, and popping would leave
        // no parent to attach to.
        if (stack.size() < 2) return fail();
        // Moved out before the pop, which destroys the top and makes the parent the new top.
        XmlNode done = std::move(stack.back());
        stack.pop_back();
        stack.back().children.push_back(std::move(done));
        return true;
      }
      case office::XmlEventKind::Text:
        // Unlike in an attribute, a reference that does not resolve in text refuses the whole
        // part.
        if (!office::append_resolved_xml_references(stack.back().text, ev.text)) return fail();
        return true;
    }
    return true;
  }

  // The flag outlives the walk, so read_xml_part can refuse a half-built tree.
  bool fail() {
    failed = true;
    return false;
  }
};

// The result is a view into the argument, empty for a part at the package root.
std::string_view directory_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

// The Target resolved against the source part's folder; ".." never climbs above the root.
std::string resolve_target(std::string_view directory, std::string_view target) {
  // The segments are views into both arguments. For "ppt/slides" and "../media/image2.png" the
  // list grows to ppt and slides, loses slides at "..", and is joined as "ppt/media/image2.png".
  std::vector<std::string_view> segments;
  auto walk = [&segments](std::string_view path, bool dots) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view s = path.substr(start, end - start);
      if (s.empty() || s == ".") {
      } else if (dots && s == "..") {
        if (!segments.empty()) segments.pop_back();
      } else {
        segments.push_back(s);
      }
      start = end + 1;
    }
  };
  // A target with a leading slash starts from the root, so the folder is left out. The folder is
  // walked with dots off, so a ".." in it stays a plain segment.
  if (!target.starts_with("/")) walk(directory, false);
  walk(target, true);
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace

const XmlNode* XmlNode::child(std::string_view local) const {
  for (const XmlNode& c : children) {
    if (c.name == local) return &c;
  }
  return nullptr;
}

const std::string* XmlNode::attribute(std::string_view qualified) const {
  for (const auto& [name, value] : attributes) {
    if (name == qualified) return &value;
  }
  return nullptr;
}

std::optional<PackageReader> PackageReader::open(std::span<const std::uint8_t> bytes) {
  auto archive = office::ZipArchive::open(bytes);
  // The limit is inclusive and is checked before any entry is read.
  if (!archive || archive->entry_count() > kPreviewMaxEntries) return std::nullopt;
  return PackageReader(std::move(*archive));
}

bool PackageReader::has_entry(std::string_view name) const {
  return archive_.locate(name).has_value();
}

std::optional<std::vector<std::uint8_t>> PackageReader::read_bytes(std::string_view name) {
  auto entry = archive_.open_entry_by_name(name);
  if (!entry) return std::nullopt;
  auto bytes = office::read_zip_entry_bytes(*entry, budget_, kKind);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// This is the size the package claims, not a measured one; asking for it leaves budget_ untouched.
std::optional<std::uint64_t> PackageReader::declared_size(std::string_view name) const {
  auto entry = archive_.open_entry_by_name(name);
  if (!entry) return std::nullopt;
  return entry->declared_size();
}

std::optional<XmlNode> read_xml_part(PackageReader& package, std::string_view part) {
  auto entry = package.archive().open_entry_by_name(part);
  if (!entry) return std::nullopt;
  auto text = office::read_zip_entry_text(*entry, package.budget(), kKind);
  if (!text) return std::nullopt;
  // Trimming is off because spaces at the edges of a text run are part of what the slide shows.
  office::XmlEventReader reader(*text, office::XmlReaderOptions{.trim_text = false});
  if (reader.error()) return std::nullopt;
  TreeBuilder builder;
  reader.walk([&builder](const office::XmlEvent& ev) { return builder.visit(ev); });
  // A walk can end without a whole tree: failed covers broken limits, stray end tags and bad text
  // references, a stack above one means an element was never closed, and no children means no root
  // element.
  if (builder.failed || builder.stack.size() != 1 || builder.stack[0].children.empty()) {
    return std::nullopt;
  }
  return std::move(builder.stack[0].children.front());
}

const XmlNode* find_child_path(const XmlNode& node, std::string_view path) {
  const XmlNode* at = &node;
  std::size_t start = 0;
  while (at != nullptr && start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Only the first match is followed, with no way back: if the first "cSld" has no "spTree", a
    // second "cSld" is not tried.
    at = at->child(path.substr(start, end - start));
    start = end + 1;
  }
  return at;
}

std::optional<std::int64_t> attr_i64(const XmlNode& node, std::string_view name) {
  const std::string* value = node.attribute(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v = *value;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // The emptiness test is needed because all_of is true for no characters, which is what remains
  // of a lone "-".
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // A run of digits can still overflow 64 unsigned bits, which from_chars reports in ec.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // 9223372036854775808 has no positive signed form, so it cannot be cast and then negated like
    // the smaller magnitudes.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
               ? INT64_MIN
               : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::vector<PartRelationship> read_part_relationships(PackageReader& package,
                                                      std::string_view part) {
  const std::string_view directory = directory_of(part);
  const std::string_view file = directory.empty() ? part : part.substr(directory.size() + 1);
  // For "ppt/slides/slide1.xml" this gives "ppt/slides/_rels/slide1.xml.rels". Targets are still
  // resolved against "ppt/slides", the folder of the source part.
  const std::string rels = directory.empty()
                               ? "_rels/" + std::string(file) + ".rels"
                               : std::string(directory) + "/_rels/" + std::string(file) + ".rels";
  std::vector<PartRelationship> out;
  auto root = read_xml_part(package, rels);
  if (!root) return out;
  for (const XmlNode& r : root->children) {
    if (r.name != "Relationship") continue;
    if (const std::string* mode = r.attribute("TargetMode"); mode && *mode == "External") continue;
    const std::string* id = r.attribute("Id");
    const std::string* type = r.attribute("Type");
    const std::string* target = r.attribute("Target");
    if (id == nullptr || type == nullptr || target == nullptr) continue;
    // A Type ending in "/slideLayout" gives the kind "slideLayout", which first_of_kind compares;
    // a Type without a slash is kept whole.
    const std::size_t slash = type->rfind('/');
    out.push_back({*id, slash == std::string::npos ? *type : type->substr(slash + 1),
                   resolve_target(directory, *target)});
  }
  return out;
}

const PartRelationship* find_relationship(const std::vector<PartRelationship>& relationships,
                                          std::string_view id) {
  for (const PartRelationship& r : relationships) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const PartRelationship* first_of_kind(const std::vector<PartRelationship>& relationships,
                                      std::string_view kind) {
  for (const PartRelationship& r : relationships) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

std::vector<std::string> relationship_targets(const std::vector<XmlNode>& elements,
                                              std::string_view element,
                                              const std::vector<PartRelationship>& relationships) {
  std::vector<std::string> out;
  for (const XmlNode& e : elements) {
    if (e.name != element) continue;
    const std::string* id = e.attribute("r:id");
    if (id == nullptr) continue;
    // An id without a relationship is passed over, so the result can be shorter than the element
    // list and later targets move up.
    if (const PartRelationship* r = find_relationship(relationships, *id)) {
      out.push_back(r->target);
    }
  }
  return out;
}

std::vector<SlideEntry> numbered_slide_entries(const PackageReader& package) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  std::vector<SlideEntry> out;
  const std::uint64_t count = package.archive().entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto name = package.archive().entry_name(i);
    // The shortest name that passes has 16 + 1 + 4 = 21 characters, so there is at least one
    // character to parse as the number.
    if (!name || name->size() < kPrefix.size() + kSuffix.size() + 1 ||
        !name->starts_with(kPrefix) || !name->ends_with(kSuffix)) {
      continue;
    }
    const std::string_view digits = std::string_view(*name).substr(
        kPrefix.size(), name->size() - kPrefix.size() - kSuffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint32_t number = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number beyond 32 bits is skipped, not wrapped.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    // The digits are a view into this name, so the move has to come after the parse.
    out.push_back({number, std::move(*name)});
  }
  return out;
}

void sort_slide_entries(std::vector<SlideEntry>& entries) {
  // Comparing numbers puts slide2 before slide10. Names decide only when leading zeros make
  // numbers equal, as with slide01 before slide1.
  std::stable_sort(entries.begin(), entries.end(), [](const SlideEntry& a, const SlideEntry& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
}

bool shows_master_shapes(const XmlNode& root) {
  const std::string* value = root.attribute("showMasterSp");
  return value == nullptr || *value != "0";
}

}  // namespace lorvex::slide_preview
