// The attachments of the turn's user message that tools may read: its images (scanned for QR
// codes, or read into text through another, vision-capable chat provider when the chat model
// cannot see them: the image reading route) and the pages of its retained PDFs (the PDF reading
// route). The availability rules only test whether they are present; the tools take the message
// id, the count and the reader from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/providers/provider_record.h"

namespace lorvex::tools {

struct MessageImages {
  std::string message_id;
  std::uint64_t count = 0;
  std::optional<providers::ProviderRecord> reader;  // none: no reading route
};

struct MessagePdfPages {
  std::string message_id;
  std::uint64_t count = 0;  // retained PDFs of the message
  providers::ProviderRecord reader;
};

}  // namespace lorvex::tools
