// Peak memory of reading one large Markdown file, the way an import reads it: the parse and the
// preparation of the version's stored texts, in a child process of its own so that its peak
// resident size is its own. Two inputs of about 8 MB: the worst case the parser accepts (262,000
// one-line reference definitions, each line a location entry) and plain prose paragraphs.
//
// Counters: `peak_rss_mb` (the child's peak resident size less that of a child that only starts),
// `input_mb` and `x_input`, the ratio of the two: what a file costs per byte it holds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "infra/library/parse_dispatch.h"
#include "infra/library/store_parsed.h"

namespace {

using namespace lorvex;

std::string reference_definitions() {
  std::string text;
  char line[64];
  for (int i = 0; i < 262'000; ++i) {
    const int n = std::snprintf(line, sizeof line, "[l%06d]: http://ex.co/%06d\n", i, i);
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

std::string prose() {
  std::string text;
  for (int i = 0; text.size() < 8'000'000; ++i) {
    text += "Line number " + std::to_string(i) + " of plain prose about the tide tables.\n\n";
  }
  return text;
}

// The peak resident size in KiB of a child that runs `work` and exits.
template <class Work>
long child_peak_kib(Work&& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void run(benchmark::State& state, const std::string& text) {
  const long base = child_peak_kib([] {});
  long peak = 0;
  for (auto _ : state) {
    peak = child_peak_kib([&] {
      auto parsed = library::parse_document(
          "notes.md", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!parsed) ::_exit(1);
      auto prepared = library::prepare_parsed_version(*parsed, "source");
      benchmark::DoNotOptimize(prepared);
    });
  }
  const double mb = static_cast<double>(peak - base) / 1024.0;
  const double input = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = mb;
  state.counters["input_mb"] = input;
  state.counters["x_input"] = input > 0 ? mb / input : 0;
}

void BM_MarkdownReferenceDefinitions(benchmark::State& state) {
  static const std::string text = reference_definitions();
  run(state, text);
}

void BM_MarkdownProse(benchmark::State& state) {
  static const std::string text = prose();
  run(state, text);
}

}  // namespace

BENCHMARK(BM_MarkdownReferenceDefinitions)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MarkdownProse)->Unit(benchmark::kMillisecond)->Iterations(3);
