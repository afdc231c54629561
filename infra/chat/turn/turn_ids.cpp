// The ids of a turn; see the header.
#include "infra/chat/turn/turn_ids.h"

#include "core/base/stable_uuid.h"
#include "infra/common/ids.h"

namespace lorvex::chat_turn {

std::string turn_request_id(std::string_view job_request_id) {
  // With an empty job id, each call gives a different UUID, so a turn must keep one result and
  // derive its other ids from that.
  return job_request_id.empty() ? common::new_uuid_v4() : std::string(job_request_id);
}

std::string turn_call_id(std::string_view request_id, std::string_view step) {
  return base::derive_stable_uuid(request_id, "turn", step);
}

std::string turn_trace_id(std::string_view request_id) {
  // An id shorter than 8 characters is returned whole, and an empty one gives an empty string;
  // substr from position 0 cannot throw.
  return std::string(request_id.substr(0, 8));
}

}  // namespace lorvex::chat_turn
