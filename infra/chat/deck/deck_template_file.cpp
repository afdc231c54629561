// Reading a deck template file; see deck_template_file.h.
#include "infra/chat/deck/deck_template_file.h"

#include <system_error>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/file_io.h"

namespace lorvex::chat_deck {

std::string deck_template_name(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  std::string_view stem = file;
  const std::size_t dot = stem.rfind('.');
  // Only the last dot counts, so "a.b.pptx" gives "a.b". The test for dot > 0 keeps ".pptx" whole
  // instead of leaving nothing.
  if (dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  return std::string(helpers::trim_white_space(base::utf8_lossy(stem)));
}

std::expected<DeckTemplateFile, DeckTemplateFileError> read_deck_template_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);  // follows links
  if (ec) return std::unexpected(DeckTemplateFileError::io);
  // Only a regular file has a size worth asking for. Anything else goes on to the read below,
  // which reports its own failure.
  if (std::filesystem::is_regular_file(status)) {
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(DeckTemplateFileError::io);
    if (size > kDeckTemplateMaxBytes) return std::unexpected(DeckTemplateFileError::invalid_input);
  }
  common::ReadFileOptions options;
  // The limit is given to the read as well, because the file can change after its size was
  // checked.
  options.max_bytes = kDeckTemplateMaxBytes;
  auto bytes = common::read_file_bytes(path, options);
  if (!bytes) {
    // Grown past the limit between the size check and the read: still too large.
    return std::unexpected(bytes.error().too_large() ? DeckTemplateFileError::invalid_input
                                                     : DeckTemplateFileError::io);
  }
  DeckTemplateFile out;
  out.name = deck_template_name(path);
  // A name can end up empty, for example " .pptx", whose stem is a single space. It is refused,
  // though the bytes were read.
  if (out.name.empty()) return std::unexpected(DeckTemplateFileError::invalid_input);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace lorvex::chat_deck
