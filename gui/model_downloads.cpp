// The shared download state: see model_downloads.h.
#include "gui/model_downloads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace lorvex::gui {

// The returned flag is the object the slot keeps too, so raising it through the slot reaches the
// downloader, and the downloader's copy stays valid after the slot is cleared. Testing the slot
// and the removals under the same lock is what makes a claim and a removal exclude each other.
std::shared_ptr<std::atomic<bool>> ModelDownloadState::try_fill_slot(std::string label) {
  std::lock_guard lock(slot_mutex_);
  if (slot_ || removing_.contains(label)) return nullptr;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  slot_ = DownloadSlotContent{std::move(label), cancel};
  return cancel;
}

void ModelDownloadState::relabel_slot(std::string label) {
  std::lock_guard lock(slot_mutex_);
  if (slot_) slot_->label = std::move(label);
}

void ModelDownloadState::clear_slot() {
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

std::optional<std::string> ModelDownloadState::slot_label() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_) return std::nullopt;
  return slot_->label;
}

// Raising the flag does not free the slot: it stays occupied until `clear_slot`, so no second
// download can start while the cancelled one winds down.
bool ModelDownloadState::cancel_running() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_ || !slot_->cancel) return false;
  slot_->cancel->store(true);
  return true;
}

bool ModelDownloadState::cancel_running_with_prefix(std::string_view prefix) const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_ || !slot_->cancel || !slot_->label.starts_with(prefix)) return false;
  slot_->cancel->store(true);
  return true;
}

bool ModelDownloadState::begin_removal(const std::string& label) {
  std::lock_guard lock(slot_mutex_);
  if (slot_ && slot_->label == label) return false;
  return removing_.insert(label).second;
}

void ModelDownloadState::end_removal(const std::string& label) {
  std::lock_guard lock(slot_mutex_);
  removing_.erase(label);
}

// Both counts change under one lock, so a reader cannot pair the bytes of one update with the
// total of another.
void ModelDownloadState::set_progress(std::uint64_t downloaded, std::uint64_t total) {
  std::lock_guard lock(progress_mutex_);
  progress_ = {downloaded, total};
}

std::pair<std::uint64_t, std::uint64_t> ModelDownloadState::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void ModelDownloadState::set_chat_failure(std::optional<ChatModelFailure> failure) {
  std::lock_guard lock(chat_failure_mutex_);
  chat_failure_ = std::move(failure);
}

std::optional<ChatModelFailure> ModelDownloadState::chat_failure() const {
  std::lock_guard lock(chat_failure_mutex_);
  return chat_failure_;
}

void ModelDownloadState::set_rag_failure(std::optional<std::string> message) {
  std::lock_guard lock(rag_failure_mutex_);
  rag_failure_ = std::move(message);
}

std::optional<std::string> ModelDownloadState::rag_failure() const {
  std::lock_guard lock(rag_failure_mutex_);
  return rag_failure_;
}

bool ThrottleCell::pass(std::chrono::steady_clock::time_point now,
                        std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // With an interval of 100 ms and a last pass at 1000 ms, 1050 is refused and 1100 passes. A
  // refused call leaves `last_` alone, so frequent calls cannot push the next pass back.
  if (last_ && (now < *last_ || now - *last_ < interval)) return false;
  last_ = now;
  return true;
}

void ThrottleCell::reset() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

bool start_detached_thread(std::string name, std::function<void()> body) {
  // Linux refuses a longer thread name outright instead of cutting it: "lorvex-model-warmup" is
  // set as "lorvex-model-wa".
  if (name.size() > 15) name.resize(15);
  try {
    // The catch below covers the creation of the thread, not its run: an exception that leaves
    // `body` ends the process.
    std::thread([name = std::move(name), body = std::move(body)] {
      (void)pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace lorvex::gui
