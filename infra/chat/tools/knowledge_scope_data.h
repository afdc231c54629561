// The knowledge scope of a turn as the knowledge tools receive it: which kind of knowledge base
// the turn may use (the `knowledge_scope` byte of the tool settings: 0 the local vault, 1 the
// remote knowledge base, 2 none), the categories the session is limited to, and the retrieval
// services a search needs (the vault's in-memory index, the engines when they are loaded, the
// remote search when a remote knowledge profile is set up).
//
// The record is built once per turn (or agent step) and shared read-only by every call of the
// turn, from any thread: it holds no mutable state of its own. Engines are asked for at the moment
// of a search, so a search uses whatever the turn's services hold then.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/passages.h"
#include "infra/chat/tools/tool.h"
#include "infra/embedding/engine.h"

namespace lorvex::rag {
struct RetrievalState;
}

namespace lorvex::tools {

enum class KnowledgeScopeKind : std::uint8_t { local = 0, remote = 1, none = 2 };

// Why the remote knowledge base could not be searched: the key is missing or refused, or any
// other failure (network, time-out, a reply that cannot be read).
enum class RemoteSearchFailure : std::uint8_t { unauthorized, failed };

// Searches the remote knowledge base for a query, at most `top_k` passages in the server's order.
using RemoteKnowledgeSearch =
    std::function<std::expected<std::vector<rag::ContextPassage>, RemoteSearchFailure>(
        std::string_view query, std::size_t top_k)>;

struct KnowledgeScopeData {
  std::shared_ptr<rag::RetrievalState> retrieval;
  // The embedding engine when one is ready, else none (the search is then by keywords only).
  std::function<embedding::SharedEmbeddingEngine()> embedder;
  std::function<embedding::SharedRerankEngine()> reranker;
  // The configured minimum score of a reranked passage; none: the reranker's calibrated one.
  std::optional<float> rerank_min_score;
  RemoteKnowledgeSearch remote_search;  // none without a remote knowledge profile
  bool on_device = false;               // the turn runs on the local engine
};

KnowledgeScopeKind knowledge_scope_kind(const ToolSettings& settings);
// The categories a local scope is limited to (the settings' `category_ids`); empty: the whole
// vault.
std::span<const std::string> scope_category_ids(const ToolSettings& settings);

}  // namespace lorvex::tools
