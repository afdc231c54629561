// Exact table results for statistics questions: the stored tables that belong to a question
// become candidates T1 to T4, a model plans queries over them in the table engine's JSON form
// (from a compact description of each table), and every planned query is computed on the full
// stored rows, each result paired with a citable table passage.
//
// A model answer that is not a usable plan never fails the turn: it becomes a failure plan, and
// every candidate table then gets a block telling the answering model that the statistic cannot
// be given exactly. Storage failures end the turn with CHAT_STORAGE_FAILED; a failed model call
// with its own error. Nothing is held across the model call; each candidate's rows are loaded at
// most once per call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/rag/passages.h"
#include "core/table/query_error.h"
#include "core/table/table_query.h"
#include "infra/rag/model_call.h"
#include "infra/rag/table_passages.h"
#include "infra/vault/vault.h"

namespace lorvex::rag {

inline constexpr std::size_t kMaxTableCandidates = 4;
inline constexpr std::size_t kMaxDescribedColumns = 60;
inline constexpr std::uint32_t kPlanOutputTokens = 512;

// The outcome of planning: the queries (possibly none), a failure code, or none (the model call
// was stopped before it answered).
struct TablePlan {
  enum class Kind : std::uint8_t { queries, failure, none };
  Kind kind = Kind::none;
  std::vector<table::TableQuery> queries;
  table::TableQueryError failure = table::TableQueryError::TABLE_QUERY_PARSE;
};

struct TableResult {
  std::string text;
  ContextPassage passage;
};

// A descriptor for ranking tables by the terms of a question.
struct TableTerms {
  std::string name;
  std::string caption;
  std::vector<std::string> header_names;
};

// Positions of at most four tables whose terms (name, caption, headers; trimmed, ASCII
// lower-cased, at least two characters and not two ASCII characters, each counted once) occur in
// the lower-cased question: most terms first, equal counts in list order, none without a match.
std::vector<std::size_t> rank_tables_by_terms(std::string_view question,
                                              std::span<const TableTerms> tables);

// Every stored table of the latest version of each in-scope document (status 'draft' or 'parsed',
// latest version with a succeeded index job), narrowed to the categories when given, with its
// document title; ordered by document id and table ordinal.
std::expected<std::vector<std::pair<TableCandidateRow, std::string>>, TableStorageError>
list_scope_tables(vault::Vault& vault, std::span<const std::string> category_ids);

// Tables overlapping the passages (best four by passage score), else the scope's tables named by
// the question; labelled T1, T2, ... in order.
std::expected<std::vector<TableCandidate>, TableStorageError> select_table_candidates(
    vault::Vault& vault, std::span<const ContextPassage> passages,
    std::span<const std::string> category_ids, std::string_view question);

// The planning prompt: the fixed instructions, the table lines of each candidate, the question.
std::expected<std::string, TableStorageError> table_plan_prompt(
    std::string_view question, std::span<const TableCandidate> candidates);

// Reads a cleaned model answer into a plan (queries or failure).
TablePlan read_table_plan(std::string_view answer);

// The model's preamble removed (`chat::strip_answer_preamble`: a leading "</think>" and everything
// through the first "</ds_safety>", with the white space after each), then leading white space.
std::string clean_model_answer(std::string_view answer);

using TablePlanError = std::variant<TableStorageError, ModelCallError>;

// One model round (no tools, 512 output tokens, temperature 0) over the prompt; its token usage is
// added to `usage`.
std::expected<TablePlan, TablePlanError> plan_table_queries(
    const ModelCall& round, std::uint64_t& usage, std::string_view question,
    std::span<const TableCandidate> candidates);

std::expected<std::vector<TableResult>, TableStorageError> run_table_queries(
    vault::Vault& vault, const TablePlan& plan, std::span<const TableCandidate> candidates);

}  // namespace lorvex::rag
