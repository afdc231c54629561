// The asset table: see page_assets.h.
#include "gui/assets/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace lorvex::gui {
namespace {

// Serves the page's files from the brotli table linked into the program. A request path is reduced
// to a table key, found by binary search and answered as views into the linked data; only
// unpacking allocates a new string. The provider joins both steps and answers nullopt when either
// fails, so its caller cannot tell an unknown path from a file that did not unpack.
class EmbeddedAssetProvider final : public AssetProvider {
 public:
  std::optional<PageFile> get(std::string_view path) const override {
    auto asset = find_page_asset(path);
    if (!asset) return std::nullopt;
    auto body = decompress_page_asset(*asset);
    if (!body) return std::nullopt;
    return PageFile{std::string(asset->mime), std::move(*body)};
  }
};

}  // namespace

std::span<const detail::PageAssetEntry> page_asset_entries() {
  return {detail::kPageAssetEntries, detail::kPageAssetCount};
}

std::optional<PageAsset> find_page_asset(std::string_view request_path) {
  if (auto q = request_path.find_first_of("?#"); q != std::string_view::npos) {
    request_path = request_path.substr(0, q);
  }
  // One slash only: "//index.html" becomes "/index.html" and matches no entry.
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  // Tested after the query is cut, so "/?v=1" also ends up as index.html.
  if (request_path.empty()) request_path = "index.html";
  const auto entries = page_asset_entries();
  // Needs the entries in ascending byte order of their paths; an unsorted table would make
  // existing files unfindable.
  const auto it = std::lower_bound(entries.begin(), entries.end(), request_path,
                                   [](const detail::PageAssetEntry& e, std::string_view p) {
                                     return std::string_view(e.path) < p;
                                   });
  // The search stops at the first path not less than the request, which may be another file, hence
  // the equality test.
  if (it == entries.end() || std::string_view(it->path) != request_path) return std::nullopt;
  const auto* base = reinterpret_cast<const char*>(detail::page_asset_blob());
  return PageAsset{it->path, it->mime, std::string_view(base + it->offset, it->packed_size),
                   it->size};
}

std::expected<std::string, std::string> decompress_page_asset(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  // In: the room in `out`; out: the bytes written.
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(),
                                              reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                              &written, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return std::unexpected("the page file " + std::string(asset.path) + " cannot be unpacked");
  }
  return out;
}

std::shared_ptr<const AssetProvider> embedded_page_assets() {
  static const auto provider = std::make_shared<const EmbeddedAssetProvider>();
  return provider;
}

}  // namespace lorvex::gui
