// Tool step rows; see tool_steps.h.
#include "infra/chat/store/tool_steps.h"

#include "infra/common/ids.h"
#include "infra/vault/write_transaction.h"

namespace lorvex::chat_store {
namespace {

// Column values of one row before decoding. status and web_items stay plain text here because
// turning them into an enum or snippets can fail; load_message_tool_steps does that once the rows
// are read.
struct StepRow {
  std::string message_id;
  std::uint32_t ordinal = 0;
  std::uint32_t round = 0;
  std::string tool;
  std::string status;
  std::optional<std::string> reason;
  std::string label;
  std::uint32_t item_count = 0;
  std::optional<std::string> web_items;
};

// The indexes 0 to 8 follow the column order of the SELECT in load_message_tool_steps, so a column
// added or moved there has to change here too. The first column that does not read ends the row
// with its error, and r is filled after all nine have succeeded.
std::expected<StepRow, VaultError> read_step_row(const sqlite::Statement& st) {
  StepRow r;
  auto id = text_at(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto ordinal = u32_at(st, 1);
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  auto round = u32_at(st, 2);
  if (!round) return std::unexpected(std::move(round.error()));
  auto tool = text_at(st, 3);
  if (!tool) return std::unexpected(std::move(tool.error()));
  auto status = text_at(st, 4);
  if (!status) return std::unexpected(std::move(status.error()));
  auto reason = optional_text_at(st, 5);
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto label = text_at(st, 6);
  if (!label) return std::unexpected(std::move(label.error()));
  auto items = u32_at(st, 7);
  if (!items) return std::unexpected(std::move(items.error()));
  auto web = optional_text_at(st, 8);
  if (!web) return std::unexpected(std::move(web.error()));
  r.message_id = std::move(*id);
  r.ordinal = *ordinal;
  r.round = *round;
  r.tool = std::move(*tool);
  r.status = std::move(*status);
  r.reason = std::move(*reason);
  r.label = std::move(*label);
  r.item_count = *items;
  r.web_items = std::move(*web);
  return r;
}

// Matches by comparing with the words tool_step_status_text writes, so writing and reading share
// one spelling. The comparison is exact: "ok" is found, "OK" is an integrity error. A new
// enumerator must join this list, or its rows would be stored and then fail to load.
std::expected<ToolStepStatus, VaultError> read_tool_status(std::string_view text) {
  for (auto s : {ToolStepStatus::ok, ToolStepStatus::degraded, ToolStepStatus::failed,
                 ToolStepStatus::rejected}) {
    if (tool_step_status_text(s) == text) return s;
  }
  return std::unexpected(VaultError::integrity("unknown tool status '" + std::string(text) + "'"));
}

}  // namespace

std::string_view tool_step_status_text(ToolStepStatus status) {
  switch (status) {
    case ToolStepStatus::ok:
      return "ok";
    case ToolStepStatus::degraded:
      return "degraded";
    case ToolStepStatus::failed:
      return "failed";
    case ToolStepStatus::rejected:
      return "rejected";
  }
  // Each enumerator returns above; this line answers for a value cast from outside the enum.
  return "ok";
}

std::expected<std::vector<std::optional<std::string>>, VaultError> serialize_web_items(
    std::span<const ChatToolStep> steps) {
  std::vector<std::optional<std::string>> out;
  out.reserve(steps.size());
  for (const ChatToolStep& step : steps) {
    // One entry is pushed per step, a step without snippets included, so out[i] belongs to
    // steps[i]. insert_chat_tool_steps relies on that pairing.
    auto text = serialize_web_snippets(step.web_items);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<void, VaultError> insert_chat_tool_steps(vault::Vault& vault,
                                                       std::string_view message_id,
                                                       std::span<const ChatToolStep> steps) {
  // A snippet that cannot be serialized ends the call here, with no transaction begun.
  auto web_items = serialize_web_items(steps);
  if (!web_items) return std::unexpected(std::move(web_items.error()));
  return vault::write_transaction(
      vault, [&](sqlite::Connection& conn) -> std::expected<void, VaultError> {
        // Counted by index because step i is stored with (*web_items)[i].
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const ChatToolStep& s = steps[i];
          // The stored ordinal is the step's own, not i. Steps passed with ordinals 2, 0, 1 keep
          // those numbers, and the load sorts them back to 0, 1, 2.
          auto r = conn.execute(
              "INSERT INTO chat_tool_step (id, message_id, ordinal, round, tool, status, reason, "
              "label, item_count, web_items, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
              "?9, ?10, strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
              common::new_uuid_v4(), message_id, s.ordinal, s.round, s.tool,
              tool_step_status_text(s.status), s.reason, s.label, s.item_count, (*web_items)[i]);
          // Returning the error makes the transaction undo the rows already inserted by this loop.
          if (!r) return std::unexpected(db_error(std::move(r.error())));
        }
        return {};
      });
}

std::expected<ChildMap<ChatToolStep>, VaultError> load_message_tool_steps(
    vault::Vault& vault, const MessageScope& scope) {
  ChildMap<ChatToolStep> out;
  // Has to come before the SQL is built, which dereferences the condition.
  if (!scope.step_condition()) return out;
  const std::string sql =
      "SELECT message_id, ordinal, round, tool, status, reason, label, item_count, web_items FROM "
      "chat_tool_step WHERE " +
      *scope.step_condition() + " ORDER BY message_id, ordinal";
  auto rows = read_all_rows<StepRow>(vault, sql, read_step_row, scope.parameter());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (StepRow& r : *rows) {
    // One unknown status fails the whole load instead of leaving a gap in the trace.
    auto status = read_tool_status(r.status);
    if (!status) return std::unexpected(std::move(status.error()));
    std::vector<WebSnippet> web;
    // NULL leaves web empty, the same result a stored "[]" gives.
    if (r.web_items) {
      auto items = read_web_items(*r.web_items);
      if (!items) return std::unexpected(std::move(items.error()));
      web = std::move(*items);
    }
    // The first row of a message creates its map entry, so a message without steps has no key.
    // Appending keeps the ordinal order of the query.
    out[r.message_id].push_back(ChatToolStep{r.ordinal, r.round, std::move(r.tool), *status,
                                             std::move(r.reason), std::move(r.label), r.item_count,
                                             std::move(web)});
  }
  return out;
}

}  // namespace lorvex::chat_store
