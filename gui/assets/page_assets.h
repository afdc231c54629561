// The asset table: the page's files (the folder ui/ and the pinned page libraries under
// vendor/), brotli-compressed at build time and linked into the program, looked up by path.
//
// Paths are relative to the page origin without a leading '/' ("index.html", "js/app.js"); a
// lookup is an exact byte comparison after the request's leading '/' and query are removed, so
// "..", "%2e" or a backslash never reach a file outside the table (there is nothing outside it).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/app_context.h"

namespace lorvex::gui {

namespace detail {
struct PageAssetEntry {
  const char* path;
  const char* mime;
  std::size_t offset;
  std::size_t packed_size;
  std::size_t size;
};
// Defined by the generated index.
const unsigned char* page_asset_blob();
extern const PageAssetEntry kPageAssetEntries[];
extern const std::size_t kPageAssetCount;
}  // namespace detail

struct PageAsset {
  std::string_view path;
  std::string_view mime;
  std::string_view brotli;  // the compressed bytes
  std::size_t size = 0;     // the original size
};

// Every file of the table, sorted by path.
std::span<const detail::PageAssetEntry> page_asset_entries();

// The file at a request path ("/", "/index.html", "js/app.js?v=1"; "/" is index.html).
std::optional<PageAsset> find_page_asset(std::string_view request_path);

// The original bytes of a file.
std::expected<std::string, std::string> decompress_page_asset(const PageAsset& asset);

// The provider the window serves the page from.
std::shared_ptr<const AssetProvider> embedded_page_assets();

}  // namespace lorvex::gui
