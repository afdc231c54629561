// Shared fixture of the chat command tests: the headless driver with a freshly created vault
// open, and helpers that write chat rows straight into that vault.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/normalize.h"
#include "gui/chat/chat_services.h"
#include "gui/chat/chat_session_control.h"
#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/common/ids.h"
#include "infra/config/config_save.h"
#include "infra/config/global_config.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui::chat_test {

using nlohmann::json;

class ChatCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program installs the bundle's starter at start-up; the driver leaves it to the test.
    install_chat_services_starter();
    auto init = driver.call("vault_init", {{"path", (driver.home() / "chat.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    vault = driver.state().vault_slot->vault();
    ASSERT_NE(vault, nullptr);
  }

  void TearDown() override { runtime_starters().build_chat_services = nullptr; }

  testing::CallResult call(std::string_view command, json args = json::object()) {
    return driver.call(command, std::move(args));
  }

  std::string new_session(const chat_store::ChatSessionScope& scope = {}) {
    auto s = chat_store::create_chat_session(*vault, scope);
    EXPECT_TRUE(s.has_value());
    return s ? s->id : std::string();
  }

  std::string append(
      std::string_view session, chat::ChatRole role, std::string_view content,
      std::span<const chat_store::ImageAttachmentRecord> images = {},
      chat_store::ChatMessageStatus status = chat_store::ChatMessageStatus::complete) {
    auto id = chat_store::append_chat_message(*vault, session, role, status, content, {}, images,
                                              {}, {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }

  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = vault->lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  template <class... Args>
  std::int64_t count(std::string_view sql, const Args&... args) {
    auto db = vault->lock_db();
    auto n = db->query_int64(sql, args...);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }

  static config::GlobalConfig saved_config() {
    auto c = load_config_for_command(true);
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::GlobalConfig{};
  }
  static void save_config(const config::GlobalConfig& c) {
    ASSERT_TRUE(config::save_global_config(c).has_value());
  }
  // A chat window with room for every tool a turn offers (the slide schema of the deck tools alone
  // costs about 1,400 tokens), so that a test's history and tool results are not squeezed out.
  void widen_chat_window() {
    auto c = saved_config();
    c.chat.context_tokens = 32768;
    save_config(c);
    rebuild_chat_services(service_handles(driver.state()), c);
  }

  testing::HeadlessDriver driver;
  std::shared_ptr<vault::Vault> vault;
};

// The chat scheduler's reservations as the session commands see them: a set of reserved (or
// running) sessions, and every reserve and release in order.
class FakeChatScheduler final : public WorkerService, public ChatSessionControl {
 public:
  void request_stop() override {}
  bool finished() const override { return true; }
  bool reserve_chat_session(std::string_view session_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("reserve " + std::string(session_id));
    return busy.insert(std::string(session_id)).second;
  }
  void release_chat_session_reservation(std::string_view session_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("release " + std::string(session_id));
    busy.erase(std::string(session_id));
  }
  std::mutex mutex;
  std::set<std::string> busy;
  std::vector<std::string> calls;
};

inline std::shared_ptr<FakeChatScheduler> install_fake_chat_scheduler(const AppState& state) {
  auto scheduler = std::make_shared<FakeChatScheduler>();
  std::lock_guard lock(state.runtime->chat_scheduler_mutex);
  state.runtime->chat_scheduler = scheduler;
  return scheduler;
}

// An active OpenAI-compatible chat provider at `endpoint`.
inline void activate_fake_provider(vault::Vault& vault, const std::string& endpoint) {
  providers::ProviderConfigInput input;
  input.id = "33333333-3333-4333-8333-333333333333";
  input.name = "Fake";
  input.provider_type = "openai_compatible";
  input.endpoint = endpoint;
  input.model_name = "fake-model";
  input.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(vault, input).has_value());
}

// Every file under `folder`, as bytes, by path.
inline std::vector<std::pair<std::filesystem::path, std::string>> files_under(
    const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(e.path(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

// Fails every save of config.toml while it lives (the save's own test hook).
struct FailingConfigSaves {
  FailingConfigSaves() {
    config::set_save_fault_hook([](config::SaveStep) { return false; });
  }
  ~FailingConfigSaves() { config::set_save_fault_hook(nullptr); }
  FailingConfigSaves(const FailingConfigSaves&) = delete;
  FailingConfigSaves& operator=(const FailingConfigSaves&) = delete;
};

inline chat_store::ImageAttachmentRecord test_image(std::string_view bytes) {
  chat_store::ImageAttachmentRecord r;
  r.id = common::new_uuid_v4();
  r.mime = "image/png";
  r.data.assign(bytes.begin(), bytes.end());
  r.content_hash = text::blake3_hex(bytes);
  const std::string thumb = "thumb:" + std::string(bytes);
  r.thumb.assign(thumb.begin(), thumb.end());
  r.size = static_cast<std::int64_t>(bytes.size());
  r.width = 4;
  r.height = 3;
  return r;
}

}  // namespace lorvex::gui::chat_test
