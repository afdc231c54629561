// The staged images of a QR question; see the header.
#include "gui/chat/commands/qr_staging.h"

#include <atomic>

namespace lorvex::gui {
namespace {

std::expected<std::vector<chat_store::ImageAttachmentRecord>, CommandError> no_staged_images(
    const AppState&, std::span<const std::string> attachment_ids) {
  if (attachment_ids.empty()) return std::vector<chat_store::ImageAttachmentRecord>{};
  return std::unexpected(command_error("INVALID_INPUT", "error.invalid_input",
                                       "error.invalid_input_next_step", false));
}

void drop_nothing(const AppState&, std::span<const std::string>) {}

std::atomic<QrStaging::CheckBudget> g_check{&no_staged_images};
std::atomic<QrStaging::Drop> g_drop{&drop_nothing};

}  // namespace

QrStaging qr_staging() { return {g_check.load(), g_drop.load()}; }

QrStaging set_qr_staging(QrStaging staging) {
  QrStaging previous = qr_staging();
  g_check.store(staging.check_budget != nullptr ? staging.check_budget : &no_staged_images);
  g_drop.store(staging.drop != nullptr ? staging.drop : &drop_nothing);
  return previous;
}

}  // namespace lorvex::gui
