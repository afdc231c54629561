// The package layer under the slide preview: one XML part of a PowerPoint package read into an
// element tree under fixed limits, element paths, integer attributes, a part's relationships
// with their targets resolved inside the package, and the two routines that decide the slide
// list.
//
// Nothing here reports an error: a part that cannot be read, parsed or that breaks a limit is
// absent, and the caller decides what that means. Every read of one preview draws on the one
// budget of its `PackageReader` (16 MiB per entry, 48 MiB in all, compression ratio below
// 101:1), so a hostile package can cost at most that much. Relationship targets never leave the
// package root ("../" at the root stays at the root).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/parser/office/zip_package.h"

namespace lorvex::slide_preview {

inline constexpr std::uint64_t kPreviewMaxEntries = 1'000;
inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlElements = 200'000;

// One element: its local name, its attributes as written (names keep their prefix, values have
// their references resolved), its children and the character data directly inside it.
struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;
  std::string text;

  // The first child of that local name.
  const XmlNode* child(std::string_view local) const;
  // The first attribute of exactly that name.
  const std::string* attribute(std::string_view qualified) const;
};

// An opened package and the read budget of one preview. The bytes must outlive it.
class PackageReader {
 public:
  // None when the bytes are not a ZIP archive or hold more than 1000 entries.
  static std::optional<PackageReader> open(std::span<const std::uint8_t> bytes);

  const parser::office::ZipArchive& archive() const { return archive_; }
  parser::office::ZipBudget& budget() { return budget_; }
  bool has_entry(std::string_view name) const;
  // The entry's bytes under the budget; none when missing, unreadable or over a limit.
  std::optional<std::vector<std::uint8_t>> read_bytes(std::string_view name);
  // The entry's declared size; none when it is missing or cannot be opened.
  std::optional<std::uint64_t> declared_size(std::string_view name) const;

 private:
  explicit PackageReader(parser::office::ZipArchive archive) : archive_(std::move(archive)) {}
  parser::office::ZipArchive archive_;
  parser::office::ZipBudget budget_;
};

// The root element of the part, or none.
std::optional<XmlNode> read_xml_part(PackageReader& package, std::string_view part);

// Each segment of "a/b/c" takes the first child of that name, from the node's children.
const XmlNode* find_child_path(const XmlNode& node, std::string_view path);

// A non-empty run of ASCII digits with an optional sign, within 64 signed bits; else none.
std::optional<std::int64_t> attr_i64(const XmlNode& node, std::string_view name);

struct PartRelationship {
  std::string id;
  std::string kind;    // the last segment of the Type
  std::string target;  // the entry name inside the package
};

// The relationships of a part, in document order (external targets left out); empty when its
// relationships part is absent.
std::vector<PartRelationship> read_part_relationships(PackageReader& package,
                                                      std::string_view part);

// The targets named by the "r:id" of each element of that local name, in element order.
std::vector<std::string> relationship_targets(const std::vector<XmlNode>& elements,
                                              std::string_view element,
                                              const std::vector<PartRelationship>& relationships);

// The first relationship with that id; none otherwise.
const PartRelationship* find_relationship(const std::vector<PartRelationship>& relationships,
                                          std::string_view id);
// The first relationship of that kind; none otherwise.
const PartRelationship* first_of_kind(const std::vector<PartRelationship>& relationships,
                                      std::string_view kind);

struct SlideEntry {
  std::uint32_t number = 0;
  std::string name;
};
// Every entry named "ppt/slides/slide" + decimal number + ".xml", in archive order.
std::vector<SlideEntry> numbered_slide_entries(const PackageReader& package);
// By number, then by name bytewise.
void sort_slide_entries(std::vector<SlideEntry>& entries);

// False only when the root's "showMasterSp" is exactly "0".
bool shows_master_shapes(const XmlNode& root);

}  // namespace lorvex::slide_preview
