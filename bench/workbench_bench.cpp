// The command-line workbench's redraw path: building a whole frame of the list screen over
// 10,000 documents at 120 x 40 (target: under 5 ms), also while a search text filters the list,
// and one key press on that list through to the bytes written for the redrawn screen (target:
// under 16 ms), also a character typed into the search.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cli/tui/full_screen.h"
#include "cli/tui/terminal_events.h"
#include "cli/workbench_tui/ui.h"
#include "cli/workbench_tui/workbench.h"
#include "infra/maintenance/create_vault.h"
#include "testing/temp_dir.h"

namespace {

using namespace lorvex::cli::workbench;

struct NullHost final : WorkbenchHost {
  int process_clean(lorvex::vault::Vault&, std::span<const std::string>) override { return 0; }
  int process_ocr(lorvex::vault::Vault&, std::span<const std::string>) override { return 0; }
  int model(lorvex::vault::Vault&, std::string_view, std::span<const std::string>) override {
    return 0;
  }
  int jobs(lorvex::vault::Vault&, std::string_view, std::span<const std::string>) override {
    return 0;
  }
  int docs_rm(std::span<const std::string>) override { return 0; }
  void parse_sources(lorvex::vault::Vault&, const std::vector<std::string>&) override {}
  void suspend() override {}
  void print_line(std::string_view) override {}
  void wait_for_key() override {}
  void resume() override {}
};

// A workbench over an empty vault whose document list holds 10,000 rows with mixed titles; every
// body is in the preview cache, as after the user has looked at each document once.
WorkbenchState& big_state() {
  static lorvex::testing::TempDir dir;
  static WorkbenchState state = [] {
    auto vault = lorvex::maintenance::create_vault(dir.path() / "bench.vault");
    WorkbenchState s =
        make_workbench_state(*vault, (dir.path() / "bench.vault").string(), WorkbenchTab::Documents,
                             DocumentStatusFilter::All, WorkbenchIntent::Clean, false);
    std::string body = "# Heading\n\n";
    for (int p = 0; p < 20; ++p) {
      body += "A paragraph with **bold**, `code` and \u4e2d\u6587 text number " +
              std::to_string(p) + ".\n\n- item one\n- item two\n\n";
    }
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "doc-" + std::to_string(100000 + i);
      s.documents.push_back(
          {id,
           i % 3 == 0 ? "\u5b63\u5ea6\u62a5\u544a " + std::to_string(i) + " \U0001F4C8"
                      : "Quarterly report " + std::to_string(i),
           i % 7 == 0 ? "Default" : "Finance", i % 5 == 0 ? "pending_ocr" : "draft", i % 11 == 0});
      s.preview_cache[id] = body;
    }
    return s;
  }();
  return state;
}

void BM_WorkbenchFrame120x40(benchmark::State& st) {
  WorkbenchState& s = big_state();
  for (auto _ : st) {
    compute_derived(s, 40);
    auto frame = build_workbench_frame(s, 120, 40);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_WorkbenchFrame120x40)->Unit(benchmark::kMillisecond);

void BM_KeyPressToRedrawnScreen(benchmark::State& st) {
  WorkbenchState& s = big_state();
  NullHost host;
  compute_derived(s, 40);
  std::vector<std::string> previous = build_workbench_frame(s, 120, 40);
  bool down = true;
  for (auto _ : st) {
    const auto key = lorvex::cli::tui::key_event(down ? lorvex::cli::tui::KeyCode::Down
                                                      : lorvex::cli::tui::KeyCode::Up);
    down = !down;
    workbench_handle_event(s, key, 120, 40, host);
    compute_derived(s, 40);
    auto frame = build_workbench_frame(s, 120, 40);
    auto bytes = lorvex::cli::tui::frame_update(previous, frame, 120, true);
    benchmark::DoNotOptimize(bytes);
    previous = std::move(frame);
  }
}
BENCHMARK(BM_KeyPressToRedrawnScreen)->Unit(benchmark::kMillisecond);

// The search line is open and its text matches about a third of the rows (the Chinese titles):
// every frame filters the 10,000 rows again.
void BM_WorkbenchFrameSearching120x40(benchmark::State& st) {
  WorkbenchState& s = big_state();
  s.search_active = true;
  s.search_query = "\u62a5\u544a";
  for (auto _ : st) {
    compute_derived(s, 40);
    auto frame = build_workbench_frame(s, 120, 40);
    benchmark::DoNotOptimize(frame);
  }
  s.search_active = false;
  s.search_query.clear();
}
BENCHMARK(BM_WorkbenchFrameSearching120x40)->Unit(benchmark::kMillisecond);

// A character typed into the search and taken back again: the list is filtered anew on each
// key and the changed lines written.
void BM_SearchKeyToRedrawnScreen(benchmark::State& st) {
  WorkbenchState& s = big_state();
  NullHost host;
  s.search_active = true;
  s.search_query = "report 1";
  compute_derived(s, 40);
  std::vector<std::string> previous = build_workbench_frame(s, 120, 40);
  bool type = true;
  for (auto _ : st) {
    const auto key = type ? lorvex::cli::tui::char_event(U'2')
                          : lorvex::cli::tui::key_event(lorvex::cli::tui::KeyCode::Backspace);
    type = !type;
    workbench_handle_event(s, key, 120, 40, host);
    compute_derived(s, 40);
    auto frame = build_workbench_frame(s, 120, 40);
    auto bytes = lorvex::cli::tui::frame_update(previous, frame, 120, true);
    benchmark::DoNotOptimize(bytes);
    previous = std::move(frame);
  }
  s.search_active = false;
  s.search_query.clear();
}
BENCHMARK(BM_SearchKeyToRedrawnScreen)->Unit(benchmark::kMillisecond);

}  // namespace
