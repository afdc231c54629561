// The package parts every Office parser reads the same way: the title in the core properties,
// the media files as assets, and the relationship targets of a part.
//
// All three draw on the caller's `ZipBudget`. The title and the relationships never fail (a
// missing, oversized or damaged part gives no title or the pairs read before the damage); media
// collection fails only when reading a selected media entry is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/office/zip_package.h"
#include "infra/parser/parsed_document.h"

namespace lorvex::parser::office {

// The text of the first title element ("title" by local name, or "dc:title") of
// "docProps/core.xml", trimmed; nothing when there is none.
std::optional<std::string> read_core_title(const ZipArchive& archive, ZipBudget& budget,
                                           std::string_view kind);

// Every entry under `prefix` (folders excluded) as an asset, in archive order: name = final path
// component (or "asset.bin"), MIME type from the bytes and name, source location
// {"binding":"unlinked_container_media","in_body_position":"unverified","zip_entry":...}.
std::expected<std::vector<ParsedAsset>, ParseRejection> collect_container_media(
    const ZipArchive& archive, std::string_view prefix, ZipBudget& budget, std::string_view kind);

// Relationship Id -> final path component of its Target, from the relationships part `part_name`.
std::map<std::string, std::string> read_relationship_targets(const ZipArchive& archive,
                                                             std::string_view part_name,
                                                             ZipBudget& budget,
                                                             std::string_view kind);

// The final path component ("/" and "\" separate), or the whole text when it has none.
std::string_view final_path_component(std::string_view path);

}  // namespace lorvex::parser::office
