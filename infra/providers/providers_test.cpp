/*
 * Runs the provider store, the row mapping, the vision check and the choice of a chat provider
 * against a vault opened from a template in a fresh temporary directory for each test. Most tests
 * write rows through the public store functions, then bend single columns with raw SQL to reach
 * states that a save cannot produce, and read the result back through the store. Secrets and the
 * platform catalog are in-memory fakes. The catalog is installed process-wide, so the fixture
 * uninstalls it after each test. The SQL helpers take the connection lock for one statement and
 * release it before they return, because the store operations take that lock themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"
#include "infra/providers/vision_provider.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::providers {
namespace {

namespace fs = std::filesystem;

// An in-memory secret store; counts the lookups it answers.
class FakeSecrets : public common::SecretReader {
 public:
  // Keyed by service and account, in that order; the tests fill it directly.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool fail = false;
  // Mutable because `read_secret` is const, yet each call has to leave a trace that a test can
  // inspect.
  mutable std::vector<std::pair<std::string, std::string>> asked;

  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    // Recorded before the failure switch is looked at, so a lookup that fails is listed as well.
    asked.emplace_back(service, account);
    if (fail) return std::unexpected(common::SecretReadError{"op:locked_or_denied"});
    auto it = entries.find({std::string(service), std::string(account)});
    // A key that is not there is a successful answer with no value; only `fail` yields an error.
    // The vision check has to turn both into "not usable".
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
};

// A catalog with three distinct answers for a model: an error while `fail` is set, no value for an
// id missing from `vision`, and otherwise the stored flag. `is_connected` is separate, so a test
// can disconnect the catalog while its entries stay in place.
class FakeCatalog : public PlatformChatCatalog {
 public:
  bool is_connected = true;
  std::map<std::string, bool> vision;
  bool fail = false;
  bool connected() const override { return is_connected; }
  std::expected<std::optional<bool>, std::string> chat_vision(
      std::string_view catalog_id) const override {
    if (fail) return std::unexpected("catalog unavailable");
    auto it = vision.find(std::string(catalog_id));
    if (it == vision.end()) return std::optional<bool>{};
    return std::optional<bool>(it->second);
  }
};

// Gives each test its own vault and short helpers over it. The helpers that save or run SQL report
// failures through the test framework, so a broken setup step shows up at its own place and not
// only as a wrong value later.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "p.vault");
    ASSERT_TRUE(vault_);
  }
  // Runs even when a fatal assertion ends the test body early, so a catalog installed by one test
  // cannot answer for a provider in the next.
  void TearDown() override { install_platform_chat_catalog(nullptr); }

  vault::Vault& v() { return *vault_; }

  // Returns the id that the store reports, which is not always the id passed in: a row of the same
  // name and model type keeps its own. A failed save is recorded and gives an empty string, and
  // the test goes on. The model name is the same for every row, which the lookups by endpoint and
  // model name rely on.
  std::string save(std::string id, std::string name, std::string model_type = "chat",
                   bool active = false, std::string type = "openai_compatible",
                   std::optional<std::string> endpoint = "https://api.example.com/v1",
                   bool vision = false) {
    ProviderConfigInput in;
    in.id = std::move(id);
    in.name = std::move(name);
    in.provider_type = std::move(type);
    in.endpoint = std::move(endpoint);
    in.model_name = "model-x";
    in.is_active = active;
    in.supports_vision = vision;
    in.model_type = std::move(model_type);
    auto r = save_provider_config(v(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::string();
  }

  // The fatal assertion leaves only this helper; the calling test continues after a failed
  // statement.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = v().lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // A failed read, a missing row and a NULL column all come back as no value, so this suits checks
  // where those need not be told apart.
  std::optional<std::string> text(std::string_view sql, std::string_view arg) {
    auto db = v().lock_db();
    auto t = db->query_optional_text(sql, arg);
    return t ? *t : std::nullopt;
  }
  // A failed query gives -1, which no row count can equal, so the comparison in the test fails.
  std::int64_t count(std::string_view sql) {
    auto db = v().lock_db();
    return db->query_int64(sql).value_or(-1);
  }
  // Sets one created_at so that list orders are beyond doubt.
  void created(const std::string& id, const std::string& at) {
    // Rows saved one right after another may carry the same millisecond, and then the name would
    // decide the order instead of the time.
    exec("UPDATE provider_config SET created_at = ?2 WHERE id = ?1", id, at);
  }

  // Declared before the vault and therefore destroyed after it: the vault lets go of its files
  // while their directory still exists.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

// Checks how stored columns become record fields: defaults of a fresh row, then values written by
// raw SQL that the typed setters could not produce.
TEST_F(Providers, RowMapping) {
  save("p1", "One");
  auto plain = get_provider_config(v(), "p1");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->thinking_protocol, "auto");
  EXPECT_EQ((*plain)->model_type, "chat");
  EXPECT_FALSE((*plain)->thinking_effort);
  EXPECT_FALSE((*plain)->video_audio);
  // The stored time is text of fixed width, such as 2000-01-01T00:00:00.000Z: ten characters of
  // date, the T, twelve of time and the Z make 24.
  EXPECT_EQ((*plain)->created_at.size(), 24u);

  struct Case {
    const char* effort;
    std::optional<ThinkingEffort> expected;
  };
  // The effort word is read trimmed and without regard to case, so " High " maps to High. An
  // unknown or empty word reads as no effort and does not fail the row.
  for (const Case& c : std::vector<Case>{{" High ", ThinkingEffort::High},
                                         {"max", ThinkingEffort::Max},
                                         {"extreme", std::nullopt},
                                         {"", std::nullopt}}) {
    exec("UPDATE provider_config SET thinking_effort = ?1", c.effort);
    EXPECT_EQ((*get_provider_config(v(), "One"))->thinking_effort, c.expected) << c.effort;
  }
  // A negative duration does not fit the unsigned 32-bit field and reads as none. The audio flag
  // is true for any non-zero number, here 2, and is distinct from the unset state checked above.
  exec("UPDATE provider_config SET video_duration = -1, video_audio = 2");
  auto r = **get_provider_config(v(), "p1");
  EXPECT_FALSE(r.video_duration);
  EXPECT_EQ(r.video_audio, true);
  // 5000000000 lies above 4294967295, the largest 32-bit value, and must read as none; a plain
  // cast would wrap it to 705032704.
  exec("UPDATE provider_config SET video_duration = 5000000000, video_audio = 0");
  r = **get_provider_config(v(), "p1");
  EXPECT_FALSE(r.video_duration);
  EXPECT_EQ(r.video_audio, false);
  // The upper bound itself is still accepted.
  exec("UPDATE provider_config SET video_duration = 4294967295, dimensions = 1024");
  r = **get_provider_config(v(), "p1");
  EXPECT_EQ(r.video_duration, 4294967295u);
  EXPECT_EQ(r.dimensions, 1024);

  // A value of the wrong storage class fails the row with the database error.
  exec("UPDATE provider_config SET dimensions = 'wide'");
  auto bad = get_provider_config(v(), "p1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(VaultError::Kind::Database));
  // One unreadable row fails the whole listing; it is not skipped.
  EXPECT_FALSE(list_provider_configs(v()));
}

// Follows the active flag through saves, activation, deactivation and deletion. Types are
// independent of each other: whatever happens among the chat rows, the embedding row stays active
// until it is itself deleted.
TEST_F(Providers, OneActiveRowPerModelType) {
  save("a", "A", "chat", true);
  save("b", "B", "chat");
  save("e", "E", "embedding", true);
  EXPECT_FALSE(*get_active_provider_config(v(), "rerank"));
  save("r", "R", "rerank");
  EXPECT_FALSE(*get_active_provider_config(v(), "rerank"));
  EXPECT_EQ((*get_active_provider_config(v(), "chat"))->id, "a");

  // Remembered to show further down that losing the active flag does not touch the `updated_at` of
  // the row that loses it.
  const std::string a_updated = *text("SELECT updated_at FROM provider_config WHERE id = ?1", "a");
  // Set far back so that the renewal by the activation is certain to show; two writes within one
  // millisecond could otherwise carry equal times. Times of this fixed format compare as text in
  // the order of time.
  exec("UPDATE provider_config SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = 'b'");
  auto activated = activate_provider_config(v(), "B");  // by name
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->id, "b");
  EXPECT_TRUE(activated->is_active);
  EXPECT_GT(activated->updated_at, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(
      count("SELECT count(*) FROM provider_config WHERE is_active = 1 AND model_type = 'chat'"), 1);
  EXPECT_EQ(text("SELECT updated_at FROM provider_config WHERE id = ?1", "a"), a_updated);
  EXPECT_EQ((*get_active_provider_config(v(), "embedding"))->id, "e");
  EXPECT_EQ(activate_provider_config(v(), "b")->id, "b");  // again, by id

  {
    // The rule is also kept by the table itself: "b" is active here, so a raw statement that makes
    // "a" a second active chat row is refused. The block ends the lock before the next store call.
    auto db = v().lock_db();
    EXPECT_FALSE(db->execute("UPDATE provider_config SET is_active = 1 WHERE id = 'a'"));
  }
  auto missing = activate_provider_config(v(), "nobody");
  ASSERT_FALSE(missing);
  // The not-found error is the general one of the vault, which puts the key that was asked for in
  // the place of the path.
  EXPECT_EQ(missing.error().message(), "vault not found at path: nobody");

  ASSERT_TRUE(deactivate_provider_type(v(), "chat"));
  ASSERT_TRUE(deactivate_provider_type(v(), "chat"));  // nothing active is fine
  EXPECT_FALSE(*get_active_provider_config(v(), "chat"));
  ASSERT_TRUE(activate_provider_config(v(), "e"));
  // Deleted by name, yet the id comes back, since that is what a caller needs to find the secret.
  // Deleting the active row promotes no other row, and a second deletion is a not-found error.
  EXPECT_EQ(*delete_provider_config(v(), "E"), "e");
  EXPECT_FALSE(*get_active_provider_config(v(), "embedding"));
  EXPECT_FALSE(delete_provider_config(v(), "E"));
}

TEST_F(Providers, TheFirstActiveNameOfAnyType) {
  EXPECT_FALSE(first_active_provider_name(v()).value().has_value());
  save("c", "Chat", "chat", true);
  save("e", "Embed", "embedding", true);
  save("x", "Idle", "chat");
  // "Idle" is the oldest row but inactive, so it must be passed over. Of the two active rows
  // "Embed" is a day older than "Chat" and comes first although its type differs.
  created("c", "2024-01-02T00:00:00.000Z");
  created("e", "2024-01-01T00:00:00.000Z");
  created("x", "2023-01-01T00:00:00.000Z");
  EXPECT_EQ(first_active_provider_name(v()).value(), "Embed");
  created("c", "2024-01-01T00:00:00.000Z");  // the same time: by name
  EXPECT_EQ(first_active_provider_name(v()).value(), "Chat");
}

// Runs the cases one after another on the same three rows, so each starts from the state the
// previous one left. The third case clears both types, and the fourth has to bring "First" back
// from there.
TEST_F(Providers, ActiveChatAndDecisionProvidersFollowTheConfiguration) {
  save("c1", "First", "chat", true);
  save("c2", "Second", "chat");
  save("d1", "Judge", "decision");
  // A failed read and a type without an active row both give "none".
  const auto active = [&](const char* type) -> std::string {
    auto row = get_active_provider_config(v(), type);
    return row && *row ? (*row)->id : std::string("none");
  };
  struct Case {
    std::optional<std::string> chat_default;
    std::string decision_model;
    const char* chat;
    const char* decision;
  };
  const Case cases[] = {
      {"Second", " Judge ", "c2", "d1"},  // by name; the decision setting is trimmed
      {"c1", "d1", "c1", "d1"},           // by id
      {"nobody", "nobody", "none", "none"},
      {"First", "", "c1", "none"},
      {std::nullopt, "Judge", "none", "d1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(follow_configured_providers(v(), c.chat_default, c.decision_model));
    EXPECT_EQ(active("chat"), c.chat) << c.chat_default.value_or("(unset)");
    EXPECT_EQ(active("decision"), c.decision) << c.decision_model;
  }
}

// Checks that the default name can only switch a row on. A name that matches nothing leaves
// "First" active, whereas `follow_configured_providers` would leave no chat provider active.
TEST_F(Providers, TheCommandLineActivatesTheDefaultProviderByName) {
  const auto active = [&](const char* type) -> std::string {
    auto row = get_active_provider_config(v(), type);
    return row && *row ? (*row)->id : std::string("none");
  };
  struct Case {
    const char* name;
    std::optional<std::string> provider_default;
    const char* chat;      // the active chat row afterwards
    const char* decision;  // the active decision row afterwards
  };
  // Each case starts from: c1 "First" active, c2 "Second" and d1 "Judge" inactive.
  const Case cases[] = {
      {"unset", std::nullopt, "c1", "none"},
      {"an inactive chat row", "Second", "c2", "none"},
      {"the active row", "First", "c1", "none"},
      {"a row of another type", "Judge", "c1", "d1"},
      {"no row: nothing is deactivated", "nobody", "c1", "none"},
      {"an id is no name", "c2", "c1", "none"},
      {"names compare exactly", "second", "c1", "none"},
  };
  for (const Case& c : cases) {
    // The saves reset what the previous case did. Saving c1 active takes the flag from c2, and
    // saving c2 and d1 without the flag switches them off. Names and types are unchanged, so the
    // same three rows are updated and none is added.
    save("c1", "First", "chat", true);
    save("c2", "Second", "chat");
    save("d1", "Judge", "decision");
    ASSERT_TRUE(align_default_provider(v(), c.provider_default)) << c.name;
    EXPECT_EQ(active("chat"), c.chat) << c.name;
    EXPECT_EQ(active("decision"), c.decision) << c.name;
  }
}

// Checks under which id a save lands, when a name is refused, and which columns a save leaves
// alone.
TEST_F(Providers, SavesAndNames) {
  EXPECT_EQ(save("p1", "Shared"), "p1");
  // A new id with the name of a row of the same type updates that row.
  EXPECT_EQ(save("p2", "Shared", "chat", true), "p1");
  EXPECT_EQ(count("SELECT count(*) FROM provider_config"), 1);
  EXPECT_TRUE((*get_provider_config(v(), "p1"))->is_active);
  // Saving the active row without the flag leaves the type without an active row.
  save("p1", "Shared");
  EXPECT_FALSE(*get_active_provider_config(v(), "chat"));

  // The name held by another type's row under another id is refused; nothing changes.
  save("e1", "Embedder", "embedding", true);
  // A chat row under a new id asks for a name that an embedding row holds. The flag is set on
  // purpose: the refusal must also leave every active row as it was.
  ProviderConfigInput in{"c9",  "Embedder", "openai_compatible", std::nullopt, "m", true,
                         false, "chat",     std::nullopt};
  auto taken = save_provider_config(v(), in);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_operation(kProviderNameTaken));
  // The message names the model type of the row that holds the name, not the type of the refused
  // one.
  EXPECT_EQ(taken.error().message(),
            "invalid operation: provider name 'Embedder' is already used by a embedding provider");
  EXPECT_EQ(count("SELECT count(*) FROM provider_config"), 2);
  EXPECT_EQ((*get_active_provider_config(v(), "embedding"))->id, "e1");

  // Its own id may move the row to another type; options and thinking columns survive saves.
  ASSERT_TRUE(set_provider_thinking_effort(v(), "e1", ThinkingEffort::Low));
  ASSERT_TRUE(save_provider_image_options(v(), "Embedder", "16:9", "2K", std::nullopt, "{}"));
  // The name is held by the very row being saved, so there is no conflict and the type may change.
  // The save carries neither effort nor image options, and the checks below show that it does not
  // reset them to none.
  EXPECT_EQ(save("e1", "Embedder", "rerank"), "e1");
  auto moved = **get_provider_config(v(), "e1");
  EXPECT_EQ(moved.model_type, "rerank");
  EXPECT_EQ(moved.thinking_effort, ThinkingEffort::Low);
  EXPECT_EQ(moved.image_aspect_ratio, "16:9");
  EXPECT_EQ(moved.image_workflow, "{}");

  // The provider type is checked by the table.
  auto odd = save_provider_config(v(), ProviderConfigInput{"x", "X", "ftp", std::nullopt, "m",
                                                           false, false, "chat", std::nullopt});
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().is(VaultError::Kind::Database));
  // Platform rows are accepted, and so are the model types of every part.
  for (std::string_view type : kKnownModelTypes) {
    EXPECT_TRUE(is_known_model_type(type));
    save("t-" + std::string(type), "T " + std::string(type), std::string(type), true,
         "corvane_platform", std::nullopt);
  }
  EXPECT_FALSE(is_known_model_type("audio"));
  EXPECT_EQ((*get_active_provider_config(v(), "speech"))->provider_type, "corvane_platform");
  EXPECT_EQ((*get_active_provider_config(v(), "decision"))->name, "T decision");
}

// Plays a setup from start to undo: a snapshot of the old state, a batch that replaces the active
// rows, a batch that fails, and the restoration.
TEST_F(Providers, BatchSaveAndRestore) {
  // An empty batch succeeds with an empty list of ids.
  EXPECT_TRUE(save_active_provider_configs(v(), {})->empty());
  save("old", "Old", "chat", true);
  ASSERT_TRUE(save_provider_video_options(v(), "old", "wan", "16:9", "720p", 5, false, "{}"));
  // Taken while "old" is still the active chat row; the batch below takes that flag away, and the
  // undo has to give it back.
  const ProviderRecord snapshot = **get_provider_config(v(), "old");
  EXPECT_EQ(snapshot.video_audio, false);

  // Two chat records in one batch are both written active, and the later one wins: n1 replaces
  // "old" and n2 then replaces n1. The video record has a type of its own and is active beside
  // them.
  const std::vector<ProviderActivation> batch = {
      {"n1", "New chat", "corvane_platform", "cat-1", "chat", std::nullopt, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"n2", "Newer chat", "corvane_platform", "cat-2", "chat", std::nullopt, false, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"v1", "Video", "corvane_platform", "cat-v", "video", std::nullopt, false, std::nullopt,
       std::nullopt, "9:16", "1080p", 8}};
  auto ids = save_active_provider_configs(v(), batch);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"n1", "n2", "v1"}));
  EXPECT_EQ((*get_active_provider_config(v(), "chat"))->id, "n2");
  auto video = **get_provider_config(v(), "v1");
  EXPECT_EQ(video.video_duration, 8u);
  EXPECT_EQ(video.video_resolution, "1080p");

  // A failing record rolls the whole batch back.
  const std::vector<ProviderActivation> failing = {
      {"n3", "Third", "corvane_platform", "c", "chat", std::nullopt, false, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"n4", "Video", "corvane_platform", "c", "chat", std::nullopt, false, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto refused = save_active_provider_configs(v(), failing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_operation(kProviderNameTaken));
  EXPECT_FALSE(*get_provider_config(v(), "n3"));
  EXPECT_EQ((*get_active_provider_config(v(), "chat"))->id, "n2");

  // Undo of the setup: the added rows go, the old row comes back with its own times and flag.
  ASSERT_TRUE(restore_provider_configs(v(), std::vector<std::string>{"n1", "n2", "v1"},
                                       std::vector{snapshot}));
  auto list = list_provider_configs(v());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Compares the whole record, so a restore that stamped a new `updated_at` would fail here.
  EXPECT_EQ(list->front(), snapshot);
}

// Checks the single-column setters and the effort lookup by endpoint and model name. Both rows
// share endpoint and model, so only their creation times decide which one the lookup reads.
TEST_F(Providers, OptionSettersAndThinkingEffort) {
  save("p", "P", "chat", false, "openai_compatible", "https://api.example.com/v1");
  save("q", "Q", "chat", false, "openai_compatible", "https://api.example.com/v1");
  created("p", "2020-01-01T00:00:00.000Z");
  created("q", "2021-01-01T00:00:00.000Z");
  EXPECT_EQ(provider_thinking_effort(v(), "https://api.example.com/v1", "model-x",
                                     ThinkingEffort::Medium),
            ThinkingEffort::Medium);
  // Only the newer row gets an effort. The lookup stops at "p", finds none there and returns the
  // fallback Off instead of looking on to the High of "q".
  ASSERT_TRUE(set_provider_thinking_effort(v(), "q", ThinkingEffort::High));
  // Only the first matching row counts, and its effort is none.
  EXPECT_EQ(
      provider_thinking_effort(v(), "https://api.example.com/v1", "model-x", ThinkingEffort::Off),
      ThinkingEffort::Off);
  ASSERT_TRUE(set_provider_thinking_effort(v(), "P", ThinkingEffort::Max));
  EXPECT_EQ(
      provider_thinking_effort(v(), "https://api.example.com/v1", "model-x", ThinkingEffort::Off),
      ThinkingEffort::Max);
  // The endpoint is compared as exact text: one trailing slash makes it a different endpoint, and
  // the fallback On comes back instead of the stored Max.
  EXPECT_EQ(
      provider_thinking_effort(v(), "https://api.example.com/v1/", "model-x", ThinkingEffort::On),
      ThinkingEffort::On);
  // No effort is stored as NULL, not as a word, so the raw read gives no value.
  ASSERT_TRUE(set_provider_thinking_effort(v(), "p", std::nullopt));
  EXPECT_FALSE(text("SELECT thinking_effort FROM provider_config WHERE id = ?1", "p"));

  ASSERT_TRUE(set_provider_thinking_protocol(v(), "p", "deepseek"));
  EXPECT_EQ((*get_provider_config(v(), "p"))->thinking_protocol, "deepseek");
  ASSERT_TRUE(save_provider_video_options(v(), "p", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, true, std::nullopt));
  EXPECT_EQ((*get_provider_config(v(), "p"))->video_audio, true);
  // The four calls all run before the loop body starts. Each matches no row, and each must report
  // that as an error carrying the key instead of succeeding without having written anything.
  for (auto r : {save_provider_image_options(v(), "nobody", {}, {}, {}, {}),
                 save_provider_video_options(v(), "nobody", {}, {}, {}, {}, false, {}),
                 set_provider_thinking_effort(v(), "nobody", std::nullopt),
                 set_provider_thinking_protocol(v(), "nobody", "auto")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "vault not found at path: nobody");
  }
  // A type without rows adds nothing: there is no video row, so the two results are the chat rows.
  const std::vector<std::string> types = {"video", "chat"};
  EXPECT_EQ(list_provider_configs_of_types(v(), types)->size(), 2u);
  EXPECT_TRUE(list_provider_configs_of_types(v(), {})->empty());
  // Without the table the read itself fails, and the lookup still answers with the fallback. It
  // comes last because no store call can work after it.
  exec("DROP TABLE provider_config");
  EXPECT_EQ(provider_thinking_effort(v(), "x", "y", ThinkingEffort::Low), ThinkingEffort::Low);
}

// Checks the vision test on records built in memory; nothing is saved. A self-described endpoint
// passes on its flag plus either a local address or a stored key, while a platform row depends on
// the installed catalog.
TEST_F(Providers, VisionProviders) {
  FakeSecrets secrets;
  auto record = [&](std::string id, std::string type, std::optional<std::string> endpoint,
                    bool vision) {
    ProviderRecord r;
    r.id = std::move(id);
    r.provider_type = std::move(type);
    r.endpoint = std::move(endpoint);
    r.supports_vision = vision;
    // Built from `r.id` because `id` has been moved from by now. The catalog entries below use the
    // same form, so record "p" is looked up as "cat-p".
    r.model_name = "cat-" + r.id;
    return r;
  };
  // Hosts on this machine or in a private network need no key: the secret store is still empty
  // here. The second endpoint also shows that surrounding blanks are tolerated.
  EXPECT_TRUE(is_usable_vision_provider(
      secrets, record("l", "openai_compatible", "http://localhost:11434/v1", true)));
  EXPECT_TRUE(is_usable_vision_provider(
      secrets, record("n", "openai_compatible", " http://192.168.1.20:8000 ", true)));
  EXPECT_FALSE(is_usable_vision_provider(
      secrets, record("l", "openai_compatible", "http://localhost:11434/v1", false)));
  EXPECT_FALSE(is_usable_vision_provider(secrets, record("e", "openai_compatible", "  ", true)));
  EXPECT_FALSE(is_usable_vision_provider(secrets, record("e", "openai_compatible", {}, true)));
  // A public host does need a key. The same record goes through four states of the secret store:
  // no entry, a blank entry that counts as none, a real entry, and a failing lookup that makes the
  // provider unusable even though the entry is there.
  const auto remote = record("r", "openai_compatible", "https://api.example.com/v1", true);
  EXPECT_FALSE(is_usable_vision_provider(secrets, remote));
  secrets.entries[{"com.corvane.lorvex.provider", "r"}] = "   ";
  EXPECT_FALSE(is_usable_vision_provider(secrets, remote));
  secrets.entries[{"com.corvane.lorvex.provider", "r"}] = "sk-live";
  EXPECT_TRUE(is_usable_vision_provider(secrets, remote));
  secrets.fail = true;
  EXPECT_FALSE(is_usable_vision_provider(secrets, remote));
  secrets.fail = false;
  // Neither the local host nor the flag helps a provider type that the check does not accept.
  EXPECT_FALSE(is_usable_vision_provider(secrets, record("x", "local", "http://localhost", true)));

  // The platform row has no endpoint, so the catalog has to vouch for it. It is refused while no
  // catalog is installed, while the catalog is disconnected, and when the catalog answers with an
  // error.
  const auto platform = record("p", "corvane_platform", std::nullopt, true);
  EXPECT_FALSE(is_usable_vision_provider(secrets, platform));  // nothing installed
  auto catalog = std::make_shared<FakeCatalog>();
  catalog->vision["cat-p"] = true;
  install_platform_chat_catalog(catalog);
  EXPECT_TRUE(is_usable_vision_provider(secrets, platform));
  catalog->is_connected = false;
  EXPECT_FALSE(is_usable_vision_provider(secrets, platform));
  catalog->is_connected = true;
  catalog->fail = true;
  EXPECT_FALSE(is_usable_vision_provider(secrets, platform));
  catalog->fail = false;
  catalog->vision["cat-p"] = false;
  auto no_flag = platform;
  no_flag.supports_vision = false;
  catalog->vision["cat-p"] = true;
  EXPECT_TRUE(is_usable_vision_provider(secrets, no_flag));  // the flag is not consulted
  // The catalog has no entry "cat-q", and an unknown model counts as one without vision, whatever
  // the flag of the row says.
  EXPECT_FALSE(is_usable_vision_provider(secrets, record("q", "corvane_platform", {}, true)));
}

// The four rows separate the reasons for a choice: a is active but has no vision, b is local with
// vision, c is remote with vision and a key, and d is local with vision but of another model type.
TEST_F(Providers, ResolveChatProvider) {
  FakeSecrets secrets;
  save("a", "A", "chat", true, "openai_compatible", "https://a.example.com/v1", false);
  save("b", "B", "chat", false, "openai_compatible", "http://localhost:8080/v1", true);
  save("c", "C", "chat", false, "openai_compatible", "https://c.example.com/v1", true);
  save("d", "D", "embedding", false, "openai_compatible", "http://localhost:9/v1", true);
  created("a", "2020-01-01T00:00:00.000Z");
  created("b", "2020-01-02T00:00:00.000Z");
  created("c", "2020-01-03T00:00:00.000Z");
  secrets.entries[{"com.corvane.lorvex.provider", "c"}] = "sk-c";

  // With no provider given, the active row fails for lack of vision and the first usable chat row
  // in list order is taken. That is b, created a day before c.
  auto chosen = resolve_chat_provider(v(), secrets, std::nullopt);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->id, "b");
  // A given provider that is usable is kept although b comes earlier in the list; one that is not,
  // such as a, is replaced by the same search.
  auto explicit_c = resolve_chat_provider(v(), secrets, **get_provider_config(v(), "c"));
  EXPECT_EQ((*explicit_c)->id, "c");
  auto explicit_a = resolve_chat_provider(v(), secrets, **get_provider_config(v(), "a"));
  EXPECT_EQ((*explicit_a)->id, "b");
  // Only a and d remain. The embedding row would pass the vision check, so the empty result shows
  // that only chat rows are searched.
  exec("DELETE FROM provider_config WHERE id IN ('b', 'c')");
  EXPECT_FALSE(*resolve_chat_provider(v(), secrets, std::nullopt));
  exec("DROP TABLE provider_config");
  // A failed read is an error, which callers can tell from the successful answer that no provider
  // fits.
  EXPECT_FALSE(resolve_chat_provider(v(), secrets, std::nullopt));
}

// The key of a provider lives only in the secret store: after a full round of saves, reads,
// option writes, activation and the vision check, no byte of it is in the vault database, its
// log, its blob folder or the app home.
TEST_F(Providers, SecretStaysOutOfTheVault) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  // Puts the app home below the temporary directory, so that the scan at the end covers files
  // written there as well as the vault's own.
  const lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.string());
  const std::string key = "sk-TEST-7f3a9c2e-SECRET-do-not-store";
  FakeSecrets secrets;
  const std::string id = save("prov-1", "Remote vision", "chat", true, "openai_compatible",
                              "https://api.example.com/v1", true);
  // Stored under the id that the save returned, the same reference the vision check has to ask
  // for.
  secrets.entries[{std::string(common::kProviderSecretService), id}] = key;
  ASSERT_TRUE(set_provider_thinking_effort(v(), id, ThinkingEffort::High));
  ASSERT_TRUE(save_provider_image_options(v(), id, "1:1", "1K", std::nullopt, std::nullopt));
  ASSERT_TRUE(activate_provider_config(v(), "Remote vision"));
  // The endpoint is remote, so this choice can succeed only by reading the key; from here on the
  // key has really passed through the code under test.
  auto chosen = resolve_chat_provider(v(), secrets, std::nullopt);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->id, id);
  // The key was asked for by reference: the provider service and the provider's id.
  ASSERT_FALSE(secrets.asked.empty());
  EXPECT_EQ(secrets.asked.back(),
            (std::pair<std::string, std::string>{std::string(common::kProviderSecretService), id}));
  const auto ref = common::provider_secret_reference(id);
  EXPECT_EQ(ref.account, id);

  // Every stored column of every row, and every file the vault or the app home holds.
  auto rows = list_provider_configs(v());
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    for (const auto& field : {r.id, r.name, r.provider_type, r.endpoint.value_or(""), r.model_name,
                              r.thinking_protocol, r.model_type}) {
      EXPECT_EQ(field.find(key), std::string::npos);
    }
  }
  {
    // Carries the pages in the write-ahead log over to the database file before the files are
    // read. The lock is given back at the end of the block.
    auto db = v().lock_db();
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(FULL)"));
  }
  std::size_t files = 0;
  for (const fs::path& root : {dir_.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      // Binary mode keeps the bytes as they are on disk; text mode could alter them on some
      // platforms and hide a match.
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
    }
  }
  // An empty directory would pass the scan without having proved anything, so at least one file
  // must have been read.
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace lorvex::providers
