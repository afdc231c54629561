// The ids of one chat turn. A turn has one request id: the scheduler job's, which the page holds
// and the turn's events and checkpoint carry; a job without one (a direct caller) gets a fresh
// UUID. Every other id the turn needs is derived from it in one way,
// `base::derive_stable_uuid(request id, kind, part)`:
// - a model call's attempt key (`turn_call_id`: kind "turn", the call's step: "0", "1" ... for
//   the answer rounds, "<n>:final" for the last round without tools, "table-plan" for the table
//   planning round) and the query's attempt id at the embedding and rerank engines (step
//   "retrieval"). The platform relay turns an attempt key and the request body into the call's
//   idempotent attempt id, so the repetition of one call within the turn (the model round's retry,
//   a credential renewal) is recognised, and a call of another turn (a retry, a regenerate) never
//   is;
// - a history summary's request id: kind "compact", the summarised text (the turn hands the
//   compaction its request id as the key, `rag::summarize_history`);
// - the decision trace's turn id: the first 8 characters of the request id.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::chat_turn {

// The job's request id; a fresh UUID when it has none.
std::string turn_request_id(std::string_view job_request_id);

// The id of the call `step` of the turn `request_id`.
std::string turn_call_id(std::string_view request_id, std::string_view step);

// The turn id of the decision trace lines.
std::string turn_trace_id(std::string_view request_id);

}  // namespace lorvex::chat_turn
