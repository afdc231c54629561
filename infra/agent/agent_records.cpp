// Agent task and delivery records: the stored texts of their states and the rules over them; see
// agent_records.h.
#include "infra/agent/agent_records.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace lorvex::agent {
namespace {

// Each table lists the stored texts in the order of the enum's values.
constexpr std::array<std::string_view, 7> kTaskStatusTexts = {
    "queued", "planning", "running", "suspended", "completed", "failed", "cancelled"};
// The arrays' explicit sizes must grow with the enums: a new enumerator without a text of its own
// makes the `*_text` function throw.
constexpr std::array<std::string_view, 3> kSuspendReasonTexts = {"ask", "paused", "interrupted"};
// Position is meaning here: index 3 holds "waiting_input" because DeliveryState::waiting_input is
// 3. Reordering the enum or the table alone would make stored rows read back as a different state.
constexpr std::array<std::string_view, 8> kDeliveryStateTexts = {
    "pending",     "queued", "running",   "waiting_input",
    "interrupted", "failed", "cancelled", "succeeded"};
constexpr std::array<std::string_view, 5> kDeliveryKindTexts = {"image", "video", "pptx", "pdf",
                                                                "revise_pptx"};

// Linear search whose hit index is cast straight to the enum, which works because the enums number
// their values from 0 without gaps. The comparison is exact, so case and trailing spaces matter.
template <class Enum, std::size_t N>
std::optional<Enum> from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

// at() is bounds-checked, so a number cast to the enum from outside its range throws
// std::out_of_range and does not read past the table.
std::string_view agent_task_status_text(AgentTaskStatus status) {
  return kTaskStatusTexts.at(static_cast<std::size_t>(status));
}
std::optional<AgentTaskStatus> agent_task_status_from_text(std::string_view text) {
  return from_text<AgentTaskStatus>(kTaskStatusTexts, text);
}
std::string_view suspend_reason_text(SuspendReason reason) {
  return kSuspendReasonTexts.at(static_cast<std::size_t>(reason));
}
std::optional<SuspendReason> suspend_reason_from_text(std::string_view text) {
  return from_text<SuspendReason>(kSuspendReasonTexts, text);
}
std::string_view delivery_state_text(DeliveryState state) {
  return kDeliveryStateTexts.at(static_cast<std::size_t>(state));
}
std::optional<DeliveryState> delivery_state_from_text(std::string_view text) {
  return from_text<DeliveryState>(kDeliveryStateTexts, text);
}
std::string_view delivery_kind_text(DeliveryKind kind) {
  return kDeliveryKindTexts.at(static_cast<std::size_t>(kind));
}
std::optional<DeliveryKind> delivery_kind_from_text(std::string_view text) {
  return from_text<DeliveryKind>(kDeliveryKindTexts, text);
}

// Works in two steps: first collect the ids that can no longer lead to a success, directly or
// through a chain of pending items, then look for an item outside that set which still has work
// ahead.
bool has_open_deliveries(const std::vector<DeliveryItem>& items) {
  std::set<std::string, std::less<>> blocked;
  for (const auto& i : items) {
    if (i.state == DeliveryState::interrupted || i.state == DeliveryState::failed ||
        i.state == DeliveryState::cancelled) {
      blocked.insert(i.id);
    }
  }
  // Grow the blocked set through pending items until it stops changing.
  for (bool changed = true; changed;) {
    // Items may be listed before the ones they depend on, so one pass is not enough. With c after
    // b after a failed a, listed as c, b, a, the first pass blocks b, the second blocks c and the
    // third changes nothing.
    changed = false;
    for (const auto& i : items) {
      // Skipping ids already blocked is what ends the loop: each repeat needs a newly added id,
      // and the list has a finite number of them.
      if (i.state != DeliveryState::pending || blocked.contains(i.id)) continue;
      for (const auto& d : i.depends_on) {
        if (blocked.contains(d)) {
          blocked.insert(i.id);
          changed = true;
          break;
        }
      }
    }
  }
  for (const auto& i : items) {
    if (i.state == DeliveryState::queued || delivery_in_turn(i.state)) return true;
    if (i.state == DeliveryState::pending && !blocked.contains(i.id)) return true;
  }
  return false;
}

// The succeeded ids are gathered in a pass of their own, so a dependency may stand later in the
// list than the item that waits for it.
std::vector<std::string> ready_deliveries(const std::vector<DeliveryItem>& items) {
  std::set<std::string, std::less<>> succeeded;
  for (const auto& i : items) {
    if (i.state == DeliveryState::succeeded) succeeded.insert(i.id);
  }
  std::vector<std::string> ready;
  for (const auto& i : items) {
    if (i.state != DeliveryState::pending) continue;
    // Starts true, so an item without dependencies is ready at once.
    bool all = true;
    for (const auto& d : i.depends_on) all = all && succeeded.contains(d);
    if (all) ready.push_back(i.id);
  }
  return ready;
}

bool delivery_retryable(DeliveryState state) {
  return state == DeliveryState::failed || state == DeliveryState::interrupted ||
         state == DeliveryState::pending;
}

// A failed item is left out, so cancel_task_deliveries leaves it failed and it can still be
// retried.
bool delivery_cancellable(DeliveryState state) {
  return state == DeliveryState::pending || state == DeliveryState::queued ||
         delivery_in_turn(state) || state == DeliveryState::interrupted;
}

bool delivery_in_turn(DeliveryState state) {
  return state == DeliveryState::running || state == DeliveryState::waiting_input;
}

std::uint64_t plan_progress(std::string_view plan_json) {
  // The last argument turns exceptions off: unreadable text gives a discarded value, which is not
  // an object and so ends in 0 below.
  auto plan = nlohmann::json::parse(plan_json, nullptr, false);
  if (!plan.is_object() || !plan.contains("phases") || !plan["phases"].is_array()) return 0;
  std::uint64_t all = 0, done = 0;
  for (const auto& phase : plan["phases"]) {
    // A phase of the wrong shape is skipped whole and adds nothing to either count. contains()
    // must come before the lookup, since operator[] on a const object requires the key to exist.
    if (!phase.is_object() || !phase.contains("items") || !phase["items"].is_array()) continue;
    for (const auto& item : phase["items"]) {
      ++all;
      // A comparison, not value(): a status of another type counts as not completed.
      if (item.is_object() && item.contains("status") && item["status"] == "completed") ++done;
    }
  }
  // Multiplying before dividing keeps the integer result useful: 1 of 3 gives 100 / 3 = 33, while
  // 1 / 3 first would give 0. Rounding down means 100 appears only when every counted item is
  // completed.
  return all == 0 ? 0 : done * 100 / all;
}

bool agent_task_active(AgentTaskStatus status) {
  return status == AgentTaskStatus::queued || status == AgentTaskStatus::planning ||
         status == AgentTaskStatus::running || status == AgentTaskStatus::suspended;
}

}  // namespace lorvex::agent
