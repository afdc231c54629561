// The task views' extra reads; see agent_task_reads.h.
#include "infra/chat/agent/agent_task_reads.h"

#include <nlohmann/json.hpp>

#include "infra/chat/store/solutions.h"
#include "infra/sqlite/statement.h"

namespace lorvex::chat_agent {

// Fetches stored rows in a short block that holds the database handle, then decodes or parses them
// after that block ends. Both loaders copy what they need into a local declared outside the block,
// so JSON parsing and row decoding don't keep the handle. Database failures come back as a
// VaultError, while an absent or unparsable outline counts as an empty result.
std::expected<std::map<std::string, std::vector<chat_store::ChatSolution>>, vault::VaultError>
load_task_solutions(vault::Vault& vault, std::span<const std::string> task_ids) {
  std::map<std::string, std::vector<chat_store::ChatSolution>> out;
  if (task_ids.empty()) return out;
  std::string placeholders;
  // Three ids give "?,?,?"; an id listed twice still matches its rows once.
  for (std::size_t i = 0; i < task_ids.size(); ++i) placeholders += i ? ",?" : "?";
  std::vector<chat_store::SolutionRow> rows;
  {
    auto db = vault.lock_db();
    // Only the placeholders are generated; every id is bound.
    auto st = db->prepare("SELECT " + std::string(chat_store::SOLUTION_COLUMNS) +
                          " FROM chat_solution WHERE task_id IN (" + placeholders +
                          ") ORDER BY task_id, number");
    if (!st) return std::unexpected(vault::db_error(std::move(st.error())));
    // SQLite numbers parameters from 1, hence i + 1 for task_ids[i].
    for (std::size_t i = 0; i < task_ids.size(); ++i) {
      if (auto b = st->bind_text(static_cast<int>(i + 1), task_ids[i]); !b) {
        return std::unexpected(vault::db_error(std::move(b.error())));
      }
    }
    auto collected = chat_store::collect_solution_rows(*st);
    if (!collected) return std::unexpected(std::move(collected.error()));
    rows = std::move(*collected);
  }
  // One row that fails to decode fails the whole load, with no partial map returned.
  for (auto& row : rows) {
    auto decoded = chat_store::decode_solution_row(std::move(row));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto& [message_id, task_id, solution] = *decoded;
    // Rows arrive sorted by number, so appending keeps that order; a task without solutions gets
    // no key.
    out[task_id].push_back(std::move(solution));
  }
  return out;
}

std::expected<std::optional<DeckSummary>, vault::VaultError> load_deck_summary(
    vault::Vault& vault, std::string_view task_id) {
  std::optional<std::string> outline;
  {
    auto db = vault.lock_db();
    auto text =
        db->query_optional_text("SELECT outline FROM agent_deck_draft WHERE task_id = ?1", task_id);
    if (!text) return std::unexpected(vault::db_error(std::move(text.error())));
    outline = std::move(*text);
  }
  if (!outline) return std::optional<DeckSummary>{};
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(*outline, nullptr, false);
  if (doc.is_discarded()) return std::optional<DeckSummary>{};
  DeckSummary deck;
  // Valid JSON that isn't an object, such as [], still returns a deck, with an empty title and no
  // pages.
  if (doc.is_object()) {
    if (auto t = doc.find("title"); t != doc.end() && t->is_string()) deck.title = *t;
    if (auto s = doc.find("slides"); s != doc.end() && s->is_array()) {
      for (const auto& slide : *s) {
        std::string title;
        if (slide.is_object()) {
          if (auto t = slide.find("title"); t != slide.end() && t->is_string()) title = *t;
        }
        // An untitled or malformed slide adds an empty string, so pages keeps one entry per slide,
        // in order.
        deck.pages.push_back(std::move(title));
      }
    }
  }
  return std::optional<DeckSummary>(std::move(deck));
}

}  // namespace lorvex::chat_agent
