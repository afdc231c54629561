// The knowledge_search tool over 100,000 chunks: one model call of the tool through the tool
// runner - argument check, category list, hybrid search of the in-memory index (a cheap stand-in
// engine for the question vector), cut to the call's budget, evidence assembly and absorption
// into numbered citations - in a fresh turn each time. Reports the p50 and p99 latency of a call
// and the citations it produced. The corpus is the retrieval benchmark's (bench_corpus.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "bench/bench_corpus.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_runner.h"

namespace {

using namespace lorvex;
using namespace lorvex::bench_corpus;

void BM_KnowledgeSearchTool(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("corpus setup failed");
    return;
  }
  auto catalogue = std::make_shared<const tools::ToolCatalogue>(tools::build_tool_catalogue({}));
  tools::ToolSettings settings;
  settings.vault = c.vault;
  settings.knowledge_scope = 0;
  auto scope = std::make_shared<tools::KnowledgeScopeData>();
  scope->retrieval = c.state;
  scope->embedder = [engine = c.engine]() { return engine; };
  settings.scope_data = scope;
  const std::atomic<bool> cancel{false};
  std::mt19937 rng(7);
  std::vector<double> latencies;
  std::size_t cited = 0;
  for (auto _ : state) {
    tools::ToolRunContext run(tools::new_tool_state({}), catalogue, settings, cancel, "zh-CN",
                              tools::chat_turn_class_budgets(24000));
    const std::string query = question(rng() % (kDocuments * kChunksPerDocument));
    const auto start = std::chrono::steady_clock::now();
    tools::run_tool_calls(run, {{"c", "knowledge_search", nlohmann::json{{"query", query}}.dump()}},
                          0, nullptr);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (run.steps.empty() || run.steps.back().status != tools::ToolStatus::ok) {
      state.SkipWithError("the search failed");
      return;
    }
    cited += run.state.citations.size();
  }
  const double calls = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["citations"] = static_cast<double>(cited) / calls;
}
BENCHMARK(BM_KnowledgeSearchTool)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
