/*
 * Runs the selection and the hand-over against stored rows, a secret table and shared tables that
 * the test holds itself. The fixture builds a FailoverServices over its own members, and pick()
 * turns the chosen row into its id. Because the secret table logs each account it is asked for,
 * the tests can check the order in which candidates were considered, not only the winner.
 * Refusals, cool-downs and the read log last for a whole test, so a test that compares the log
 * twice clears it in between.
 */
#include "infra/providers/failover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "infra/catalog/catalog_slots.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::providers {
namespace {

using namespace std::chrono_literals;

// Endpoints the shipped provider catalogue places in a region.
constexpr const char* kCn1 = "https://api.deepseek.com/chat/completions";
constexpr const char* kCn2 = "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions";
constexpr const char* kGlobal = "https://api.openai.com/v1/chat/completions";
// As a primary's endpoint this gives no region to prefer, which is how the plain stored order is
// tested.
constexpr const char* kNoRegion = "https://llm.example.test/v1/chat/completions";

// With the defaults a row passes the type and window tests of an 8192-token request but not the
// vision test, so each test changes only the property it is about.
StoredProvider chat(std::string id, std::optional<std::string> endpoint,
                    std::string model = "gpt-4o", bool vision = false,
                    std::string type = "openai_compatible") {
  return StoredProvider{id,    "Name " + id, std::move(type), std::move(endpoint), std::move(model),
                        vision};
}

// A secret store that answers from a table and records the accounts it was asked for.
class TableSecrets final : public common::SecretReader {
 public:
  std::map<std::string, std::string> secrets;
  mutable std::vector<std::string> reads;
  // Three answers are possible: an absent account is a success without a value, the marker "!fail"
  // is an error, and other text is the key. The log is mutable because the interface makes reading
  // const.
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    EXPECT_EQ(service, common::kProviderSecretService);
    reads.emplace_back(account);
    auto it = secrets.find(std::string(account));
    if (it == secrets.end()) return std::optional<std::string>();
    if (it->second == "!fail")
      return std::unexpected(common::SecretReadError{"op:locked_or_denied"});
    return std::optional<std::string>(it->second);
  }
};

class FailoverTest : public ::testing::Test {
 protected:
  // Cleared before and after, so that catalogue state is neither taken over from another test nor
  // left behind for one.
  void SetUp() override { catalog::clear_catalog_slots(); }
  void TearDown() override { catalog::clear_catalog_slots(); }

  // The result points into the fixture and must not outlive it. The list function reads rows_ and
  // list_fails_ when called, so later changes to them take effect.
  FailoverServices services() {
    FailoverServices s;
    s.chat.context_tokens = 8192;
    s.list_chat_providers = [this]() -> std::expected<std::vector<StoredProvider>, std::string> {
      if (list_fails_) return std::unexpected(std::string("database error"));
      return rows_;
    };
    s.secrets = &store_;
    s.native_tool_refusals = &refusals_;
    s.cooldowns = &cooldowns_;
    return s;
  }
  // Only the primary's id counts as tried. The services are built anew for each call, but the
  // tables behind them are the same ones.
  std::optional<std::string> pick(const StoredProvider& primary,
                                  FailoverRequirements requirements = {8192, false},
                                  bool tools = false) {
    FailoverServices s = services();
    s.chat.context_tokens = requirements.min_context;
    auto chosen = pick_failover_provider(s, primary, {primary.id}, requirements, tools);
    return chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  }

  config::ScopedAppHome home_;
  std::vector<StoredProvider> rows_;
  TableSecrets store_;
  // These references bind to parts of store_, so they have to be declared after it.
  std::map<std::string, std::string>& secrets_ = store_.secrets;
  std::vector<std::string>& secret_reads_ = store_.reads;
  NativeToolRefusals refusals_;
  FailoverCooldownTable cooldowns_;
  bool list_fails_ = false;
};

TEST_F(FailoverTest, SameRegionFirstThenStoredOrder) {
  const StoredProvider primary = chat("P", kCn1);
  rows_ = {primary, chat("A", kGlobal), chat("B", kCn2), chat("C", kNoRegion), chat("D", kCn1)};
  EXPECT_FALSE(pick(primary));  // no keys at all: every candidate read once, region first
  // B and D share the primary's region and move ahead, each pair keeping its stored order. P is
  // absent because it was already tried.
  EXPECT_EQ(secret_reads_, (std::vector<std::string>{"B", "D", "A", "C"}));

  secret_reads_.clear();
  // Q is not among the rows, so P is now an ordinary candidate, and without a region to prefer the
  // stored order stands.
  EXPECT_FALSE(pick(chat("Q", kNoRegion)));
  EXPECT_EQ(secret_reads_, (std::vector<std::string>{"P", "A", "B", "C", "D"}));

  secrets_ = {{"B", "   "}, {"D", "!fail"}, {"A", "sk-a"}, {"C", "sk-c"}};
  secret_reads_.clear();
  EXPECT_EQ(pick(primary), "A");  // blank and unreadable keys are skipped silently
  // C has a key too, but A's key already ended the search.
  EXPECT_EQ(secret_reads_, (std::vector<std::string>{"B", "D", "A"}));
}

// Each row before "text-only" breaks one rule about type or endpoint. All have keys, so a missing
// key cannot be the reason for a skip.
TEST_F(FailoverTest, CandidatesThatNeverTakeOver) {
  const StoredProvider primary = chat("P", kGlobal);
  rows_ = {primary,
           chat("relay", kGlobal, "gpt-4o", true, "corvane_platform"),
           chat("blank", std::string("  ")),
           chat("none", std::nullopt),
           chat("loopback", std::string("http://127.0.0.1:8080/v1/chat/completions")),
           chat("lan", std::string("http://gpu-box.lan:11434/v1/chat/completions")),
           chat("text-only", kGlobal, "gpt-4o", false),
           chat("seeing", kGlobal, "gpt-4o", true)};
  for (const auto& r : rows_) secrets_[r.id] = "sk-" + r.id;
  // The relay row supports vision, so its type alone rules it out here.
  EXPECT_EQ(pick(primary, {8192, true}), "seeing");
  // Rows turned down by the earlier tests cost no read of the secret store.
  EXPECT_EQ(secret_reads_, (std::vector<std::string>{"seeing"}));
  // This pick also covers the endpoint rules without help from the vision test: the blank,
  // missing, loopback and LAN rows are stored ahead of "text-only" and would win if accepted.
  EXPECT_EQ(pick(primary, {8192, false}), "text-only");

  list_fails_ = true;
  // Usable rows and keys are still there; the failed list alone gives none.
  EXPECT_FALSE(pick(primary));
}

TEST_F(FailoverTest, ContextWindowFromTheCacheOrTheBuiltinTable) {
  const StoredProvider primary = chat("P", kGlobal);
  rows_ = {primary, chat("small", kCn1, "qwen-max"), chat("cached", kCn2, "qwen-max")};
  secrets_ = {{"small", "k"}, {"cached", "k"}};
  // Wall-clock seconds, since the value goes into a file; the cool-downs use the steady clock
  // instead.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The cache key is "<id>|<model name>", so the entry serves only one of two rows with the same
  // model. Doubled braces are literal ones for fmt.
  home_.write("model_limits.json",
              fmt::format(R"({{"cached|qwen-max":{{"context":131072,"max_output":8192,)"
                          R"("fetched_at":{}}}}})",
                          now - 60));
  // The cached 131072 covers 128000, while the built-in window of the same model does not.
  EXPECT_EQ(pick(primary, {128000, false}), "cached");
  // Both windows cover 32768, so the stored order decides.
  EXPECT_EQ(pick(primary, {32768, false}), "small");
}

TEST_F(FailoverTest, NativeToolRefusalsAndCooldowns) {
  const StoredProvider primary = chat("P", kGlobal);
  const StoredProvider refused = chat("R", kGlobal, "gpt-4o");
  rows_ = {primary, refused, chat("S", kGlobal)};
  secrets_ = {{"R", "k"}, {"S", "k"}};
  refusals_.keys.insert(native_tool_key(refused));
  EXPECT_EQ(native_tool_key(refused), std::string("R|") + kGlobal + "|gpt-4o");
  EXPECT_EQ(pick(primary, {8192, false}, /*tools=*/true), "S");
  // Without tools the refusal table is not consulted, and R comes first again.
  EXPECT_EQ(pick(primary, {8192, false}, /*tools=*/false), "R");

  const auto now = std::chrono::steady_clock::now();
  cooldowns_.ends["R"] = failover_instant(now + 1h);
  cooldowns_.ends["S"] = failover_instant(now - 1s);
  // R's refusal is still recorded but plays no part without tools, so it is the running cool-down
  // that rules R out.
  EXPECT_EQ(pick(primary), "S");
  EXPECT_FALSE(cooldowns_.ends.contains("S"));  // an ended cool-down is forgotten
  EXPECT_TRUE(cooldowns_.ends.contains("R"));
}

TEST_F(FailoverTest, SwitchLabelsAndLowersTheAnswerLength) {
  config::ChatConfig settings;
  settings.max_output_tokens_auto = true;
  std::vector<std::string> tried = {"P"};
  std::string label;
  std::uint64_t max_output = 8192;
  StoredProvider small = chat("M", kCn1, "moonshot-v1-8k");  // 8,192 / 8,192
  switch_to_failover_provider(settings, small, tried, max_output, label);
  // The model's own output limit is 8192, so the cut to 2048 comes from fitting the answer into
  // the window.
  EXPECT_EQ(max_output, 2048u);
  EXPECT_EQ(tried, (std::vector<std::string>{"P", "M"}));

  StoredProvider backup = chat("B", kGlobal, "qwen-plus");
  backup.name = "Backup";
  switch_to_failover_provider(settings, backup, tried, max_output, label);
  // The label is replaced at each switch, whereas the tried list grows.
  EXPECT_EQ(label, "Backup \u00b7 qwen-plus");

  std::uint64_t modest = 1024;
  switch_to_failover_provider(settings, chat("G", kGlobal, "gpt-6-astra"), tried, modest, label);
  EXPECT_EQ(modest, 1024u);  // never raised

  config::ChatConfig manual;
  manual.max_output_tokens_auto = false;
  manual.max_output_tokens = 3000;
  std::uint64_t asked = 100000;
  switch_to_failover_provider(manual, chat("H", kGlobal, "gpt-6-astra"), tried, asked, label);
  // With the automatic limit off, the configured 3000 caps the 100000 asked for.
  EXPECT_EQ(asked, 3000u);
}

}  // namespace
}  // namespace lorvex::providers
