// The records that the command table's argument rules answer (see gui/command_list.def), named
// once so that a row and a body that checks the same thing later (after the vault was looked
// at) answer the same record.
#pragma once

#include "gui/argument_rules.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {

// INVALID_INPUT with `message_key` and the shared next step (as `invalid_input_error`).
constexpr ArgError invalid_input_arg(std::string_view message_key) {
  return {"INVALID_INPUT", message_key, "error.invalid_input_next_step", false};
}

inline constexpr ArgError kDocumentIdRequired =
    invalid_input_arg(i18n::keys::backend::error::invalid_input_0c45dc1afb);
inline constexpr ArgError kSourceIdRequired =
    invalid_input_arg(i18n::keys::backend::error::invalid_input_0c41a4234e);
inline constexpr ArgError kSourceIdsRequired =
    invalid_input_arg(i18n::keys::backend::error::invalid_input_71a0326c26);
inline constexpr ArgError kCategoryIdRequired =
    invalid_input_arg("backend.operation.category_not_found");
inline constexpr ArgError kAssetNameRequired =
    invalid_input_arg("gui.docs.error.asset_name_required");
inline constexpr ArgError kTitleRequired = invalid_input_arg("gui.docs.error.title_required");
// The cover commands refuse a blank document id as an invalid editor request.
inline constexpr ArgError kCoverRequestInvalid = {
    "INVALID_INPUT", i18n::keys::backend::error::editor_invalid_request_1d5378973b,
    i18n::keys::backend::next::editor_invalid_request_ad025afe03, false};
// A path the shell cannot show.
inline constexpr ArgError kInvalidPath = {"INVALID_PATH", "backend.error.invalid_input",
                                          "backend.next.check_input", false};

}  // namespace lorvex::gui
