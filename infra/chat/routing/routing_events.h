// What the routing steps of a turn report to the window while they run: the retrieval report of
// a knowledge search and the start and finish of a web pre-search shown as a web_search tool
// step; and the decision's trace items, which the turn's end reports. The chat worker's event sink
// implements this (and sends the chat-retrieval and chat-tool events of the request); tests record
// the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/decision_vocabulary.h"
#include "core/chat/web_snippet.h"

namespace lorvex::chat_routing {

// One hit as the window lists it.
struct RetrievalReference {
  std::string document_id;
  std::string version_id;
  std::string title;
  std::string heading_path;
  std::vector<std::string> chunk_ids;
  float score = 0.0f;
  bool operator==(const RetrievalReference&) const = default;
};

struct RetrievalTimings {
  std::uint64_t embed_ms = 0;
  std::uint64_t dense_ms = 0;
  std::uint64_t sparse_ms = 0;
  std::uint64_t fuse_ms = 0;
  std::uint64_t fetch_ms = 0;
  std::uint64_t rerank_ms = 0;
  bool operator==(const RetrievalTimings&) const = default;
};

struct RetrievalReport {
  std::vector<RetrievalReference> references;
  std::optional<RetrievalTimings> timings;  // none for the remote knowledge base
  bool no_hit = true;
  bool degraded = false;
};

// A tool step as the window shows it: at the start only call id, tool and preview; when
// finished also the status ("ok" or "failed"), error code, result count, provider and results.
struct ToolStepEvent {
  std::string call_id;
  std::string tool;
  std::string argument_preview;
  bool finished = false;
  std::string status;
  std::optional<std::string> error_code;
  std::uint32_t result_count = 0;
  std::string provider_label;
  std::vector<chat::WebSnippet> web_items;
};

// One question of the routing decision: its answer (none: not answered) and how long it took.
struct DecisionTraceItem {
  std::optional<chat::DecisionVerdict> verdict;
  std::uint64_t elapsed_ms = 0;
  chat::DecisionQuestionKind question = chat::DecisionQuestionKind::web_needed;
  bool operator==(const DecisionTraceItem&) const = default;
};

class RoutingEventSink {
 public:
  virtual ~RoutingEventSink() = default;
  virtual void emit_chat_retrieval(const RetrievalReport& report) = 0;
  virtual void emit_chat_tool(const ToolStepEvent& step) = 0;
};

}  // namespace lorvex::chat_routing
