// Solution rows; see solutions.h.
#include "infra/chat/store/solutions.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/store/payload_json.h"

namespace lorvex::chat_store {
namespace {

namespace pj = payload_json;

// The order matters in both key lists: position 0 becomes the first string of a pair and position
// 1 the second, and the array form of a record is read in the same order.
constexpr std::array<std::string_view, 2> kOptionKeys = {"key", "text"};
constexpr std::array<std::string_view, 2> kRefKeys = {"label", "title"};

// Relies on the column order of SOLUTION_COLUMNS: the two ids at 0 and 1, the number at 2, six
// texts from 3. The JSON columns stay undecoded here, so load_message_solutions parses them only
// after read_all_rows has released the connection.
std::expected<SolutionRow, VaultError> read_solution_row(const sqlite::Statement& st) {
  SolutionRow r;
  std::string* texts[] = {&r.message_id, &r.task_id};
  for (int i = 0; i < 2; ++i) {
    auto t = text_at(st, i);
    if (!t) return std::unexpected(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto number = u32_at(st, 2);
  if (!number) return std::unexpected(std::move(number.error()));
  r.number = *number;
  std::string* rest[] = {&r.question,    &r.options_json, &r.answer,
                         &r.explanation, &r.source,       &r.refs_json};
  // The last pass, i = 5, reads column 8 into `refs_json`. A new text column needs an entry in
  // `rest`, a higher bound and a matching place in SOLUTION_COLUMNS.
  for (int i = 0; i < 6; ++i) {
    auto t = text_at(st, 3 + i);
    if (!t) return std::unexpected(std::move(t.error()));
    *rest[i] = std::move(*t);
  }
  return r;
}

// A JSON array of two-string records: objects with exactly the two keys (`strict`) or with at
// least them, or arrays of exactly two strings.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_pairs(
    std::string_view text, std::span<const std::string_view> keys, bool strict,
    std::string_view what) {
  // Depth 1 applies the rule to the members of the objects inside the array. A second "key" or
  // "label" is refused either way, while a repeated unknown member is refused only when `strict`
  // is set.
  auto parsed = pj::parse(text, pj::RepeatRule{1, keys, strict});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) {
    return std::unexpected(
        fmt::format("invalid type for {} list: {}, expected an array", what, parsed->type_name()));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const std::string where = fmt::format("{} {}", what, i);
    // The minimum of 2 together with two names leaves exactly two values as the only accepted
    // array length. `where` puts the zero-based position into the error, such as "option 0" for
    // the first element.
    auto f = pj::RecordFields::open((*parsed)[i], keys, where,
                                    pj::RecordFields::Form::ObjectOrArray, 2, strict);
    if (!f) return std::unexpected(std::move(f.error()));
    std::array<std::string, 2> values;
    for (std::size_t k = 0; k < 2; ++k) {
      auto v = f->required(k);
      if (!v) return std::unexpected(std::move(v.error()));
      auto s = pj::as_string(**v, keys[k]);
      if (!s) return std::unexpected(std::move(s.error()));
      values[k] = std::move(*s);
    }
    out.emplace_back(std::move(values[0]), std::move(values[1]));
  }
  return out;
}

// Inverts solution_source_text by comparing against each text, exactly and with case, so "KB"
// finds nothing. An enumerator missing from this list would make its stored rows fail to decode.
std::optional<SolutionSource> source_from_text(std::string_view text) {
  for (auto s : {SolutionSource::kb, SolutionSource::web, SolutionSource::attachment,
                 SolutionSource::model}) {
    if (solution_source_text(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace

// These texts are matched against the stored `source` column, so altering one makes rows that hold
// the old text unreadable.
std::string_view solution_source_text(SolutionSource source) {
  switch (source) {
    case SolutionSource::kb:
      return "kb";
    case SolutionSource::web:
      return "web";
    case SolutionSource::attachment:
      return "attachment";
    case SolutionSource::model:
      return "model";
  }
  // Reached only by a value outside the four enumerators, for example one produced by a cast.
  return "model";
}

// Does the stepping of read_all_rows for a statement the caller has already prepared and bound. It
// takes no lock itself, and one failing row discards the rows read so far.
std::expected<std::vector<SolutionRow>, VaultError> collect_solution_rows(sqlite::Statement& st) {
  std::vector<SolutionRow> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) break;
    auto row = read_solution_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Takes the row by value so its strings can be moved into the result. Options are checked first,
// then references, then the source, and the first failure is the one reported.
std::expected<std::tuple<std::string, std::string, ChatSolution>, VaultError> decode_solution_row(
    SolutionRow row) {
  auto options = read_pairs(row.options_json, kOptionKeys, true, "option");
  if (!options) return std::unexpected(solution_payload_malformed(options.error()));
  auto refs = read_pairs(row.refs_json, kRefKeys, false, "reference");
  if (!refs) return std::unexpected(solution_payload_malformed(refs.error()));
  auto source = source_from_text(row.source);
  if (!source) {
    return std::unexpected(VaultError::integrity("unknown solution source '" + row.source + "'"));
  }
  ChatSolution s;
  s.number = row.number;
  s.question = std::move(row.question);
  for (auto& [key, text] : *options) s.options.push_back({std::move(key), std::move(text)});
  s.answer = std::move(row.answer);
  s.explanation = std::move(row.explanation);
  s.source = *source;
  for (auto& [label, title] : *refs) s.refs.push_back({std::move(label), std::move(title)});
  return std::tuple<std::string, std::string, ChatSolution>(std::move(row.message_id),
                                                            std::move(row.task_id), std::move(s));
}

// One row that cannot be decoded fails the load for the whole scope. The task id is dropped, as
// the map is keyed by message alone.
std::expected<ChildMap<ChatSolution>, VaultError> load_message_solutions(
    vault::Vault& vault, const MessageScope& scope) {
  ChildMap<ChatSolution> out;
  if (!scope.step_condition()) return out;
  // The parentheses keep an OR inside the scope's condition from bypassing the NOT NULL test.
  // Without that test, rows owned only by a task would be grouped under an empty message id,
  // because the column list turns NULL into ''.
  const std::string sql = "SELECT " + std::string(SOLUTION_COLUMNS) +
                          " FROM chat_solution WHERE message_id IS NOT NULL AND (" +
                          *scope.step_condition() + ") ORDER BY message_id, number";
  auto rows = read_all_rows<SolutionRow>(vault, sql, read_solution_row, scope.parameter());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (SolutionRow& row : *rows) {
    auto decoded = decode_solution_row(std::move(row));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto& [message_id, task_id, solution] = *decoded;
    // The first row of a message creates its entry, and later rows append in the query's number
    // order.
    out[message_id].push_back(std::move(solution));
  }
  return out;
}

}  // namespace lorvex::chat_store
