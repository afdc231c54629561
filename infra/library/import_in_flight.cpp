// The in-flight record of an import: see import_in_flight.h.
#include "infra/library/import_in_flight.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "infra/library/rejections.h"

namespace lorvex::library {
namespace {

using vault::VaultError;

// One mutex for every record write of the process, and the task ids of the runs still going.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<std::string>& live_tasks() {
  static std::unordered_set<std::string> tasks;  // guarded by record_mutex()
  return tasks;
}

// Takes the mutex itself, and std::mutex is not recursive, so it must not be called with
// record_mutex() held.
bool is_live(const std::string& task_id) {
  std::lock_guard lock(record_mutex());
  return live_tasks().contains(task_id);
}

// The ids of an `in_flight` text; anything that is not an array of strings counts as none.
std::vector<std::string> parse_ids(std::string_view text) {
  std::vector<std::string> out;
  try {
    const auto value = nlohmann::json::parse(text);
    if (!value.is_array()) return {};
    for (const auto& v : value) {
      // One element of another type discards the whole list: ["a", 5] yields no ids, not "a".
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  // Duplicates must go because each id in a row counts as one death: ["s", "s"] would otherwise
  // reach the limit of two after a single one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// No ids give no text instead of "[]", in line with the IS NOT NULL filter of dead_rows().
std::optional<std::string> ids_text(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  // The replace handler substitutes invalid UTF-8; the default one would throw.
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct RowRecord {
  std::string task_id;
  std::vector<std::string> ids;
};

// The records of the rows of runs that are over (not live in this process): those still
// 'running' (the runs that just died), or with `running_only` false those 'interrupted' too.
std::expected<std::vector<RowRecord>, VaultError> dead_rows(sqlite::Connection& conn,
                                                            bool running_only) {
  auto st = conn.prepare(
      running_only ? "SELECT id, in_flight FROM import_task WHERE status='running' AND "
                     "in_flight IS NOT NULL ORDER BY created_at, id"
                   : "SELECT id, in_flight FROM import_task WHERE status IN "
                     "('running','interrupted') AND in_flight IS NOT NULL ORDER BY created_at, id");
  if (!st) return std::unexpected(vault::db_error(std::move(st.error())));
  std::vector<RowRecord> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(vault::db_error(std::move(step.error())));
    if (!*step) break;
    RowRecord row{st->column_text(0), parse_ids(st->column_text_view(1))};
    // Ids of a live run are being worked on right now and are no sign of a death.
    if (!row.ids.empty() && !is_live(row.task_id)) rows.push_back(std::move(row));
  }
  return rows;
}

// How many deaths each source still not parsed was in flight at.
std::expected<std::unordered_map<std::string, int>, VaultError> deaths_by_source(
    sqlite::Connection& conn) {
  // Interrupted rows are included so that deaths of earlier runs keep counting: "s" in one
  // interrupted and one dead running row makes 2.
  auto rows = dead_rows(conn, false);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::string, int> deaths;
  for (const RowRecord& row : *rows) {
    for (const std::string& id : row.ids) ++deaths[id];
  }
  // A source that has since been parsed is cleared of all its deaths. erase() returns the next
  // iterator, so the loop advances in either branch.
  for (auto it = deaths.begin(); it != deaths.end();) {
    auto parsed = conn.query_int64("SELECT EXISTS(SELECT 1 FROM parsed_source WHERE source_id=?1)",
                                   it->first);
    if (!parsed) return std::unexpected(vault::db_error(std::move(parsed.error())));
    it = *parsed != 0 ? deaths.erase(it) : std::next(it);
  }
  return deaths;
}

}  // namespace

std::expected<InFlightHistory, VaultError> load_in_flight_history(sqlite::Connection& conn) {
  auto deaths = deaths_by_source(conn);
  if (!deaths) return std::unexpected(std::move(deaths.error()));
  InFlightHistory history;
  // One death makes a suspect, two or more a stopped source; no id is in both sets.
  for (const auto& [id, n] : *deaths) (n >= 2 ? history.stopped : history.suspects).insert(id);
  return history;
}

// Call this while the dead rows are still 'running': once they are 'interrupted', no failure is
// added to them. A second call before that change would add the same failures again. It opens no
// transaction, so a caller that needs all or nothing must hold one.
std::expected<std::vector<std::string>, VaultError> settle_dead_in_flight(
    sqlite::Connection& conn) {
  auto deaths = deaths_by_source(conn);
  if (!deaths) return std::unexpected(std::move(deaths.error()));
  // Deaths are counted over both statuses, but only the rows that just died are changed, so older
  // rows are not charged twice.
  auto rows = dead_rows(conn, true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> marked;
  for (const RowRecord& row : *rows) {
    nlohmann::json details = nlohmann::json::array();
    for (const std::string& id : row.ids) {
      const auto it = deaths->find(id);
      if (it == deaths->end() || it->second < 2) continue;
      auto document = conn.query_optional_text(
          "SELECT document_id FROM local_document_source WHERE source_id=?1 ORDER BY created_at "
          "LIMIT 1",
          id);
      if (!document) return std::unexpected(vault::db_error(std::move(document.error())));
      // A source without a document is still listed in the row's details; there is just nothing to
      // mark. A source in two dead rows puts its document into the result twice.
      if (*document) {
        auto r = mark_document_failed(conn, **document, vault::ImportFailureCode::PARSER_FAILED);
        if (!r) return std::unexpected(std::move(r.error()));
        marked.push_back(**document);
      }
      details.push_back(
          {{"source_id", id},
           {"code", vault::import_failure_code_text(vault::ImportFailureCode::PARSER_FAILED)},
           {"detail", kStoppedWhileReading}});
    }
    // A row whose sources all died for the first time, or were parsed since, stays untouched.
    if (details.empty()) continue;
    // The count is added while the details are replaced: failed_files 1 with two stopped sources
    // becomes 3, and error_details then holds just those two.
    auto r = conn.execute(
        "UPDATE import_task SET failed_files=failed_files+?2, error_code='PARSE_FAILED', "
        "error_details=?3 WHERE id=?1",
        row.task_id, static_cast<std::int64_t>(details.size()),
        details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!r) return std::unexpected(vault::db_error(std::move(r.error())));
  }
  return marked;
}

InFlightRecorder::InFlightRecorder(vault::Vault& vault, std::string task_id)
    : vault_(vault), task_id_(std::move(task_id)) {
  // The member is inserted because the parameter has been moved from. Registering before the first
  // record is written keeps dead_rows() from taking this run for a dead one.
  std::lock_guard lock(record_mutex());
  live_tasks().insert(task_id_);
}

// An orderly end, also through an exception, clears ids that ended() never removed, so they are
// not counted as deaths later.
InFlightRecorder::~InFlightRecorder() {
  std::lock_guard lock(record_mutex());
  if (!in_flight_.empty()) {
    in_flight_.clear();
    write_locked();
  }
  live_tasks().erase(task_id_);
}

// Must be called before work on the source begins, or a crash in that work would leave no trace of
// it.
void InFlightRecorder::started(const std::string& source_id) {
  std::lock_guard lock(record_mutex());
  in_flight_.push_back(source_id);
  write_locked();
}

// Removes one entry per call, so a source started twice needs two calls; an unknown id removes
// nothing.
void InFlightRecorder::ended(const std::string& source_id) {
  std::lock_guard lock(record_mutex());
  if (auto it = std::find(in_flight_.begin(), in_flight_.end(), source_id);
      it != in_flight_.end()) {
    in_flight_.erase(it);
  }
  write_locked();
}

// The caller holds record_mutex(). Each write replaces the whole list, so the change and its write
// must stay under one lock, or an older list could overwrite a newer one.
void InFlightRecorder::write_locked() {
  auto db = vault_.lock_db();
  (void)db->execute("UPDATE import_task SET in_flight=?2 WHERE id=?1", task_id_,
                    ids_text(in_flight_));
}

}  // namespace lorvex::library
