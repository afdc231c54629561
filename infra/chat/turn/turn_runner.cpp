// The turn runner; see the header.
#include "infra/chat/turn/turn_runner.h"

#include <algorithm>

#include "infra/chat/store/attachments.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/store_errors.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/library/blob_sweep.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

// The texts of every row of a one-column statement.
std::expected<std::vector<std::string>, vault::VaultError> text_column(sqlite::Connection& conn,
                                                                       std::string_view sql,
                                                                       std::string_view id) {
  // The sql must take exactly one parameter, since the id is the one value bound. No matching rows
  // gives an empty vector, not an error.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(chat_store::db_error(std::move(st.error())));
  if (auto b = st->bind_all(id); !b)
    return std::unexpected(chat_store::db_error(std::move(b.error())));
  std::vector<std::string> out;
  for (;;) {
    // A failed step drops the rows gathered so far and returns the error, so a caller can't
    // mistake a partial list for a whole one. A step that yields false marks the end of the rows.
    auto step = st->step();
    if (!step) return std::unexpected(chat_store::db_error(std::move(step.error())));
    if (!*step) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// The outcome of a regenerate transaction that ran without a database error. It keeps a refused
// request apart from a storage failure, as the two are reported under different codes.
enum class RegenerateCheck { valid, invalid };

// Runs `turn` with a fresh progress record; a failure keeps its partial answer as a "failed"
// message and is reported.
template <class Turn>
std::expected<void, ChatError> report_turn(ChatServiceContext& context, const ChatTurnJob& job,
                                           ChatTurnSink& sink, Turn&& turn) {
  // The record lives here, outside the turn, and the turn fills it by reference. That is how the
  // partial answer is still at hand after the turn has returned an error.
  TurnProgress progress;
  auto result = turn(progress);
  if (result) return result;
  // A turn that fails before its first answer text leaves no message behind. The result of the
  // append is ignored, so the error that reaches the sink and the caller is the turn's own.
  if (!progress.answer.empty()) {
    (void)chat_store::append_chat_message(*context.vault, job.session_id, chat::ChatRole::assistant,
                                          chat_store::ChatMessageStatus::failed, progress.answer,
                                          {}, {}, {}, {}, std::nullopt);
  }
  sink.emit_chat_error(result.error(), progress.answer);
  return result;
}

// A request whose message its session does not hold: the message's own read error when it
// cannot be read, else CHAT_RETRY_INVALID.
ChatError invalid_question(vault::Vault& vault, const std::string& message_id) {
  // The message is looked up by id alone, without its session. An id that exists nowhere gives the
  // read error, while one that exists but doesn't fit the request gives CHAT_RETRY_INVALID.
  auto message = chat_store::load_chat_message(vault, message_id);
  if (!message) return turn_storage_error(message.error());
  return chat_failure("CHAT_RETRY_INVALID");
}

// The job of a stored question: its text and documents, under the request's id and cancel flag.
ChatTurnJob job_of_question(const TurnRequest& request,
                            const chat_store::ChatMessageRecord& message) {
  // The fields are copied out of the message, so the job doesn't depend on the loaded session,
  // which the caller later moves into the turn.
  ChatTurnJob job;
  job.session_id = request.session_id;
  job.request_id = request.request_id;
  job.text = message.content;
  for (const auto& d : message.documents) {
    chat_store::DocumentAttachmentRecord record;
    record.document_id = d.document_id;
    record.title = d.title;
    record.summary = d.summary;
    record.context = d.context;
    record.truncated = d.truncated;
    job.documents.push_back(std::move(record));
  }
  job.user_message_id = message.id;
  job.cancel_flag = request.cancel_flag;
  job.skip_routing = request.skip_routing;
  return job;
}

// The session's last message, a user message, answered on the session as read for the check.
std::expected<void, ChatError> answer_stored_question(ChatServiceContext& context,
                                                      const TurnRequest& request,
                                                      ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  // Errors returned before report_turn go to the caller alone: the sink gets no error event and no
  // failed message is stored.
  auto loaded = load_turn_session(vault, request.session_id);
  if (!loaded) {
    // An unknown session is treated as a question that doesn't belong to it, so the message
    // decides the code. Other load errors pass through unchanged.
    if (loaded.error().code != "CHAT_SESSION_NOT_FOUND") return std::unexpected(loaded.error());
    return std::unexpected(invalid_question(vault, request.message_id));
  }
  const std::vector<chat_store::ChatMessageRecord>& messages = loaded->messages;
  const auto message = std::find_if(messages.begin(), messages.end(), [&request](const auto& m) {
    return m.id == request.message_id;
  });
  if (message == messages.end()) {
    return std::unexpected(invalid_question(vault, request.message_id));
  }
  // Being in the session is not enough. With user, assistant, user stored, only the third message
  // can be answered; the first is refused although it is a question, because later messages follow
  // it.
  if (messages.back().id != message->id || message->role != chat::ChatRole::user) {
    return std::unexpected(chat_failure("CHAT_RETRY_INVALID"));
  }
  // The job has to be built before the session is moved into the turn below, because `message` and
  // `messages` both point into it and must not be used after that.
  const ChatTurnJob job = job_of_question(request, *message);
  return report_turn(context, job, sink, [&](TurnProgress& progress) {
    return run_loaded_turn(context, job, std::move(*loaded), progress, sink);
  });
}

}  // namespace

std::expected<void, ChatError> run_turn_and_report(ChatServiceContext& context,
                                                   const ChatTurnJob& job, ChatTurnSink& sink) {
  return report_turn(context, job, sink, [&](TurnProgress& progress) {
    return run_chat_turn(context, job, progress, sink);
  });
}

std::expected<void, ChatError> answer_chat_turn(ChatServiceContext& context,
                                                const TurnRequest& request, ChatTurnSink& sink) {
  return answer_stored_question(context, request, sink);
}

std::expected<void, ChatError> retry_chat_turn(ChatServiceContext& context,
                                               const TurnRequest& request, ChatTurnSink& sink) {
  return answer_stored_question(context, request, sink);
}

std::expected<void, ChatError> regenerate_chat_turn(ChatServiceContext& context,
                                                    const TurnRequest& request,
                                                    ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  {
    // The block limits how long the database lock is held: it is released before the write
    // transaction starts.
    auto db = vault.lock_db();
    auto tasks = text_column(*db, "SELECT id FROM agent_task WHERE result_message_id = ?1",
                             request.message_id);
    if (!tasks) return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
    // An ordinary answer has no agent_task row pointing at it, so an empty list lets the request
    // go on.
    if (!tasks->empty()) return std::unexpected(chat_failure("CHAT_REGENERATE_INVALID"));
  }
  // These three carry results out of the transaction: the question to answer again, the position
  // of the removed answer, and the hashes to release once its rows are gone.
  std::string user_id;
  std::int64_t ordinal = 0;
  std::vector<std::string> blobs;
  auto checked = vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<RegenerateCheck, vault::VaultError> {
        auto st = conn.prepare(
            "SELECT id, role FROM chat_message WHERE session_id = ?1 ORDER BY ordinal DESC "
            "LIMIT 2");
        if (!st) return std::unexpected(chat_store::db_error(std::move(st.error())));
        if (auto b = st->bind_all(std::string_view(request.session_id)); !b) {
          return std::unexpected(chat_store::db_error(std::move(b.error())));
        }
        std::vector<std::pair<std::string, std::string>> rows;
        for (;;) {
          auto step = st->step();
          if (!step) return std::unexpected(chat_store::db_error(std::move(step.error())));
          if (!*step) break;
          rows.emplace_back(st->column_text(0), st->column_text(1));
        }
        // Rows come newest first, so rows[0] is the answer and rows[1] its question. For user,
        // assistant, user, assistant the request must name the fourth message, and user_id becomes
        // the third. A session with a single message yields one row and is refused.
        if (rows.size() != 2 || rows[0].first != request.message_id ||
            rows[0].second != "assistant" || rows[1].second != "user") {
          // The refusal is a value, not an error, so it reaches the caller as
          // CHAT_REGENERATE_INVALID instead of passing through turn_storage_error.
          return RegenerateCheck::invalid;  // nothing was written
        }
        user_id = rows[1].first;
        // The ordinal has to be read before the delete, as the row that holds it is about to go.
        // The summary cleanup after the transaction starts from it.
        auto o = conn.query_int64("SELECT ordinal FROM chat_message WHERE id = ?1",
                                  std::string_view(request.message_id));
        if (!o) return std::unexpected(chat_store::db_error(std::move(o.error())));
        ordinal = *o;
        // Both hash lists are read before the message is deleted, so they don't depend on what the
        // delete removes. Image rows that hold their bytes themselves don't match the length test
        // and are left out.
        auto images = text_column(
            conn,
            "SELECT content_hash FROM chat_attachment WHERE message_id = ?1 AND length(data) = 0",
            request.message_id);
        if (!images) return std::unexpected(std::move(images.error()));
        auto pdfs = text_column(conn,
                                "SELECT pdf_hash FROM chat_document_attachment WHERE message_id = "
                                "?1 AND pdf_hash IS NOT NULL",
                                request.message_id);
        if (!pdfs) return std::unexpected(std::move(pdfs.error()));
        auto del = conn.execute("DELETE FROM chat_message WHERE id = ?1",
                                std::string_view(request.message_id));
        if (!del) return std::unexpected(chat_store::db_error(std::move(del.error())));
        auto touch = conn.execute(
            "UPDATE chat_session SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = "
            "?1",
            std::string_view(request.session_id));
        if (!touch) return std::unexpected(chat_store::db_error(std::move(touch.error())));
        blobs = std::move(*images);
        blobs.insert(blobs.end(), pdfs->begin(), pdfs->end());
        return RegenerateCheck::valid;
      });
  if (!checked) return std::unexpected(turn_storage_error(checked.error()));
  if (*checked == RegenerateCheck::invalid) {
    return std::unexpected(chat_failure("CHAT_REGENERATE_INVALID"));
  }
  // Runs after the transaction, when the deleted rows no longer count as references to these
  // hashes.
  library::release_unreferenced_blobs(vault, blobs);
  // If this fails, the old answer is already gone and no new one is made. The question is then the
  // session's last message, which is the state retry_chat_turn accepts.
  if (!chat_store::delete_session_summaries_from(vault, request.session_id, ordinal)) {
    return std::unexpected(chat_failure("CHAT_STORAGE_FAILED"));
  }
  // The copy keeps the request id, the routing choice and the same shared cancel flag, so
  // cancelling the regenerate request also reaches the new turn. Only the message changes, from
  // the answer to its question.
  TurnRequest retry = request;
  retry.message_id = user_id;
  return retry_chat_turn(context, retry, sink);
}

}  // namespace lorvex::chat_turn
