// What the chat composer has staged for the next message, held in memory by the application
// state until a message takes it, the user removes it, or the per-vault runtime stops.
//
// Two maps, each behind its own mutex (never the vault's, never held together):
// - the staged-attachment map: attachment id -> prepared image (images staged one by one and the
//   page images of a scanned PDF); every entry counts against the per-message image limit and
//   the 64 MiB attachment budget whichever session it was staged for;
// - the staged-document map: "upload:" + UUID -> the parsed text of a staged file (or, for a PDF
//   kept whole, its summary and bytes); at most three entries, counted and inserted under one
//   hold of its mutex.
// Nothing here is written to the vault or to disk.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/chat/images/chat_image_prep.h"

namespace lorvex::gui {

using StagedImage = chat_images::PreparedChatImage;

struct StagedDocumentEntry {
  std::string document_id;  // equal to the map key
  std::string title;
  std::string markdown;  // the parsed text; for a PDF kept whole, its summary
  std::string file_name;
  std::optional<std::vector<std::uint8_t>> pdf_bytes;  // a PDF kept whole
  std::optional<std::uint32_t> pdf_pages;
};

struct ChatStaging {
  std::mutex attachments_mutex;
  std::map<std::string, StagedImage> attachments;
  std::mutex documents_mutex;
  std::map<std::string, StagedDocumentEntry> documents;
};

// Empties both maps (each under its own mutex, one after the other).
void clear_chat_staging(ChatStaging& staging);

}  // namespace lorvex::gui
