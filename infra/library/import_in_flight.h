// What an import is reading, kept on its task row (`import_task.in_flight`, a JSON array of
// source ids, NULL when empty), so that a process that dies in the middle of a file (killed, out
// of memory, a crash inside a parser) leaves a trace that the next import acts on.
//
// While a batch runs under a task id, each worker records a source before it reads the source's
// original and takes it out again once the parse has ended, before the result is handed on to be
// stored: a stored source is never in the array. The array is written whole, under one mutex of
// this process, so writes never overtake each other.
//
// A death names the sources in flight, but not which of them is to blame, nor whether any is: an
// outside kill or a Ctrl+C lands on whatever file happens to be open. So a source is blamed only
// at its second death:
// - in flight at one death of a run (alone or with others), a source is a suspect: every later
//   batch reads it alone, with nothing else in flight, so the next death that finds it in
//   flight names it exactly;
// - in flight at two deaths, it is blamed. The next import (`interrupt_running_import_tasks`)
//   marks its document failed (PARSER_FAILED) and names it on the dead run's row with
//   `kStoppedWhileReading`; every later batch passes over it with that failure instead of
//   reading it again, until it is parsed another way (`source retry`).
// A file that kills every reader thus costs one run more than the first, never more; a file
// that was open by chance when a run was stopped is read again, alone, and imported.
// Only sources still not parsed count; the rows keep their records as the history.
//
// Runs of this process that are still going (their recorders are alive) are never judged: their
// rows are neither settled nor read as history, even when another run marked them interrupted.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/sqlite/connection.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// The detail of the failure given to a source whose reading ended the process.
inline constexpr std::string_view kStoppedWhileReading =
    "the import stopped while reading this file";

// What earlier runs that died left behind, restricted to sources that are still not parsed.
struct InFlightHistory {
  std::unordered_set<std::string> stopped;   // in flight at two deaths: not read again
  std::unordered_set<std::string> suspects;  // in flight at one death: read alone
};

// Reads the 'interrupted' rows (not those of live runs of this process) on a locked connection.
std::expected<InFlightHistory, vault::VaultError> load_in_flight_history(sqlite::Connection& conn);

// Settles the records of the rows still 'running' (runs that died) inside the caller's
// transaction: the sources they make blamed are marked (see above). Returns the documents
// marked failed, for the caller to invalidate once the transaction is committed.
std::expected<std::vector<std::string>, vault::VaultError> settle_dead_in_flight(
    sqlite::Connection& conn);

// Records the sources a batch is reading on the row `task_id`. A failed write is ignored: the
// record helps the next run and never stops this one.
class InFlightRecorder {
 public:
  InFlightRecorder(vault::Vault& vault, std::string task_id);
  ~InFlightRecorder();
  InFlightRecorder(const InFlightRecorder&) = delete;
  InFlightRecorder& operator=(const InFlightRecorder&) = delete;

  void started(const std::string& source_id);
  void ended(const std::string& source_id);

 private:
  void write_locked();  // the caller holds the process's record mutex

  vault::Vault& vault_;
  std::string task_id_;
  std::vector<std::string> in_flight_;
};

}  // namespace lorvex::library
