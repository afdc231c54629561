// The GPU device list and the choice of the embedding GPU through the real dispatcher, over an
// adapter tree the test writes in the layout the system's /sys/class/drm has (this machine has
// no graphics adapter of its own), with config.toml in a fresh app home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/perf/gpu_settings.h"
#include "gui/perf/perf_settings.h"
#include "gui/testing/gpu_reporting_reranker.h"
#include "gui/testing/headless_driver.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/engine/benchmark_records.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// One PCI graphics card of the adapter tree: its ids and dedicated memory.
void add_card(const lorvex::testing::TempDir& root, std::string_view card, std::string_view vendor,
              std::string_view device, std::uint64_t vram_bytes) {
  const std::string base = "class/drm/" + std::string(card) + "/device/";
  // Subsystem and revision are the same for every card, so two cards differ only by the vendor,
  // device and memory passed in. Memory is written as a decimal byte count, the ids as hexadecimal
  // text.
  const std::pair<const char*, std::string> files[] = {
      {"vendor", std::string(vendor)},
      {"device", std::string(device)},
      {"subsystem_vendor", "0x1043"},
      {"subsystem_device", "0x889e"},
      {"revision", "0xa1"},
      {"mem_info_vram_total", std::to_string(vram_bytes)}};
  // Each value ends in a newline, as the kernel's sysfs attributes do, so the enumeration has to
  // cope with it.
  for (const auto& [name, value] : files) root.write(base + name, value + "\n");
}

// Points the commands at the tree for the test's lifetime.
class AdapterTree {
 public:
  // The replacement source captures a copy of the path, not this object. It is installed through
  // the reference gpu_adapter_source returns, so commands that enumerate while the tree lives see
  // these cards.
  AdapterTree() {
    saved_ = gpu_adapter_source();
    gpu_adapter_source() = [root = root_.path()] {
      return engine::list_gpu_adapters_at(root, true);
    };
  }
  // The body runs before the members are destroyed, so the commands stop pointing at the directory
  // before root_ goes away.
  ~AdapterTree() { gpu_adapter_source() = saved_; }
  const lorvex::testing::TempDir& root() const { return root_; }
  // Enumerates with the same call as the installed source, so a test can take the expected ids and
  // their order from here instead of spelling them out.
  std::vector<engine::GpuAdapter> adapters() const {
    return engine::list_gpu_adapters_at(root_.path(), true);
  }

 private:
  lorvex::testing::TempDir root_;
  std::function<std::vector<engine::GpuAdapter>()> saved_;
};

TEST(GpuDevices, CudaVersionText) {
  // The thousands are the major version and the tens the minor one: 12040 gives 12040 / 1000 = 12
  // and 40 / 10 = 4. A minor version of zero is still written, and zero or a negative number gives
  // no text.
  const std::pair<std::int32_t, std::optional<std::string>> cases[] = {{12040, "CUDA 12.4"},
                                                                       {11080, "CUDA 11.8"},
                                                                       {12000, "CUDA 12.0"},
                                                                       {0, std::nullopt},
                                                                       {-1, std::nullopt}};
  for (const auto& [version, text] : cases) {
    EXPECT_EQ(cuda_version_text(version), text) << version;
  }
}

TEST(GpuDevices, ListsAdaptersConfigurationRecordsAndHost) {
  struct Case {
    const char* name;
    bool with_cards;
  };
  for (const Case& c : {Case{"no adapter", false}, Case{"a discrete and an integrated", true}}) {
    SCOPED_TRACE(c.name);
    AdapterTree tree;
    if (c.with_cards) {
      // 8ULL << 30 is 8589934592 bytes, which the answer must report as 8192 MB. The suffix
      // matters: the shift would not fit a 32-bit int.
      add_card(tree.root(), "card0", "0x10de", "0x2684", 8ULL << 30);
      // A card without dedicated memory: expected below as integrated, yet still selectable.
      add_card(tree.root(), "card1", "0x8086", "0x46a6", 0);
    }
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    // Taken from the loaded configuration so that the embedding record belongs to the model in
    // effect; any other id would be filtered out like other_model.
    const auto ids = engine::resolved_model_ids(*config);
    engine::BenchmarkRecord embedding;
    embedding.key = engine::ort_version_label();
    embedding.model = engine::BenchmarkModelKind::embedding;
    embedding.model_id = ids.embedding;
    embedding.device_id = "10de:2684:889e1043:a1";
    embedding.weights = "fp32";
    // These numbers clear the fp32 thresholds expected below: 40 / 10 is a speedup of 4 against
    // 1.5, and a cosine of 0.9995 against 0.999.
    embedding.cpu_cps = 10;
    embedding.gpu_cps = 40;
    embedding.min_cosine = 0.9995f;
    engine::BenchmarkRecord other_model = embedding;
    // Differs from the wanted record in the model id alone, so only the model check can explain
    // that it is missing from the answer.
    other_model.model_id = "no-longer-the-model";
    config->performance.gpu_benchmark_cache =
        engine::serialize_gpu_benchmarks({other_model, embedding});
    // Names an adapter that neither case enumerates: the list must report the stored choice as it
    // is, not replace or clear it.
    config->performance.gpu_device_id = "gone:0000:00000000:00";
    config->performance.accelerator = "gpu";
    ASSERT_TRUE(config::save_global_config(*config).has_value());

    auto r = driver.call("rag_gpu_devices");
    ASSERT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    // The whole sorted key set is compared, so an added member fails the test just as a missing
    // one does.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"accelerator", "chatModelReady", "cudaVersion",
                                              "devices", "directmlVersion", "host", "maxRerankDiff",
                                              "maxRerankDiffInt8", "minCosine", "minCosineInt8",
                                              "minSpeedup", "records", "selectedId", "supported"}));
    EXPECT_EQ(r.value["supported"], true);
    EXPECT_EQ(r.value["selectedId"], "gone:0000:00000000:00");
    EXPECT_EQ(r.value["accelerator"], "gpu");
    EXPECT_EQ(r.value["minSpeedup"], 1.5);
    // A float of 0.999 widened to double is about 0.999000013 and would not equal this literal.
    // The equality holds because the threshold goes through config::shortest_float first.
    EXPECT_EQ(r.value["minCosine"], 0.999);
    EXPECT_EQ(r.value["minCosineInt8"], 0.99);
    EXPECT_EQ(r.value["maxRerankDiff"], 0.01);
    EXPECT_EQ(r.value["maxRerankDiffInt8"], 0.2);
    EXPECT_EQ(r.value["directmlVersion"], "DirectML 1.15.4");
    EXPECT_EQ(r.value["chatModelReady"], false) << "no chat model is installed in the home";
    // Only the record of the model in effect stays.
    ASSERT_EQ(r.value["records"].size(), 1u);
    EXPECT_EQ(r.value["records"][0]["deviceId"], "10de:2684:889e1043:a1");
    EXPECT_EQ(r.value["records"][0]["model"], "embedding");
    const json& host = r.value["host"];
    EXPECT_EQ(host["arch"], "x86_64");
    EXPECT_GT(host["logicalCores"].get<std::uint64_t>(), 0u);
    EXPECT_GE(host["totalMemoryMb"].get<std::uint64_t>(),
              host["availableMemoryMb"].get<std::uint64_t>());

    const json& devices = r.value["devices"];
    if (!c.with_cards) {
      EXPECT_TRUE(devices.is_array() && devices.empty());
      continue;
    }
    ASSERT_EQ(devices.size(), 2u);
    // The answer must keep the enumeration's order, since the checks below address the cards by
    // position.
    const auto adapters = tree.adapters();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      std::vector<std::string> order;  // the eight members
      for (auto it = devices[i].begin(); it != devices[i].end(); ++it) order.push_back(it.key());
      std::sort(order.begin(), order.end());
      EXPECT_EQ(order, (std::vector<std::string>{"dedicatedMb", "driver", "id", "index", "kind",
                                                 "name", "selectable", "vendor"}));
      EXPECT_EQ(devices[i]["id"], adapters[i].id);
    }
    EXPECT_EQ(devices[0]["vendor"], "NVIDIA");
    EXPECT_EQ(devices[0]["kind"], "discrete");
    EXPECT_EQ(devices[0]["dedicatedMb"], 8192);
    EXPECT_EQ(devices[1]["vendor"], "Intel");
    EXPECT_EQ(devices[1]["kind"], "integrated");
    EXPECT_EQ(devices[1]["selectable"], true);
  }
}

// The embedding GPU choice: refused while the accelerator is the processor, for an adapter the
// enumeration does not list (also an empty id or one in other letter case) and while a vault is
// being opened, each without a change; accepted, it is saved (only with the configuration-file
// switch), the accelerator stays, the retrieval engines are dropped and the status is answered.
TEST(GpuDevices, SelectDeviceChecksAndStoresTheAdapter) {
  struct Case {
    const char* name;
    std::string accelerator;
    std::string requested;  // "$0": the first adapter's id
    bool gate_held;
    bool config_file;
    std::string error;  // empty: accepted
  };
  // Each refused case differs from an accepted one in a single respect, so its error code can be
  // traced to that one condition.
  const std::vector<Case> cases = {
      {"auto", "auto", "$0", false, true, ""},
      {"gpu", "gpu", "$0", false, true, ""},
      {"without the configuration file", "auto", "$0", false, false, ""},
      {"processor only", "cpu", "$0", false, true, "RAG_GPU_ACCELERATOR_CPU"},
      {"not enumerated", "auto", "10de:9999:889e1043:a1", false, true, "RAG_GPU_DEVICE_MISSING"},
      {"empty id", "auto", "", false, true, "RAG_GPU_DEVICE_MISSING"},
      {"other letter case", "auto", "$0upper", false, true, "RAG_GPU_DEVICE_MISSING"},
      {"a vault being opened", "auto", "$0", true, true, "VAULT_BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterTree tree;
    add_card(tree.root(), "card0", "0x1002", "0x744c", 16ULL << 30);
    const std::string first = tree.adapters().at(0).id;
    std::string requested = c.requested;
    // The placeholders are resolved here because the id is known only once the card has been
    // written and enumerated.
    if (requested == "$0") requested = first;
    if (requested == "$0upper") {
      requested = first;
      for (auto& ch : requested) ch = static_cast<char>(std::toupper(ch));
      // Guards the case itself: an id without letters would survive the upper-casing and the
      // command would rightly accept it.
      ASSERT_NE(requested, first);
    }
    testing::HeadlessDriver::Options options;
    options.config_file_in_use = c.config_file;
    testing::HeadlessDriver driver(options);
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.accelerator = c.accelerator;
    // A marker that no enumeration yields, so an untouched setting can be told from a newly stored
    // one.
    config->performance.gpu_device_id = "earlier";
    ASSERT_TRUE(config::save_global_config(*config).has_value());

    auto& reranker = driver.state().runtime->reranker;
    {
      std::lock_guard lock(reranker.engine_mutex);
      reranker.engine = std::make_shared<testing::GpuReportingReranker>(std::nullopt);
    }
    std::optional<GateGuard> held;
    // The command enters the gate shared, which an exclusive holder prevents. The guard is
    // released right after the call.
    if (c.gate_held) held.emplace(std::move(*driver.state().gate->enter_exclusive()));
    // The accelerator the command works with: the file's, or the built-in default.
    auto r = driver.call("rag_gpu_select_device", {{"deviceId", requested}});
    held.reset();
    bool reranker_kept = false;
    {
      std::lock_guard lock(reranker.engine_mutex);
      reranker_kept = reranker.engine != nullptr;
    }
    EXPECT_EQ(reranker_kept, !c.error.empty()) << "only an accepted choice drops the engines";
    auto after = config::load_global_config();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->performance.accelerator, c.accelerator);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.rejected_with(c.error)) << r.value.dump();
      EXPECT_EQ(after->performance.gpu_device_id, "earlier");
      // A refusal must also stay silent: a status event would make listeners refresh for a change
      // that never happened.
      EXPECT_TRUE(driver.events_named("lorvex://rag-status").empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.contains("modelState"));
    EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
    // Without the configuration file the command still succeeds, drops the engines and sends the
    // event, but the file on disk keeps the earlier id.
    EXPECT_EQ(after->performance.gpu_device_id, c.config_file ? first : "earlier");
  }
}

TEST(GpuDevices, SelectDeviceRefusesAnArgumentThatIsNoText) {
  testing::HeadlessDriver driver;
  // The argument is missing, a number and null in turn; each must be refused before a setting is
  // written.
  for (const json& args : {json::object(), json{{"deviceId", 3}}, json{{"deviceId", nullptr}}}) {
    auto r = driver.call("rag_gpu_select_device", args);
    EXPECT_FALSE(r.ok) << args.dump();
  }
  auto after = config::load_global_config();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->performance.gpu_device_id, "");
}

}  // namespace
}  // namespace lorvex::gui
