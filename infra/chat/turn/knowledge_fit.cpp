// Fitting the knowledge context; see the header.
#include "infra/chat/turn/knowledge_fit.h"

#include <cmath>

#include "core/base/utf8.h"
#include "core/rag/budget.h"
#include "infra/rag/knowledge_context.h"

namespace lorvex::chat_turn {
namespace {

// Fits table results and passages into one token budget and gives each surviving item a number
// shared by its reference and its citation, so a number the model cites leads to the stored
// source. Table results take their share first; the passages are fitted to the remainder, and the
// evidence is built under that same limit.
chat_store::Citation knowledge_citation(std::uint64_t ref, const rag::ContextPassage& p,
                                        std::string excerpt) {
  chat_store::Citation c;
  c.ref = ref;
  c.document_id = p.document_id;
  c.version_id = p.version_id;
  c.chunk_ids = p.chunk_ids;
  c.title = p.title;
  c.heading_path = p.heading_path;
  c.start_byte = p.start_byte;
  c.end_byte = p.end_byte;
  c.excerpt = std::move(excerpt);
  // A NaN or infinite score is stored as 1.0.
  c.score = std::isfinite(p.score) ? p.score : 1.0f;
  return c;
}

}  // namespace

KnowledgeItems fit_knowledge_context(vault::Vault& vault, std::vector<rag::ContextPassage> passages,
                                     std::vector<rag::TableResult> table_results,
                                     std::uint64_t budget) {
  std::uint64_t table_tokens = 0;
  for (const auto& t : table_results) table_tokens += rag::estimate_tokens(t.text);
  // Drops from the end: with a budget of 100 and results of 60 and 50 tokens, the second goes and
  // 40 remain for passages. Dropping every result brings the sum to 0, so the unsigned subtraction
  // below cannot wrap.
  while (table_tokens > budget && !table_results.empty()) {
    table_tokens -= rag::estimate_tokens(table_results.back().text);
    table_results.pop_back();
  }
  const std::uint64_t remaining = budget - table_tokens;

  KnowledgeItems out;
  std::uint64_t number = 0;
  for (auto& t : table_results) {
    ++number;
    out.references.push_back({t.passage.title, t.passage.heading_path, t.text, number, true});
    out.citations.push_back(knowledge_citation(number, t.passage, t.text));
  }
  out.table_results = table_results.size();

  auto fitted = rag::fit_to_token_budget(std::move(passages), remaining);
  auto evidence =
      rag::build_evidence_context(std::move(fitted), remaining, vault, rag::load_version_text);
  for (std::size_t i = 0; i < evidence.items.size(); ++i) {
    const rag::ContextPassage& p = evidence.items[i];
    ++number;
    // Rows are keyed by the item's index in evidence.items, not by its number.
    auto rows = evidence.table_rows.find(i);
    const bool has_rows = rows != evidence.table_rows.end();
    std::string content = has_rows ? p.content + "\n" + rows->second : p.content;
    // Must be made before content is moved from. An excerpt with table rows is kept whole; others
    // are cut to kCitationExcerptChars.
    std::string excerpt =
        has_rows ? content : std::string(base::utf8_prefix_chars(p.content, kCitationExcerptChars));
    out.references.push_back({p.title, p.heading_path, std::move(content), number, has_rows});
    out.citations.push_back(knowledge_citation(number, p, std::move(excerpt)));
  }
  return out;
}

}  // namespace lorvex::chat_turn
