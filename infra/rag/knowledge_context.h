// The evidence a chat turn or the knowledge search tool shows the model: the budgeted passages
// of a search, with a compact rendering of the table rows ("[行 n] 列=值；...") for passages that
// lie in or just before a Markdown table, and - when the best table passage's whole table fits
// the budget - that table merged into one item that carries all its rows.
//
// Invariants: every passage given comes back (possibly merged into the table item); a rows text
// is attached only while the running token count stays within the budget; each version is read
// and split into blocks at most once per call. Nothing here fails: an unreadable version only
// means its passages have no table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/chunker.h"
#include "core/rag/passages.h"
#include "infra/vault/vault.h"

namespace lorvex::rag {

inline constexpr std::uint64_t kMaxMergedTableTokens = 12000;

struct EvidenceContext {
  std::vector<ContextPassage> items;
  std::map<std::size_t, std::string> table_rows;  // item position -> its rows text
};

// Where the table of one passage lies.
struct TableSpan {
  bool has_table = false;
  std::uint64_t header_start = 0;
  std::uint64_t header_end = 0;  // without the line break
  std::uint64_t table_start = 0;
  std::uint64_t table_end = 0;
  std::uint64_t body_start = 0;
};

// A version's Markdown after newline normalisation; none when it cannot be had.
using VersionTextLoader =
    std::function<std::optional<std::string>(vault::Vault& vault, std::string_view version_id)>;

// The loader both callers pass: none for an empty id, a missing version or a storage error.
std::optional<std::string> load_version_text(vault::Vault& vault, std::string_view version_id);

// The table of a passage starting at `start_byte` in `text`: the table block that contains the
// start, or the first one after it with only blank and heading lines in between.
TableSpan find_table_span(std::string_view text, std::uint64_t start_byte);
// The same with the text's blocks already split.
TableSpan find_table_span(std::string_view text, std::span<const MarkdownBlock> blocks,
                          std::uint64_t start_byte);

EvidenceContext build_evidence_context(std::vector<ContextPassage> passages, std::uint64_t budget,
                                       vault::Vault& vault, const VersionTextLoader& loader);

}  // namespace lorvex::rag
