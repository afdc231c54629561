// The knowledge context of a turn fitted into its token budget: exact table results first (the
// last ones dropped while they alone exceed the budget), then the retrieved passages cut to what
// is left and assembled into evidence (table rows beside passages in tables). Items are numbered
// 1, 2, 3 ... in that order; each gives the reference the model reads and the citation stored
// with the answer. An over-budget context is cut, never refused.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/rag/passages.h"
#include "infra/chat/store/message_values.h"
#include "infra/rag/table_planning.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_turn {

inline constexpr std::size_t kCitationExcerptChars = 4000;

struct KnowledgeItems {
  std::vector<rag::KnowledgeReference> references;
  std::vector<chat_store::Citation> citations;
  std::size_t table_results = 0;  // how many leading items are exact table results
};

KnowledgeItems fit_knowledge_context(vault::Vault& vault, std::vector<rag::ContextPassage> passages,
                                     std::vector<rag::TableResult> table_results,
                                     std::uint64_t budget);

}  // namespace lorvex::chat_turn
