// The session slot. Invariant: its mutex is held only to copy or swap one reference.
#include "infra/platform_client/platform_session.h"

#include <mutex>

namespace lorvex::platform_client {
namespace {

struct PlatformSessionSlot {
  std::mutex mutex;
  SharedPlatformClient client;
};

PlatformSessionSlot& platform_session_slot() {
  static PlatformSessionSlot slot;
  return slot;
}

}  // namespace

void set_platform_session(SharedPlatformClient client) {
  SharedPlatformClient previous;
  {
    std::lock_guard lock(platform_session_slot().mutex);
    previous = std::exchange(platform_session_slot().client, std::move(client));
  }
  // The previous reference is released outside the lock: dropping the last one may take a while.
}

SharedPlatformClient current_platform_session() {
  std::lock_guard lock(platform_session_slot().mutex);
  return platform_session_slot().client;
}

}  // namespace lorvex::platform_client
