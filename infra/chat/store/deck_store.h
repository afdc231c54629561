// Deck outlines of answers (`chat_deck_outline`) and imported deck templates (`deck_template`).
//
// An outline row is written with its presentation file (write_file_attachment) and goes with its
// message. Templates are whole .pptx files kept by name; at most one is active: a new row is
// inserted inactive, and activation sets the chosen row and clears every other in one statement.
// A template file is checked with the theme reader before anything is written and is not stored
// when the reader refuses it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::chat_store {

inline constexpr std::string_view kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct DeckTemplateRow {
  std::string id;
  std::string name;
  bool is_active = false;
};

// The outline of the session's newest message that has one.
std::expected<std::optional<std::string>, vault::VaultError> latest_deck_outline(
    vault::Vault& vault, std::string_view session_id);
// The presentation file (highest file ordinal) of the session's newest message with an outline.
std::expected<std::optional<std::string>, vault::VaultError> latest_deck_file_id(
    vault::Vault& vault, std::string_view session_id);

// Ordered by name.
std::expected<std::vector<DeckTemplateRow>, vault::VaultError> list_deck_templates(
    vault::Vault& vault);
// Stores the file under the name (a new inactive row, or new data for the row of that name) and,
// with `activate`, makes it the only active template; returns the row's id. A file without a
// readable theme is refused with code "template_invalid" and nothing is written.
std::expected<std::string, vault::VaultError> save_deck_template(vault::Vault& vault,
                                                                 std::string_view name,
                                                                 std::span<const std::uint8_t> data,
                                                                 bool activate);
std::expected<std::optional<std::vector<std::uint8_t>>, vault::VaultError> load_deck_template_data(
    vault::Vault& vault, std::string_view template_id);
std::expected<std::optional<std::vector<std::uint8_t>>, vault::VaultError>
load_active_deck_template(vault::Vault& vault);
// DECK_TEMPLATE_NOT_FOUND (nothing changed) for an unknown id.
std::expected<void, vault::VaultError> activate_deck_template(vault::Vault& vault,
                                                              std::string_view template_id);
std::expected<void, vault::VaultError> deactivate_deck_templates(vault::Vault& vault);
// Deletes the row of the id; an unknown id deletes nothing and is no error. Deleting the active
// template leaves none active.
std::expected<void, vault::VaultError> delete_deck_template(vault::Vault& vault,
                                                            std::string_view template_id);

}  // namespace lorvex::chat_store
