// Solved questions of an answer (`chat_solution`): one row per question number, owned by an
// assistant message, by an agent task, or by both once the task's result message exists.
//
// The tool runner and the task agent write the rows; this file reads them. Rows owned only by a
// running task (`message_id` NULL) are invisible to the message loaders.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "infra/chat/store/message_scope.h"
#include "infra/chat/store/row_reading.h"
#include "infra/sqlite/statement.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_store {

enum class SolutionSource : std::uint8_t { kb = 0, web = 1, attachment = 2, model = 3 };

// "kb", "web", "attachment", "model".
std::string_view solution_source_text(SolutionSource source);

struct SolutionOption {
  std::string key;  // the option letter, e.g. "A"
  std::string text;
  bool operator==(const SolutionOption&) const = default;
};

struct SolutionRef {
  std::string label;  // "[n]" or "[Wn]" as shown in the answer
  std::string title;
  bool operator==(const SolutionRef&) const = default;
};

struct ChatSolution {
  std::uint32_t number = 0;  // 1 to 200
  std::string question;
  std::vector<SolutionOption> options;
  std::string answer;
  std::string explanation;
  SolutionSource source = SolutionSource::model;
  std::vector<SolutionRef> refs;
  bool operator==(const ChatSolution&) const = default;
};

// The column list of every statement that reads solutions.
inline constexpr std::string_view SOLUTION_COLUMNS =
    "COALESCE(message_id, ''), COALESCE(task_id, ''), number, question, options_json, answer, "
    "explanation, source, refs_json";

struct SolutionRow {
  std::string message_id;  // empty when NULL
  std::string task_id;     // empty when NULL
  std::uint32_t number = 0;
  std::string question;
  std::string options_json;
  std::string answer;
  std::string explanation;
  std::string source;
  std::string refs_json;
};

// Reads the nine SOLUTION_COLUMNS of every remaining row of a running statement.
std::expected<std::vector<SolutionRow>, VaultError> collect_solution_rows(sqlite::Statement& st);

// Decodes the options, references and source: (message id, task id, solution), or the
// integrity errors "solution payload is malformed: ..." and "unknown solution source '...'".
std::expected<std::tuple<std::string, std::string, ChatSolution>, VaultError> decode_solution_row(
    SolutionRow row);

// The solutions of every message in scope, ascending by number per message. A scope without a
// step condition (history) gives an empty map without a query.
std::expected<ChildMap<ChatSolution>, VaultError> load_message_solutions(vault::Vault& vault,
                                                                         const MessageScope& scope);

}  // namespace lorvex::chat_store
