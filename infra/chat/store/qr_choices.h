// QR choices of an answer (`chat_qr_choice`): the codes the user picked from the answer's QR card
// (image number, code number, decoded text; a pick is kept for good, the first text wins) and
// whether the card was dismissed (a skip row with image and code 0).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

struct QrPick {
  std::uint32_t image = 0;  // 1-based among the question's images
  std::uint32_t code = 0;   // 1-based among that image's codes
  std::string text;
  bool operator==(const QrPick&) const = default;
};

struct QrChoices {
  std::vector<QrPick> picks;  // by image, then code
  bool skipped = false;
};

// Records a pick; a second pick of the same image and code changes nothing. Image or code 0 is
// refused by the table's check (a database error).
std::expected<void, vault::VaultError> insert_qr_pick(vault::Vault& vault,
                                                      std::string_view message_id,
                                                      std::uint32_t image, std::uint32_t code,
                                                      std::string_view text);
// Records that the card was dismissed (idempotent).
std::expected<void, vault::VaultError> insert_qr_skip(vault::Vault& vault,
                                                      std::string_view message_id);
std::expected<QrChoices, vault::VaultError> load_qr_choices(vault::Vault& vault,
                                                            std::string_view message_id);
// The latest user message before the answer in its session; none when the id is not an
// assistant message or no user message precedes it.
std::expected<std::optional<std::string>, vault::VaultError> find_qr_question_message(
    vault::Vault& vault, std::string_view message_id);

}  // namespace lorvex::chat_store
