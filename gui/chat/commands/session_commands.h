// The chat session commands: create, update, list, read and delete sessions, and set a session's
// thinking effort and skill; and the checks of a title and a skill they share with others.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "gui/command_error.h"

namespace lorvex::gui {

// Trimmed of Unicode white space; more than 200 characters (Unicode scalar values) is
// INVALID_INPUT with the chat title key. None passes as none.
std::expected<std::optional<std::string>, CommandError> validate_chat_title(
    const std::optional<std::string>& title);

// The skill a session may use: none passes; an id must name a skill of the interface language's
// catalogue (SKILL_CONFIG_ERROR, SKILL_NOT_FOUND) that `chat.disabled_skills` does not list
// (SKILL_DISABLED; a configuration that cannot be loaded disables nothing).
std::expected<std::optional<std::string>, CommandError> check_session_skill(
    bool config_file_in_use, const std::optional<std::string>& skill_id);

}  // namespace lorvex::gui
