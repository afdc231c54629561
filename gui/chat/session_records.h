// The records the chat session commands return to the page: the session record (with the state
// of its skill worked out against the skill catalogue and the disabled-skill list), the message
// record with its nested citations, attachments, usage, tool steps and solutions, and the skill
// catalogue load that turns a failure into SKILL_CONFIG_ERROR.
//
// Building a record never fails and never touches the vault: a catalogue or configuration that
// cannot be loaded only changes the skill state ("missing" / nothing disabled). Keys come in a
// fixed order; optional values are either null or left out, record by record.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "gui/command_error.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/skill_store/skill_catalog.h"

namespace lorvex::gui {

// "en-US" when the interface language is English, else "zh-CN".
std::string_view skill_catalog_locale();

// The catalogue of `locale`, or SKILL_CONFIG_ERROR with the parameter `reason`.
std::expected<skills::SharedSkillCatalog, CommandError> skill_config_error(std::string_view locale);

nlohmann::json build_session_view(const chat_store::ChatSessionRecord& session,
                                  bool config_file_in_use);
nlohmann::json build_message_view(const chat_store::ChatMessageRecord& message);
// The message record's "attachments" and "files" arrays; the chat-done event sends the same.
nlohmann::json image_summaries_view(std::span<const chat_store::ChatImageSummary> list);
nlohmann::json file_summaries_view(std::span<const chat_store::ChatFileSummary> list);
// One citation and the usage figures as the message record and the chat-done event send them.
nlohmann::json citation_view(const chat_store::Citation& citation);
nlohmann::json usage_view(const chat_store::UsageStats& usage);
// Writes the key "solutions" with the array of solution objects into `object`.
void serialize_solutions(nlohmann::json& object, std::span<const chat_store::ChatSolution> list);

}  // namespace lorvex::gui
