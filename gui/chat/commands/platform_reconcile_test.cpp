// The reconciliation of stored platform rows with the platform's catalogue: models added,
// withdrawn, renamed and reached under a new id, on request and in the background, against a fake
// platform on 127.0.0.1 with a real vault and config.toml.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gui/chat/commands/platform_models.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/fake_platform_fixture.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using platform_client::test::FakePlatform;
using testing::CallResult;

// Tests platform reconciliation from end to end. A test usually connects the fake platform, gives
// it a catalogue, writes rows straight into the vault and runs the command, then reads the rows
// and config.toml back to see what changed. The last test starts the background run directly
// instead and waits for its completion callback. Rows are addressed by the fixed ids below,
// because names and model names are among the things a run may change.
constexpr const char* kRowA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kRowB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kRowC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Builds one catalogue entry in the platform's JSON form. `operation` takes the catalogue's word,
// not the row's model type: an image row is matched by "image_generate", a speech row by "asr".
json item(std::string id, std::string operation, std::string label, bool vision = false) {
  return json{{"catalogId", std::move(id)},
              {"operation", std::move(operation)},
              {"label", std::move(label)},
              {"capabilities", {{"vision", vision}}}};
}

// Adds a fake platform and direct row access to the chat command fixture. Without
// `platform.connect()` there is no account session, so a test that expects catalogue traffic has
// to call it first.
class PlatformReconcile : public ChatCommandTest {
 protected:
  // A row written straight into the vault; `order` sets its creation time so the list order is
  // the order of the test.
  void add_row(const char* id, const std::string& name, const std::string& provider_type,
               const std::string& model_type, const std::string& model, int order,
               bool active = false, bool vision = false) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = provider_type;
    input.endpoint = platform.endpoint();
    input.model_name = model;
    input.model_type = model_type;
    input.is_active = active;
    input.supports_vision = vision;
    // Only embedding rows get a dimension count; the other model types are stored without one.
    if (model_type == "embedding") input.dimensions = 1024;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
    // Saving does not take a creation time, so it is set afterwards by SQL. `order` is pasted
    // behind a fixed zero: 2 gives 2026-01-02, so only 1 to 9 form a valid day.
    exec("UPDATE provider_config SET created_at = ?2 WHERE id = ?1", std::string(id),
         "2026-01-0" + std::to_string(order) + "T00:00:00.000Z");
  }
  // An absent row comes back as nullopt without failing the test, which lets tests assert a
  // removal with `EXPECT_FALSE(row(id))`. A failed vault read also gives nullopt but is reported
  // as a test failure.
  std::optional<providers::ProviderRecord> row(const std::string& key) {
    auto r = providers::get_provider_config(*vault, key);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Returns the command's own answer, whether anything changed. A rejected call fails the test and
  // reads as false, so tests that expect a rejection use `call` directly.
  bool reconcile() {
    CallResult r = call("platform_reconcile_models");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok && r.value.get<bool>();
  }

  FakePlatform platform;
};

// The row would count as withdrawn if a catalogue were read. The request count of zero shows that
// the run ends before it contacts the platform, not merely that it found nothing to do.
TEST_F(PlatformReconcile, WithoutAnAccountNothingIsAsked) {
  add_row(kRowA, "Corvane · Gone", "corvane_platform", "chat", "gone", 1, true);
  EXPECT_FALSE(reconcile());
  EXPECT_EQ(platform.catalog_requests(), 0);
  EXPECT_TRUE(row(kRowA));
}

TEST_F(PlatformReconcile, RowsTakeTheCataloguesNamesAndVision) {
  const struct {
    const char* name;
    std::string model_type;
    std::string stored_name;
    bool stored_vision;
    json item;
    std::string expected_name;
    bool expected_vision;
    // The expected answer of the run: false only when name, vision flag and model id already match
    // the catalogue.
    bool changed;
  } cases[] = {
      {"chat label with spaces", "chat", "Corvane · Old", false,
       item("m-1", "chat", "  Alpha Chat ", true), "Corvane · Alpha Chat", true, true},
      {"rerank carries the bare label", "rerank", "Corvane · Rerank", false,
       item("m-1", "rerank", " Rerank One "), "Rerank One", false, true},
      {"blank label", "chat", "Corvane · Something", false, item("m-1", "chat", "  "),
       "Corvane · m-1", false, true},
      {"blank rerank label", "rerank", "x", false, item("m-1", "rerank", ""), "m-1", false, true},
      {"vision only counts for chat", "image", "Corvane · Pics", true,
       item("m-1", "image_generate", "Pics", true), "Corvane · Pics", false, true},
      {"already in line", "video", "Corvane · Film", false, item("m-1", "video_generate", "Film"),
       "Corvane · Film", false, false},
      {"speech under asr", "speech", "Corvane · Old ears", false, item("m-1", "asr", "Ears"),
       "Corvane · Ears", false, true},
      {"decision", "decision", "Corvane · Old", false, item("m-1", "decision", "Judge"),
       "Corvane · Judge", false, true},
  };
  platform.connect();
  for (const auto& c : cases) {
    // The cases share one row id and one catalogue id, so the previous case's row has to go before
    // the next is written.
    exec("DELETE FROM provider_config");
    platform.set_catalog(json{{"items", json::array({c.item})}});
    add_row(kRowA, c.stored_name, "corvane_platform", c.model_type, "m-1", 1, false,
            c.stored_vision);
    EXPECT_EQ(reconcile(), c.changed) << c.name;
    auto stored = row(kRowA);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->name, c.expected_name) << c.name;
    EXPECT_EQ(stored->supports_vision, c.expected_vision) << c.name;
    EXPECT_EQ(stored->model_name, "m-1") << c.name;
  }
}

// Both settings hold the row's old name as plain text. They would point at no row after the rename
// unless the run moved them too, and the row has to stay active through it.
TEST_F(PlatformReconcile, ARenamedRowTakesTheSettingsThatNamedItAlong) {
  platform.connect();
  platform.set_catalog(json{{"items", json::array({item("m-1", "chat", "New name")})}});
  add_row(kRowA, "Corvane · Old name", "corvane_platform", "chat", "m-1", 1, true);
  auto config = saved_config();
  config.provider.default_ = "Corvane · Old name";
  config.decision.model = "Corvane · Old name";
  save_config(config);
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(row(kRowA)->name, "Corvane · New name");
  EXPECT_TRUE(row(kRowA)->is_active);
  EXPECT_EQ(saved_config().provider.default_, "Corvane · New name");
  EXPECT_EQ(saved_config().decision.model, "Corvane · New name");
}

// The catalogue label would turn the second row into "Corvane · Shared", which a row of another
// provider type already holds. The rename is skipped but the vision flag is still taken over, so
// the run reports a change.
TEST_F(PlatformReconcile, ANameAnotherRowHoldsIsNotTaken) {
  platform.connect();
  platform.set_catalog(json{{"items", json::array({item("m-2", "chat", "Shared", true)})}});
  add_row(kRowA, "Corvane · Shared", "openai_compatible", "chat", "my-model", 1);
  add_row(kRowB, "Corvane · Mine", "corvane_platform", "chat", "m-2", 2);
  EXPECT_TRUE(reconcile());
  auto stored = row(kRowB);
  EXPECT_EQ(stored->name, "Corvane · Mine");
  EXPECT_TRUE(stored->supports_vision);
  EXPECT_EQ(row(kRowA)->provider_type, "openai_compatible");
}

TEST_F(PlatformReconcile, AWithdrawnModelIsTurnedOffAndRemoved) {
  platform.connect();
  platform.set_catalog(json{{"items", json::array({item("kept", "chat", "Kept")})}});
  add_row(kRowA, "Corvane · Withdrawn", "corvane_platform", "chat", "withdrawn", 1, true);
  add_row(kRowB, "Corvane · Kept", "corvane_platform", "chat", "kept", 2);
  // Uses the same model name as the withdrawn platform row, so the row survives only if the run
  // looks at the provider type as well as the model.
  add_row(kRowC, "My own", "openai_compatible", "chat", "withdrawn", 3);
  auto config = saved_config();
  config.provider.default_ = "Corvane · Withdrawn";
  save_config(config);
  EXPECT_TRUE(reconcile());
  EXPECT_FALSE(row(kRowA));
  // Removing the active row does not promote the remaining one, and the default that named the
  // removed row is cleared rather than handed on.
  EXPECT_FALSE(row(kRowB)->is_active);
  EXPECT_TRUE(row(kRowC));  // rows of the user's own are not the platform's to remove
  EXPECT_EQ(saved_config().provider.default_, std::nullopt);
  // An empty catalogue removes every platform row it reconciles.
  platform.set_catalog(json::object());
  EXPECT_TRUE(reconcile());
  EXPECT_FALSE(row(kRowB));
  // With no platform row left, a repeated run has nothing to change and answers false.
  EXPECT_FALSE(reconcile());
}

// The alias triple reads operation, old id, new id. Both rows stand for the same model, so the old
// one goes, and its active state and the default that named it pass to the row that already has
// the new id.
TEST_F(PlatformReconcile, AnAliasedRowIsMergedIntoTheRowOfItsNewId) {
  platform.connect();
  platform.set_catalog(
      json{{"items", json::array({item("chat-new", "chat", "Alpha")})},
           {"aliases", json::array({json::array({"chat", "chat-old", "chat-new"})})}});
  add_row(kRowA, "Corvane · Alpha (old)", "corvane_platform", "chat", "chat-old", 1, true);
  add_row(kRowB, "Corvane · Alpha", "corvane_platform", "chat", "chat-new", 2);
  auto config = saved_config();
  config.provider.default_ = "Corvane · Alpha (old)";
  save_config(config);
  EXPECT_TRUE(reconcile());
  EXPECT_FALSE(row(kRowA));
  EXPECT_TRUE(row(kRowB)->is_active);
  EXPECT_EQ(saved_config().provider.default_, "Corvane · Alpha");
  // Alone, an aliased row is rewritten to the new id instead.
  add_row(kRowC, "Corvane · Beta", "corvane_platform", "chat", "chat-old", 3);
  // Removes the row that holds the new id, so the aliased row has nothing to merge into and must
  // be rewritten in place, taking the catalogue's name as well.
  exec("DELETE FROM provider_config WHERE id = ?1", std::string(kRowB));
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(row(kRowC)->model_name, "chat-new");
  EXPECT_EQ(row(kRowC)->name, "Corvane · Alpha");
}

// The catalogue is empty, which would remove a row of another platform model type. The embedding
// row stays and stays active, and the run reports no change.
TEST_F(PlatformReconcile, EmbeddingRowsAreLeftAlone) {
  platform.connect();
  platform.set_catalog(json::object());
  add_row(kRowA, "Embed", "corvane_platform", "embedding", "not-listed", 1, true);
  EXPECT_FALSE(reconcile());
  auto stored = row(kRowA);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_active);
}

// The platform's own error code becomes the command's code, with the retryable flag kept. The
// active row would be withdrawn by an empty answer, so its survival shows that a failed fetch is
// not treated as an empty catalogue.
TEST_F(PlatformReconcile, ARefusedCatalogueChangesNothing) {
  platform.connect();
  platform.refuse(502, "relay.unavailable");
  add_row(kRowA, "Corvane · Gone", "corvane_platform", "chat", "gone", 1, true);
  CallResult r = call("platform_reconcile_models");
  ASSERT_TRUE(r.rejected_with("relay.unavailable")) << r.value.dump();
  EXPECT_EQ(r.value["message_key"], "backend.error.platform_request_failed");
  EXPECT_EQ(r.value["retryable"], true);
  EXPECT_TRUE(row(kRowA)->is_active);
  // Without a vault the catalogue is still read, then the run stops.
  platform.set_catalog(json::object());
  ASSERT_TRUE(call("vault_close").ok);
  // Counted after the vault is closed, so the difference of one belongs to the rejected call alone
  // and proves that the fetch comes before the vault check.
  const int before = platform.catalog_requests();
  EXPECT_TRUE(call("platform_reconcile_models").rejected_with("VAULT_NOT_OPEN"));
  EXPECT_EQ(platform.catalog_requests(), before + 1);
}

TEST_F(PlatformReconcile, TheBackgroundRunChangesTheRowsAndEnds) {
  platform.connect();
  platform.set_catalog(json{{"items", json::array({item("m-1", "rerank", "Fresh")})}});
  add_row(kRowA, "Stale", "corvane_platform", "rerank", "m-1", 1);
  add_row(kRowB, "Corvane · Gone", "corvane_platform", "chat", "gone", 2);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // The callback is the thread's last step, so the rows may be checked once it has run; reading
  // them earlier would race with the reconciliation.
  reconcile_in_background(driver.state(), [&] {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate looks at the flag under the mutex, so a run that finished before this wait
    // began is still noticed and no wake-up is lost.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
  }
  EXPECT_EQ(row(kRowA)->name, "Fresh");
  EXPECT_FALSE(row(kRowB));
}

}  // namespace
}  // namespace lorvex::gui
