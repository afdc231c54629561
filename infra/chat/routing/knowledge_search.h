// The knowledge searches of a chat turn: the local index of the vault (`search_turn_knowledge`)
// and the remote knowledge base (`search_remote_knowledge`), each reported to the window as a
// retrieval report. The turn decides which: with the session's remote knowledge base on, the
// remote search alone; otherwise the local one, followed by the remote one after a local miss
// when the message is not a fill request and a remote client is configured. A follow-up question
// carries the previous user question along (`followup_context` of the routing rules).
//
// Remote failures never fail the turn (they are a degraded miss); a local index failure ends it
// with its chat error code, or CHAT_STORAGE_FAILED.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/passages.h"
#include "infra/chat/routing/routing_events.h"
#include "infra/embedding/engine.h"
#include "infra/rag/hybrid_retriever.h"
#include "infra/rag/retrieval_state.h"
#include "infra/vault/vault.h"

namespace lorvex::chat_routing {

inline constexpr std::size_t kRemoteKnowledgeHitLimit = 8;
inline constexpr std::string_view kChatStorageFailed = "CHAT_STORAGE_FAILED";

struct KnowledgeSearchOutcome {
  std::vector<rag::ContextPassage> hits;  // as the index or the client returned them
  bool missed = true;                     // fed to the late web search
};

struct RemoteKnowledgeAnswer {
  std::vector<rag::ContextPassage> hits;
  bool missed = false;  // the client's miss mark
  bool degraded = false;
};

// The remote knowledge client of the chat services (the platform clients build it).
class RemoteKnowledgeClient {
 public:
  virtual ~RemoteKnowledgeClient() = default;
  virtual std::expected<RemoteKnowledgeAnswer, std::string> search(std::string_view query,
                                                                   std::size_t limit) const = 0;
};

// The references of hits as the window lists them.
std::vector<RetrievalReference> retrieval_references(std::span<const rag::ContextPassage> hits);

// `memory_index_search` with the request (its `context` is the follow-up context); reports the
// references with the search's timings and flags; "missed" is the search's no-hit flag.
std::expected<KnowledgeSearchOutcome, std::string> search_turn_knowledge(
    vault::Vault& vault, const embedding::SharedEmbeddingEngine& embedder,
    const embedding::SharedRerankEngine& reranker, rag::RetrievalState& state,
    const rag::RetrievalRequest& request, RoutingEventSink& sink);

// At most 8 hits for the message, after the follow-up context and a line break when there is
// one. A failure is reported as a degraded miss; without a client nothing is searched or
// reported and the outcome is an empty miss.
KnowledgeSearchOutcome search_remote_knowledge(const RemoteKnowledgeClient* client,
                                               const rag::RetrievalRequest& request,
                                               RoutingEventSink& sink);

}  // namespace lorvex::chat_routing
