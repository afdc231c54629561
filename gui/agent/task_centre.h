// The task centre: every background job of the open vault as one flat list of task views with
// status, blocker and next step (import, OCR, cleaning and agent tasks here; the push, download,
// indexing and hardware rows are not listed by this build), and the pure rule that
// classifies a status and error code into a blocker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::gui {

struct TaskBlocker {
  std::string category;  // none, credentials, vault, network, remote_index, quality,
                         // user_confirmation, provider, unknown
  std::string explanation_key;
  std::string next_step_key;
  bool operator==(const TaskBlocker&) const = default;
};

TaskBlocker classify_task_blocker(std::string_view status,
                                  const std::optional<std::string>& error_code);

}  // namespace lorvex::gui
