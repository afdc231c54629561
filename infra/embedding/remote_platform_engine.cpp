// The platform engine. Invariants: the scope and query-id slots are copied in and out under
// their own mutexes and never held across a request; the journal row of a chunk walks pending,
// in_flight, then succeeded or failed; at most two attempts are made per chunk, the second only
// after an "already completed" answer and under a new attempt id.
#include "infra/embedding/remote_platform_engine.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "infra/common/ids.h"
#include "infra/embedding/remote_embedding.h"
#include "infra/embedding/remote_platform_session.h"
#include "infra/trace/log_appender.h"

namespace lorvex::embedding {
namespace {

// Passed with the batch key to both the find and the reset call, so the two must keep using the
// same pair to reach the same journal entry.
constexpr std::string_view kJournalKind = "embedding";

// Only error goes back to the caller. The other two fields steer the resend and the log line, and
// http_status stays empty when no HTTP error was reported.
struct AttemptError {
  EngineError error;
  std::optional<std::uint16_t> http_status;
  bool already_completed = false;
};

AttemptError attempt_error(std::string_view code, bool retryable) {
  return AttemptError{EngineError{std::string(code), retryable}, std::nullopt, false};
}

// Makes one request and maps each way it can fail to an AttemptError. It writes neither journal
// nor log, which lets the journaled worker and the journal-free embed_query share it.
std::expected<std::vector<Vector>, AttemptError> send_platform_embedding_request(
    const PlatformClient& session, std::string_view catalog_id, std::span<const std::string> texts,
    std::string_view attempt_id, std::uint64_t dimensions) {
  std::string body;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["attemptId"] = attempt_id;
    doc["catalogId"] = catalog_id;
    doc["inputs"] = nlohmann::json::array();
    for (const auto& t : texts) doc["inputs"].push_back(t);
    // dump() throws on text that is not valid UTF-8, so such a chunk ends here as a non-retryable
    // error before anything is sent.
    body = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(attempt_error(kRagEmbeddingConfigInvalid, false));
  }
  auto reply = platform_json_call(session, "POST", kPlatformEmbeddingsPath, body);
  if (!reply) {
    AttemptError e = attempt_error(kRagEmbeddingRequestFailed, reply.error().retryable);
    e.http_status = reply.error().http_status;
    // The outcome has to be classified here because the platform's own error is not passed on.
    e.already_completed =
        classify_platform_outcome(reply.error()) == PlatformOutcome::already_completed;
    return std::unexpected(std::move(e));
  }
  auto vectors =
      parse_embedding_response(reply->body, texts.size(), static_cast<std::size_t>(dimensions));
  // The exchange itself succeeded here, so no status is kept and the log line ends in http=none.
  if (!vectors) return std::unexpected(AttemptError{vectors.error(), std::nullopt, false});
  return std::move(*vectors);
}

// Best effort: a missing folder or a failed append is ignored, so logging cannot change the result
// of a chunk.
void log_failed_attempt(std::size_t chunk_no, const AttemptError& e) {
  auto folder = trace::logs_dir();
  if (!folder) return;
  // An already completed answer carries the general request error code, so the log names it
  // separately to keep the two apart.
  const std::string code = e.already_completed ? "request.already_completed" : e.error.code;
  const std::string status = e.http_status ? std::to_string(*e.http_status) : "none";
  const std::string line =
      fmt::format("[{}] platform embedding batch {} failed: code={} http={}",
                  trace::local_log_time(std::chrono::system_clock::now()), chunk_no, code, status);
  (void)trace::append_log_line(*folder, "lorvex.log", line);
}

}  // namespace

std::string platform_batch_key(std::string_view scope, std::uint64_t chunk_no,
                               std::span<const std::string> texts) {
  base::Blake3Hasher hasher;
  hasher.update(scope);
  std::uint8_t number[8];
  // Shifting fixes the byte order whatever the host: chunk 258 gives 02 01 and then six zero
  // bytes. Another layout would change the keys, and existing journal entries would no longer be
  // found.
  for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(chunk_no >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(number, 8));
  for (const auto& text : texts) {
    // The zero byte marks where a text starts, so {"ab", "c"} and {"a", "bc"} hash differently.
    const std::uint8_t zero = 0;
    hasher.update(std::span<const std::uint8_t>(&zero, 1));
    hasher.update(text);
  }
  const base::Blake3Digest digest = hasher.finalize();
  return "index:" + base::to_hex(digest);
}

PlatformEmbeddingEngine::PlatformEmbeddingEngine(EmbeddingIdentity identity, std::string catalog_id,
                                                 std::uint64_t dimensions)
    : identity_(std::move(identity)), catalog_id_(std::move(catalog_id)), dimensions_(dimensions) {}

// The scope stays in place for later batches until it is set again. An empty string counts as a
// scope; the space id is used only if none was ever set.
void PlatformEmbeddingEngine::set_batch_scope(std::string_view scope) {
  std::lock_guard lock(scope_mutex_);
  batch_scope_ = std::string(scope);
}

void PlatformEmbeddingEngine::set_query_request_id(std::string_view request_id) {
  std::lock_guard lock(query_id_mutex_);
  query_request_id_ = std::string(request_id);
}

std::expected<std::vector<Vector>, EngineError> PlatformEmbeddingEngine::platform_embedding_worker(
    std::size_t chunk_no, std::span<const std::string> texts) {
  std::string scope;
  {
    std::lock_guard lock(scope_mutex_);
    scope = batch_scope_.value_or(identity_.space_id);
  }
  const std::string key = platform_batch_key(scope, chunk_no, texts);
  // Taken once, so both attempts and their journal updates use the same session even if another is
  // installed meanwhile.
  SharedPlatformClient session = current_platform_session();
  if (!session) return std::unexpected(catalog::engine_error(kRagEmbeddingLoginRequired));

  std::string attempt_id;
  if (session->journal) {
    auto id = session->journal->find_or_create_platform_request(kJournalKind, key);
    // Without a journal id the chunk is not sent at all.
    if (!id) return std::unexpected(catalog::engine_error(kRagEmbeddingRequestFailed));
    attempt_id = std::move(*id);
  } else {
    attempt_id = common::new_uuid_v4();
  }

  // The first pass can end in a result, an error or a new id; the second always returns, because
  // retried is then true.
  for (bool retried = false;; retried = true) {
    // Set before sending, so a crash during the request leaves the entry in this state. The call
    // is also made when the session has no journal.
    journal_set_state(*session, attempt_id, PlatformRequestState::in_flight);
    auto vectors =
        send_platform_embedding_request(*session, catalog_id_, texts, attempt_id, dimensions_);
    // The old attempt gets its final state before the reset below gives the key a new id.
    journal_set_state(*session, attempt_id,
                      vectors ? PlatformRequestState::succeeded : PlatformRequestState::failed);
    if (vectors) return std::move(*vectors);
    const AttemptError& e = vectors.error();
    log_failed_attempt(chunk_no, e);
    if (!e.already_completed) return std::unexpected(e.error);
    if (retried) return std::unexpected(catalog::engine_error(kRagEmbeddingRequestFailed));
    if (session->journal) {
      // A plain find would return the completed id again; the reset makes the key yield a fresh
      // one.
      auto id = session->journal->reset_platform_request(kJournalKind, key);
      if (!id) return std::unexpected(catalog::engine_error(kRagEmbeddingRequestFailed));
      attempt_id = std::move(*id);
    } else {
      attempt_id = common::new_uuid_v4();
    }
  }
}

// An empty batch succeeds with no vectors, even without a session, since the worker that checks
// for one is not reached.
std::expected<std::vector<Vector>, EngineError> PlatformEmbeddingEngine::embed_batch(
    std::span<const std::string> texts, const std::atomic<bool>& cancel) {
  return embed_in_chunks(texts, cancel,
                         [this](std::size_t chunk_no, std::span<const std::string> chunk) {
                           return platform_embedding_worker(chunk_no, chunk);
                         });
}

std::expected<Vector, EngineError> PlatformEmbeddingEngine::embed_query(std::string_view text) {
  std::string attempt_id;
  {
    std::lock_guard lock(query_id_mutex_);
    attempt_id = query_request_id_.value_or("");
  }
  // An empty stored id counts as unset. A stored id is not cleared by use.
  if (attempt_id.empty()) attempt_id = common::new_uuid_v4();
  SharedPlatformClient session = current_platform_session();
  if (!session) return std::unexpected(catalog::engine_error(kRagEmbeddingLoginRequired));
  const std::string one[] = {std::string(text)};
  auto vectors =
      send_platform_embedding_request(*session, catalog_id_, one, attempt_id, dimensions_);
  if (!vectors) {
    if (vectors.error().already_completed) {
      return std::unexpected(catalog::engine_error(kRagEmbeddingRequestFailed));
    }
    return std::unexpected(vectors.error().error);
  }
  // Guards the back() call below, which needs at least one vector.
  if (vectors->empty()) return std::unexpected(catalog::engine_error(kRagEmbeddingResponseInvalid));
  Vector v = std::move(vectors->back());
  if (auto ok = normalize_vector(v); !ok) return std::unexpected(ok.error());
  return v;
}

}  // namespace lorvex::embedding
