// Documents staged for a chat message: a text, Markdown, data, HTML or PDF file is checked,
// turned into text and kept in the staged-document map under "upload:" + a new UUID; a PDF
// whose text cannot serve the model is staged as page images in the staged-attachment map
// (kind "scan"), and a PDF with more pages than a message may carry as images is kept whole for
// a model that reads images (kind "pdf").
//
// Order of checks (the first failure ends it, and nothing is staged): open vault, empty
// content, size (10 MiB), extension, then parsing and the PDF routes. Parsing, rendering and
// image preparation happen before any staging mutex is taken. Whether the chat can take images
// is asked before the staged-document mutex is taken, never under it (the answer may need the
// vault and the platform's catalogue); the count check and the insert then happen under one
// hold, so two stagings never pass the limit of three together.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/chat/attachment_staging.h"
#include "gui/command_error.h"

namespace lorvex::gui {

inline constexpr std::size_t kMaxStagedDocuments = 3;
// A parsed PDF longer than this (in characters) may be kept whole when the chat takes images.
inline constexpr std::uint64_t kRetainedPdfMinChars = 8'000;

struct StagedDocument {
  std::string document_id;  // "upload:" + UUID; empty for kind "scan"
  std::string title;
  std::string summary;
  std::uint64_t char_count = 0;
  std::string kind;                        // "text", "pdf" or "scan"
  std::vector<StagedAttachment> pages;     // kind "scan" only
  std::optional<std::uint32_t> pdf_pages;  // kind "pdf" only
};
nlohmann::json staged_document_json(const StagedDocument& document);

// The staging of a file given by name and bytes (see the header comment for the refusals).
std::expected<StagedDocument, CommandError> stage_chat_document_bytes(
    const AppState& state, std::string_view file_name, std::span<const std::uint8_t> bytes);

// Removes a staged document; an unknown id is not an error.
void unstage_chat_document(const AppState& state, std::string_view document_id);

// The PDF routes, exposed for their tests: page images within `limit` images (else the PDF kept
// whole when the chat takes images), and the kept-whole staging itself.
std::expected<StagedDocument, CommandError> stage_pdf_pages(const AppState& state,
                                                            std::string_view file_name,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::uint64_t limit);
std::expected<StagedDocument, CommandError> stage_retained_pdf(const AppState& state,
                                                               std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::uint64_t page_count);

}  // namespace lorvex::gui
