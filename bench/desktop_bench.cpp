// The desktop back end's own costs, through the real dispatcher of the headless driver:
// - the round trip of a synchronous command as the window's bridge makes it (request text
//   parsed, permission check, name match, argument check, body, reply, reply text written),
//   p50 and p99 over 100,000 calls;
// - opening a vault of 2,000 documents with `vault_open` (lock, checks, migrations check, repairs,
//   provider reconciliation, the per-vault runtime with its runner thread), closing it between
//   runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include "gui/commands/vault_open.h"
#include "gui/testing/headless_driver.h"
#include "infra/library/document_creation.h"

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
  driver.dispatcher().register_command(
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
    auto v = gui::create_vault_file(p);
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

}  // namespace
