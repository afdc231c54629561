// The desktop back end's own costs, through the real dispatcher of the headless driver:
// - the round trip of a synchronous command as the window's bridge makes it (request text
//   parsed, permission check, name match, argument check, body, reply, reply text written),
//   p50 and p99 over 100,000 calls;
// - opening a vault of 2,000 documents with `vault_open` (lock, checks, migrations check, repairs,
//   provider reconciliation, the per-vault runtime with its runner thread), closing it between
//   runs;
// - the import task (`docs_import`) over 2,000 Markdown files of about 20 KB each into a fresh
//   vault while its indexing runner runs: files/s of the command, and the time from the start
//   of the import until the last file's chunks are in the index (keyword-searchable).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "gui/dispatcher.h"
#include "gui/invocation.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_access.h"
#include "infra/library/document_creation.h"
#include "infra/maintenance/create_vault.h"

namespace {

using namespace lorvex;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class TextReply final : public gui::Reply {
 public:
  void resolve(json value) override {
    text = json{{"ok", true}, {"value", std::move(value)}}.dump();
  }
  void reject(json value) override {
    text = json{{"ok", false}, {"error", std::move(value)}}.dump();
  }
  std::string text;
};

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  gui::testing::HeadlessDriver driver;
  // A synchronous command whose family is not built yet, given a body that answers from its
  // arguments: what is measured is the dispatcher's own path, JSON in and JSON out.
  driver.dispatcher().override_command(
      "model_thinking_levels",
      [](gui::CommandContext&, const gui::CommandArgs& args) -> gui::CommandResult {
        auto endpoint = args.string("endpoint");
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        auto model = args.string("modelName");
        if (!model) return std::unexpected(std::move(model.error()));
        return json{{"levels", json::array({"off", "low", "high"})},
                    {"defaultEffort", "low"},
                    {"model", *model}};
      },
      [] { return gui::io_error_record(); });
  const std::string request =
      R"({"cmd":"model_thinking_levels","args":{"endpoint":"https://api.example.com/v1",)"
      R"("modelName":"example-chat-large","thinkingProtocol":null}})";
  constexpr std::size_t kCalls = 100'000;
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    micros.clear();
    for (std::size_t i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      json message = json::parse(request);
      auto reply = std::make_shared<TextReply>();
      gui::Invocation call;
      call.command = message["cmd"].get<std::string>();
      call.arguments = std::move(message["args"]);
      call.reply = reply;
      driver.dispatcher().invoke_from_page(std::move(call));
      benchmark::DoNotOptimize(reply->text.data());
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCalls));
  report_percentiles(state, micros);
}
BENCHMARK(BM_SyncCommandRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);

// A vault of `documents` Markdown documents, made once per process.
const fs::path& vault_of(int documents) {
  static const fs::path path = [&] {
    const fs::path dir =
        fs::temp_directory_path() / ("lorvex-desktop-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "bench.vault";
    auto v = maintenance::create_vault(p);
    if (!v) std::abort();
    for (int i = 0; i < documents; ++i) {
      const std::string n = std::to_string(i);
      if (!library::create_document(**v, "Report " + n, i % 3 == 0 ? "Finance" : "",
                                    "# Report " + n + "\n\nQuarterly figures for region " + n +
                                        " show steady growth in the harbour district.\n")) {
        std::abort();
      }
    }
    return p;
  }();
  return path;
}

void BM_VaultOpen(benchmark::State& state) {
  const fs::path& path = vault_of(static_cast<int>(state.range(0)));
  gui::testing::HeadlessDriver driver(
      gui::testing::HeadlessDriver::Options{.home = path.parent_path() / "home"});
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = driver.call("vault_open", {{"path", path.string()}});
    const auto took = Clock::now() - start;
    if (!opened.ok) {
      state.SkipWithError(opened.value.dump().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    millis.push_back(std::chrono::duration<double, std::milli>(took).count());
    state.PauseTiming();
    (void)driver.call("vault_close");
    state.ResumeTiming();
  }
  if (!millis.empty()) {
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
  }
}
BENCHMARK(BM_VaultOpen)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 2,000 Markdown files of about 20 KB, written once per process; each file's text differs.
const fs::path& import_folder() {
  static const fs::path folder = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("lorvex-import-bench-" + std::to_string(::getpid())) / "files";
    fs::create_directories(dir);
    for (int i = 0; i < 2000; ++i) {
      std::string text = "# Harbour report " + std::to_string(i) + "\n\n";
      for (int p = 0; text.size() < 20'000; ++p) {
        text += "## Section " + std::to_string(p) + "\n\nTide gauge " + std::to_string(i * 31 + p) +
                " recorded the channel depth while dredger crews logged silt volumes near pier " +
                std::to_string(p % 17) + " and the lighthouse keeper noted visibility.\n\n";
      }
      if (i == 1999) text += "The final ledger mentions zephyrquartz exactly once.\n";
      std::ofstream(dir / ("report-" + std::to_string(i) + ".md"), std::ios::binary) << text;
    }
    return dir;
  }();
  return folder;
}

std::int64_t indexed_chunks_of(vault::Vault& v, const std::string& document_id) {
  auto db = v.lock_db();
  auto n = db->query_int64("SELECT COUNT(*) FROM rag.rag_chunk WHERE document_id=?1", document_id);
  return n ? *n : 0;
}

void BM_ImportTask(benchmark::State& state) {
  const fs::path& folder = import_folder();
  gui::testing::HeadlessDriver driver(
      gui::testing::HeadlessDriver::Options{.home = folder.parent_path() / "home"});
  int run = 0;
  double searchable_s = 0;
  double import_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path vault_path = folder.parent_path() / ("v" + std::to_string(run++)) / "i.vault";
    if (auto init = driver.call("vault_init", {{"path", vault_path.string()}}); !init.ok) {
      state.SkipWithError(init.value.dump().c_str());
      break;
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    auto imported = driver.call("docs_import", {{"paths", {folder.string()}},
                                                {"recursive", false},
                                                {"resume", false},
                                                {"operationId", "bench-import"}});
    const auto took = Clock::now() - start;
    if (!imported.ok || imported.value["parse_result"]["succeeded"] != 2000) {
      state.SkipWithError(imported.value.dump().substr(0, 500).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    import_s += std::chrono::duration<double>(took).count();
    state.PauseTiming();
    // The last file in scan order; searchable once the runner has written its chunks.
    std::string last_document;
    for (const auto& item : imported.value["scan_outcomes"]) {
      if (std::string(item["path"]).ends_with("report-1999.md"))
        last_document = item["document_id"];
    }
    auto v = gui::require_open_vault(*driver.state().vault_slot);
    while (v && indexed_chunks_of(**v, last_document) == 0 &&
           Clock::now() - start < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    searchable_s = std::chrono::duration<double>(Clock::now() - start).count();
    v = {};
    (void)driver.call("vault_close");
    state.ResumeTiming();
  }
  // The parse runs on the batch's pool, so the rate is taken over the measured wall time.
  if (import_s > 0) {
    state.counters["files_per_s"] = 2000.0 * static_cast<double>(run) / import_s;
  }
  state.counters["last_file_searchable_s"] = searchable_s;
}
BENCHMARK(BM_ImportTask)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
