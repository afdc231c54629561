// The staged images of a QR question; see the header.
#include "gui/chat/commands/qr_staging.h"

#include <atomic>

#include "gui/chat/attachment_staging.h"

namespace lorvex::gui {
namespace {

// The default check. A refusal goes back unchanged; otherwise the accepted attachments are turned
// into records for the store.
std::expected<std::vector<chat_store::ImageAttachmentRecord>, CommandError> staged_images(
    const AppState& state, std::span<const std::string> attachment_ids) {
  auto staged = check_chat_attachment_budget(state, attachment_ids);
  if (!staged) return std::unexpected(staged.error());
  return image_attachment_records(std::move(*staged));
}

void drop_staged(const AppState& state, std::span<const std::string> attachment_ids) {
  drop_staged_attachments(state, attachment_ids);
}

// The two pointers are swapped one after the other, so replace the pair while no send is running.
std::atomic<QrStaging::CheckBudget> g_check{&staged_images};
std::atomic<QrStaging::Drop> g_drop{&drop_staged};

}  // namespace

QrStaging qr_staging() { return {g_check.load(), g_drop.load()}; }

QrStaging set_qr_staging(QrStaging staging) {
  QrStaging previous = qr_staging();
  // A null member selects the default, so an empty QrStaging restores both and the stored pointers
  // are not null.
  g_check.store(staging.check_budget != nullptr ? staging.check_budget : &staged_images);
  g_drop.store(staging.drop != nullptr ? staging.drop : &drop_staged);
  return previous;
}

}  // namespace lorvex::gui
