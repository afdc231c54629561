// The desktop's update download reports its progress to the page as update-progress events.
#include "gui/update_download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

// Downloads a body from a local HTTP server and checks the progress events sent along the way. The
// recorder is installed as the event sink before the download starts, keeps names and payloads in
// arrival order, and is read once the call has returned.
class ProgressRecorder final : public AppEventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(UpdateDownloadForPage, SendsUpdateProgressWithoutThePrefix) {
  lorvex::testing::TempDir dir;
  AppStateOptions options;
  options.secrets =
      std::make_shared<platform::SecretStore>(platform::open_encrypted_file_backend(dir / "home"));
  AppState state = make_app_state(options);
  auto recorder = std::make_shared<ProgressRecorder>();
  state.events->install(recorder);
  // At 64 KiB per block this body takes at least three reads, since two cover only 131,072 bytes.
  const std::string body(150'000, 'u');
  lorvex::testing::HttpServer server(lorvex::testing::HttpServer::fixed(200, body));
  base::Sha256 h;
  h.update(body);
  updater::DownloadOptions download;
  download.staging_dir = dir / "staging";
  auto file = download_update_for_page(state, server.url("/u.zip"), h.finalize_hex(), download);
  ASSERT_TRUE(file) << updater::describe(file.error());
  // One event per block read (at most 64 KiB each), in order.
  ASSERT_GE(recorder->events.size(), 3u);
  // Starting from zero holds the first event to the same limits as later ones: an advance of 1 to
  // 65,536 bytes.
  std::uint64_t previous = 0;
  for (const auto& [name, payload] : recorder->events) {
    EXPECT_EQ(name, "update-progress");
    const auto downloaded = payload["downloaded"].get<std::uint64_t>();
    EXPECT_GT(downloaded, previous);
    EXPECT_LE(downloaded - previous, 65'536u);
    // The division rounds down: 65,536 of 150,000 bytes gives 43, and 131,072 gives 87.
    EXPECT_EQ(payload["percent"], downloaded * 100 / 150'000);
    previous = downloaded;
  }
  EXPECT_EQ(recorder->events.back().second,
            (nlohmann::json{{"percent", 100}, {"downloaded", 150'000}, {"total", 150'000}}));
}

}  // namespace
}  // namespace lorvex::gui
