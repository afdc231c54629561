// The staged images `chat_qr_send` takes: the attachment budget check that hands back copies of
// the staged images named by a message's attachment ids, in the order of the ids (the map keeps
// them), and the drop that releases those ids once the message is stored.
//
// The pair defaults to the desktop's staged-image map (`check_chat_attachment_budget` and
// `drop_staged_attachments`); a test can stand in its own images.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/chat/store/message_writing.h"

namespace lorvex::gui {

struct QrStaging {
  using CheckBudget =
      std::expected<std::vector<chat_store::ImageAttachmentRecord>, CommandError> (*)(
          const AppState& state, std::span<const std::string> attachment_ids);
  using Drop = void (*)(const AppState& state, std::span<const std::string> attachment_ids);
  CheckBudget check_budget = nullptr;
  Drop drop = nullptr;
};

// The pair in use.
QrStaging qr_staging();
// Replaces the pair; returns the previous one (tests put it back).
QrStaging set_qr_staging(QrStaging staging);

}  // namespace lorvex::gui
