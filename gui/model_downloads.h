// The shared state of local model and engine downloads: the download slot (at most one model or
// engine download at a time: its label and cancel flag), the live byte counts of the running
// model download, the remembered failures of the last chat and RAG model downloads, and the
// throttle cell that keeps working progress events to one per interval.
//
// Every slot has its own mutex, taken one at a time and never nested; nothing waits while
// holding one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace lorvex::llama {
class LocalEngineSlot;
}

namespace lorvex::gui {

struct DownloadSlotContent {
  std::string label;  // a model id, or "engine:" and a package kind
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct ChatModelFailure {
  std::string model_id;
  std::string message;
};

class ModelDownloadState {
 public:
  // Fills the empty slot with the label and a fresh cancel flag; nothing when it is occupied.
  std::shared_ptr<std::atomic<bool>> try_fill_slot(std::string label);
  // Replaces the label of an occupied slot; an empty slot stays empty.
  void relabel_slot(std::string label);
  void clear_slot();
  std::optional<std::string> slot_label() const;
  // Raises the cancel flag of the running download; false when none runs.
  bool cancel_running() const;
  // The same for a running download whose label begins with `prefix` only.
  bool cancel_running_with_prefix(std::string_view prefix) const;

  // Keeps a download labelled `label` from being claimed while its files are removed: false, and
  // nothing reserved, while such a download runs or another removal of it holds the label. The
  // claim and the removal thus exclude each other. Every reservation ends with `end_removal`.
  bool begin_removal(const std::string& label);
  void end_removal(const std::string& label);

  void set_progress(std::uint64_t downloaded, std::uint64_t total);
  std::pair<std::uint64_t, std::uint64_t> progress() const;

  void set_chat_failure(std::optional<ChatModelFailure> failure);
  std::optional<ChatModelFailure> chat_failure() const;
  void set_rag_failure(std::optional<std::string> message);
  std::optional<std::string> rag_failure() const;

 private:
  mutable std::mutex slot_mutex_;
  std::optional<DownloadSlotContent> slot_;
  std::set<std::string, std::less<>> removing_;
  mutable std::mutex progress_mutex_;
  std::pair<std::uint64_t, std::uint64_t> progress_{0, 0};
  mutable std::mutex chat_failure_mutex_;
  std::optional<ChatModelFailure> chat_failure_;
  mutable std::mutex rag_failure_mutex_;
  std::optional<std::string> rag_failure_;
};

// One event per interval: `pass` is true for the first call and then once at least `interval`
// has passed since the last call that passed (a clock that went backwards does not pass).
class ThrottleCell {
 public:
  bool pass(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval);
  void reset();

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Starts a detached thread running `body`, named `name` (cut to the system's 15 characters);
// false when the thread could not be started.
bool start_detached_thread(std::string name, std::function<void()> body);

}  // namespace lorvex::gui
