// The slide sources; see slide_sources.h.
#include "infra/slide_preview/slide_sources.h"

#include "infra/chat/store/attachments.h"
#include "infra/library/document_records.h"
#include "infra/slide_preview/pptx_slide_reader.h"

namespace lorvex::slide_preview {

// Turns stored bytes into one parsed slide: each function loads from the vault, then passes the
// bytes, a key and the slide index to parse_pptx_slide. A vault error is moved into the failure,
// while a parser failure leaves `store` empty, which is how callers tell the two apart. The
// document path has a third outcome, a successful but empty optional, for nothing to preview.
std::expected<std::optional<SlidePreview>, SlideSourceFailure> document_slide_preview(
    vault::Vault& vault, std::string_view document_id, std::uint64_t index) {
  auto info = library::load_source_blob_info(vault, document_id);
  if (!info) return std::unexpected(SlideSourceFailure{std::move(info.error())});
  // Checked before the original is read, so a document of another media type costs only the info
  // lookup.
  if (!*info || (*info)->media_type != kPptxMediaType) return std::optional<SlidePreview>();
  auto bytes = library::read_retained_original(vault, document_id);
  if (!bytes) return std::unexpected(SlideSourceFailure{std::move(bytes.error())});
  // Released between the two reads: nothing to show.
  if (!*bytes) return std::optional<SlidePreview>();
  auto slide = parse_pptx_slide((*info)->source_hash, **bytes, index);
  if (!slide) return std::unexpected(SlideSourceFailure{});
  return std::optional<SlidePreview>(std::move(*slide));
}

// Unlike the document path, this one has no empty success and checks no media type.
std::expected<SlidePreview, SlideSourceFailure> chat_file_slide_preview(vault::Vault& vault,
                                                                        std::string_view file_id,
                                                                        std::uint64_t index) {
  auto file = chat_store::load_chat_file_attachment(vault, file_id);
  if (!file) return std::unexpected(SlideSourceFailure{std::move(file.error())});
  auto slide = parse_pptx_slide(std::string(file_id), file->data, index);
  if (!slide) return std::unexpected(SlideSourceFailure{});
  return std::move(*slide);
}

}  // namespace lorvex::slide_preview
