// Solutions and artifacts; see tool_solutions.h. The owner column of the statements is one of two
// fixed names, never a caller's text.
#include "infra/chat/tools/tool_solutions.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/chat/store/store_errors.h"
#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::tools {
namespace {

// Compact JSON of two-member objects; the member names sort in their required order ("key" before
// "text", "label" before "title").
template <class Pair, class First, class Second>
std::expected<std::string, std::string> pairs_json(const std::vector<Pair>& items, First first,
                                                   Second second, const char* first_key,
                                                   const char* second_key) {
  // Starting from array() makes an empty vector come out as "[]"; a default json value would be
  // written as "null".
  nlohmann::json list = nlohmann::json::array();
  for (const Pair& item : items) {
    list.push_back({{first_key, item.*first}, {second_key, item.*second}});
  }
  // dump() throws on text that is not valid UTF-8, for example an option with the byte 0xFF.
  // Catching it here turns it into an error value that write_solution can return, so that the
  // transaction ends through its normal error path.
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Needs the caller's write transaction: the old row is deleted before the new one is inserted, and
// only a rollback brings it back if the insert fails. Both payloads are built before the first
// statement, so malformed text is reported without touching this solution's row.
std::expected<void, vault::VaultError> write_solution(sqlite::Connection& conn,
                                                      std::string_view session_id,
                                                      std::string_view owner_column,
                                                      std::string_view owner_id,
                                                      const chat_store::ChatSolution& s) {
  auto options = pairs_json(s.options, &chat_store::SolutionOption::key,
                            &chat_store::SolutionOption::text, "key", "text");
  if (!options) return std::unexpected(chat_store::solution_payload_malformed(options.error()));
  auto refs = pairs_json(s.refs, &chat_store::SolutionRef::label, &chat_store::SolutionRef::title,
                         "label", "title");
  if (!refs) return std::unexpected(chat_store::solution_payload_malformed(refs.error()));
  // A column name cannot be bound as a parameter, so it is joined into the SQL text; every value
  // is bound.
  const std::string owner(owner_column);
  // Deleting nothing is no error, so a first save and a replacement take the same path. If a call
  // holds number 5 twice, the second one removes the row the first has just written.
  if (auto d = conn.execute("DELETE FROM chat_solution WHERE " + owner + " = ?1 AND number = ?2",
                            owner_id, s.number);
      !d) {
    return std::unexpected(vault::db_error(std::move(d.error())));
  }
  // Gives UTC with milliseconds, 24 characters in the form 2024-01-02T03:04:05.678Z. SQLite keeps
  // 'now' constant within a statement, so created_at and updated_at are equal. As a replacement is
  // a new row, it gets a new id and a new created_at as well.
  constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
  const std::string insert =
      "INSERT INTO chat_solution (id, session_id, " + owner +
      ", number, question, options_json, answer, explanation, source, refs_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, " +
      std::string(kNow) + ", " + std::string(kNow) + ")";
  // The arguments follow the column list: owner_id is ?3, for whichever owner column was chosen,
  // and the refs text is ?10.
  if (auto i = conn.execute(insert, common::new_uuid_v4(), session_id, owner_id, s.number,
                            s.question, *options, s.answer, s.explanation,
                            chat_store::solution_source_text(s.source), *refs);
      !i) {
    return std::unexpected(vault::db_error(std::move(i.error())));
  }
  return {};
}

}  // namespace

std::expected<void, vault::VaultError> save_solutions(
    vault::Vault& vault, std::string_view session_id, SolutionOwner owner,
    std::string_view owner_id, std::span<const chat_store::ChatSolution> solutions) {
  // Returns before a transaction is opened, so an empty call succeeds even for a session that does
  // not exist.
  if (solutions.empty()) return {};
  // Every owner other than `message` is written to task_id; a further enumerator would need its
  // own column here.
  const std::string_view owner_column = owner == SolutionOwner::message ? "message_id" : "task_id";
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, vault::VaultError> {
        for (const chat_store::ChatSolution& s : solutions) {
          // The first error leaves the loop and makes the transaction fail. With numbers 7, 0 and
          // 8, where the table refuses 0, number 8 is not tried and the replacement of 7 is
          // undone.
          if (auto w = write_solution(conn, session_id, owner_column, owner_id, s); !w) return w;
        }
        return {};
      });
}

std::expected<AgentArtifact, vault::VaultError> insert_agent_artifact(vault::Vault& vault,
                                                                      std::string_view task_id,
                                                                      std::string_view title,
                                                                      std::string_view content,
                                                                      std::string_view summary) {
  AgentArtifact a;
  a.id = common::new_uuid_v4();
  a.title = std::string(title);
  a.kind = "text";
  a.summary = std::string(summary);
  a.created_at = common::utc_now();
  // Counts characters, not bytes: five Chinese characters take 15 bytes in UTF-8 but count as 5.
  a.char_count = base::utf8_char_count(content);
  // The fields are filled in first, so the lock is not held while they are prepared. It lasts
  // until the function returns, and the single INSERT needs no transaction of its own.
  auto db = vault.lock_db();
  if (auto r = db->execute(
          "INSERT INTO agent_artifact (id, task_id, title, kind, content, summary, char_count, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          a.id, task_id, title, a.kind, content, summary, a.char_count, a.created_at);
      !r) {
    return std::unexpected(vault::db_error(std::move(r.error())));
  }
  // The returned record lacks the content; that is stored only in the table.
  return a;
}

std::string solution_store_error_code(const vault::VaultError& error) {
  using K = vault::VaultError::Kind;
  // Without a default label, compilers can warn about a new kind that has no case here. The return
  // after the switch covers a value outside the listed kinds.
  switch (error.kind()) {
    case K::AlreadyExists:
      return "ALREADY_EXISTS";
    case K::NotFound:
      return "NOT_FOUND";
    case K::Credential:
      return "CREDENTIAL_ERROR";
    case K::Database:
      return "DATABASE_ERROR";
    case K::Integrity:
      return "INTEGRITY_ERROR";
    case K::Io:
      return "IO_ERROR";
    case K::InvalidOperation:
      return error.message();
  }
  return error.message();
}

}  // namespace lorvex::tools
