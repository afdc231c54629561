// Where slide previews come from besides a deck being written: a document's retained PowerPoint
// original (keyed by the original's content hash) and a file produced in a chat (keyed by its
// id). Each reads its bytes from the vault again on every call and hands them to the slide
// reader; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "infra/slide_preview/preview_records.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::slide_preview {

// A store failure (`store` set), or a package the reader cannot preview (`store` empty: an
// unreadable package, an index past the slide list, an unreadable slide part).
struct SlideSourceFailure {
  std::optional<vault::VaultError> store;
};

inline constexpr std::string_view kPptxMediaType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// None when the document has no retained original of exactly the PowerPoint media type (an
// unknown document, a PDF, a released original).
std::expected<std::optional<SlidePreview>, SlideSourceFailure> document_slide_preview(
    vault::Vault& vault, std::string_view document_id, std::uint64_t index);

// Whatever bytes the file holds go to the reader; an unknown id is the store's not-found error.
std::expected<SlidePreview, SlideSourceFailure> chat_file_slide_preview(vault::Vault& vault,
                                                                        std::string_view file_id,
                                                                        std::uint64_t index);

}  // namespace lorvex::slide_preview
