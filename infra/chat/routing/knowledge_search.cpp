// Knowledge searches of a turn and their retrieval reports.
#include "infra/chat/routing/knowledge_search.h"

#include "core/helpers/unicode_text.h"

namespace lorvex::chat_routing {

// Runs a turn's knowledge lookup on the local index or through a remote client, giving the sink a
// report and the caller an outcome. Both searches copy the passages into references first, emit
// the report, and only then move the passages into the outcome; moving earlier would leave the
// report's references empty. They differ on failure: the local search returns an error code and
// reports nothing, while the remote one reports a degraded miss and returns normally.
std::vector<RetrievalReference> retrieval_references(std::span<const rag::ContextPassage> hits) {
  std::vector<RetrievalReference> out;
  out.reserve(hits.size());
  for (const rag::ContextPassage& hit : hits) {
    out.push_back(RetrievalReference{hit.document_id, hit.version_id, hit.title, hit.heading_path,
                                     hit.chunk_ids, hit.score});
  }
  return out;
}

std::expected<KnowledgeSearchOutcome, std::string> search_turn_knowledge(
    vault::Vault& vault, const embedding::SharedEmbeddingEngine& embedder,
    const embedding::SharedRerankEngine& reranker, rag::RetrievalState& state,
    const rag::RetrievalRequest& request, RoutingEventSink& sink) {
  auto result = rag::memory_index_search(vault, embedder, reranker, state, request);
  if (!result) {
    const vault::OperationError* operation = result.error().operation();
    // Only an operation error whose code begins with CHAT_ keeps its code; any other failure,
    // including one without an operation error, becomes CHAT_STORAGE_FAILED.
    if (operation != nullptr && operation->code.starts_with("CHAT_")) {
      return std::unexpected(operation->code);
    }
    return std::unexpected(std::string(kChatStorageFailed));
  }
  RetrievalReport report;
  report.references = retrieval_references(result->passages);
  // Positional, so the values must follow the field order of RetrievalTimings; the six fields
  // share one type and a swap would still compile.
  report.timings = RetrievalTimings{result->embed_ms, result->dense_ms, result->sparse_ms,
                                    result->fuse_ms,  result->fetch_ms, result->rerank_ms};
  report.no_hit = result->no_hit;
  report.degraded = result->degraded;
  sink.emit_chat_retrieval(report);
  return KnowledgeSearchOutcome{std::move(result->passages), result->no_hit};
}

KnowledgeSearchOutcome search_remote_knowledge(const RemoteKnowledgeClient* client,
                                               const rag::RetrievalRequest& request,
                                               RoutingEventSink& sink) {
  std::string query = request.query;
  // A context of only white space counts as none and adds no line break; any other goes in
  // untrimmed.
  if (request.context && !helpers::trim_white_space(*request.context).empty()) {
    query = *request.context + "\n" + request.query;
  }
  if (client == nullptr) return KnowledgeSearchOutcome{{}, true};  // nothing was searched
  auto answer = client->search(query, kRemoteKnowledgeHitLimit);
  RetrievalReport report;
  if (!answer) {
    report.no_hit = true;
    report.degraded = true;
    sink.emit_chat_retrieval(report);
    return KnowledgeSearchOutcome{{}, true};
  }
  report.references = retrieval_references(answer->hits);
  // Either sign makes a miss. The client's mark wins even when hits came back, and those hits are
  // still listed and returned.
  report.no_hit = answer->hits.empty() || answer->missed;
  report.degraded = answer->degraded;
  sink.emit_chat_retrieval(report);
  return KnowledgeSearchOutcome{std::move(answer->hits), report.no_hit};
}

}  // namespace lorvex::chat_routing
