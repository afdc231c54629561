// The attachments of the turn's user message that the chat model cannot see itself but a tool
// may read through another, vision-capable chat provider: its images (the image reading route)
// and the pages of its retained PDFs (the PDF reading route). The tool layer only tests whether
// they are present; the reading tools take the message id and the reader from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/providers/provider_record.h"

namespace lorvex::tools {

struct MessageImages {
  std::string message_id;
  std::uint64_t count = 0;
  std::optional<providers::ProviderRecord> reader;  // none: the chat model sees the images
};

struct MessagePdfPages {
  std::string message_id;
  std::uint64_t count = 0;  // retained PDFs of the message
  providers::ProviderRecord reader;
};

}  // namespace lorvex::tools
